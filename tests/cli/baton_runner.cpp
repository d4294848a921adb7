/*
 * Starts a program with its standard streams led to files, waits for it to end and gathers its
 * exit status, signal, peak memory and output into one result. The test fixture makes a temporary
 * folder before each test, keeps the captured streams there and removes the folder afterwards. The
 * small file and text helpers serve the tests and the runner alike.
 */
#include "tests/cli/baton_runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "common/bytes.h"
#include "image/pe_format.h"

extern char** environ;

namespace cli_test {

std::vector<uint8_t> ReadBytes(const std::string& path) {
  // A file that cannot be opened reads as empty, with no failure reported.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string ReadText(const std::string& path) {
  const std::vector<uint8_t> bytes = ReadBytes(path);
  return {bytes.begin(), bytes.end()};
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool Exists(const std::string& path) {
  // stat follows symbolic links, so a link that leads nowhere counts as absent.
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    // With no newline left, find gives npos, which min cuts to the text's size. "a\nb" and
    // "a\nb\n" both give "a" and "b", since a final newline leaves `at` equal to the size.
    const size_t end = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

std::string Image(const std::string& name) { return std::string(BATON_IMAGE_DIR) + "/" + name; }

// The size is not checked: the file must reach past the offset field.
uint64_t PeOffset(const std::vector<uint8_t>& file) { return ReadLe32(file.data() + kDosPeOffsetField); }

Result RunProgram(const std::string& program, const std::vector<std::string>& args, const Streams& streams) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, streams.in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, streams.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (streams.err_descriptor >= 0) {
    posix_spawn_file_actions_adddup2(&actions, streams.err_descriptor, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, streams.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  // These pointers lead into the strings of `all`, which must stay unchanged until the spawn.
  std::vector<char*> argv;
  for (std::string& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  Result result;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns an error number instead of setting errno. The result then keeps exit -1
  // and signal 0.
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << program;
    return result;
  }
  int status = 0;
  // wait4 reports the usage of this one child, so earlier runs do not raise the peak.
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  result.peak_kib = usage.ru_maxrss;
  if (WIFEXITED(status)) result.exit = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  // Read only after the child has ended, when its output is complete. A device such as /dev/full
  // must not be read back, as it would never end.
  if (streams.read_out) result.out = ReadText(streams.out);
  if (streams.err_descriptor < 0) result.err = ReadText(streams.err);
  return result;
}

void BatonTest::SetUp() {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
  char pattern[] = "/tmp/baton-cli-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  dir_ = pattern;
}

void BatonTest::TearDown() { std::system(("rm -rf '" + dir_ + "'").c_str()); }

Result BatonTest::Run(const std::vector<std::string>& args, const std::string& stdout_path,
                      const std::string& stdin_path) const {
  Streams streams;
  streams.in = stdin_path;
  // Each run truncates the same two capture files, so only the Result keeps an earlier run's
  // output.
  streams.out = stdout_path.empty() ? Path(".stdout") : stdout_path;
  streams.err = Path(".stderr");
  streams.read_out = stdout_path.empty();
  return RunProgram(BATON_BINARY, args, streams);
}

}  // namespace cli_test

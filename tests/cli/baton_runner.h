// Running the built `baton` binary as a person would, for the end-to-end
// tests: each test gets a fresh temporary folder, runs commands with their
// standard streams led to files (or to a terminal), and looks at the exit
// status, what the streams got and the files written.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace cli_test {

struct Result {
  int exit = -1;  // exit status; -1 when the process died of a signal
  int signal = 0;
  std::string out;
  std::string err;
  long peak_kib = 0;  // the largest resident set the process had
};

std::vector<uint8_t> ReadBytes(const std::string& path);
std::string ReadText(const std::string& path);
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);
bool Exists(const std::string& path);
bool Contains(const std::string& text, const std::string& part);
// The lines of `text`, each without its newline; a last line without one
// counts too.
std::vector<std::string> Lines(const std::string& text);

// An image the build made (fixture_app.efi, cli_driver_wrapped.efi, ...).
std::string Image(const std::string& name);
// The file offset of the PE signature, as the MS-DOS header gives it.
uint64_t PeOffset(const std::vector<uint8_t>& file);

// Where a process's standard streams lead: files, or for standard error a
// descriptor of the caller's (a terminal) when `err_descriptor` is set.
// Output files are read back into the Result, unless `read_out` is false.
struct Streams {
  std::string in = "/dev/null";
  std::string out;
  std::string err;
  int err_descriptor = -1;
  bool read_out = true;
};

Result RunProgram(const std::string& program, const std::vector<std::string>& args, const Streams& streams);

class BatonTest : public testing::Test {
 public:
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Standard output goes to `stdout_path` when one is named (and is then
  // not read back), else to a file of the test's folder; standard input
  // comes from `stdin_path`.
  Result Run(const std::vector<std::string>& args, const std::string& stdout_path = "",
             const std::string& stdin_path = "/dev/null") const;

 protected:
  void SetUp() override;
  void TearDown() override;
  std::string dir_;
};

}  // namespace cli_test

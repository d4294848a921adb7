// The `baton` command as people who live in a shell use it: in pipelines
// with `-`, with --version and -h, with --json read by a JSON parser, with
// progress on a terminal, and installed by `cmake --install`.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "tests/cli/baton_runner.h"

namespace {

using namespace cli_test;

// Text that compresses like text, `size` bytes.
std::vector<uint8_t> Text(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  const std::string words[] = {"hand-off ", "block ", "list ", "record ", "GUID ", "driver ", "\n"};
  std::vector<uint8_t> bytes;
  bytes.reserve(size);
  while (bytes.size() < size) {
    for (char c : words[random() % 7]) bytes.push_back(static_cast<uint8_t>(c));
    if (random() % 5 == 0) bytes.push_back(static_cast<uint8_t>(random()));
  }
  bytes.resize(size);
  return bytes;
}

// `text` with {baton} and {dir} replaced.
std::string Filled(std::string text, const std::string& dir) {
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"{baton}", BATON_BINARY}, {"{dir}", dir}}) {
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

// ----- pipelines -----

struct Pipeline {
  const char* name;
  // Run by /bin/sh in the test's folder, {dir}; it leaves the data in
  // {dir}/out and standard error in {dir}/err.
  const char* pipeline;
  // The same work from file to file, writing {dir}/expected; empty when
  // {dir}/expected is a file the case starts with.
  std::vector<std::string> reference;
  const char* said;  // the one line on standard error (its start)
};

const Pipeline kPipelines[] = {
    {"CompressFromAPipeToAPipe", "cat {dir}/text | {baton} compress --variant 5 - - 2>{dir}/err | cat >{dir}/out",
     {"compress", "--variant", "5", "{dir}/text", "{dir}/expected"},
     "compressed standard input (100000 bytes) to standard output ("},
    {"DecompressFromAPipeToAPipe", "cat {dir}/text.z | {baton} decompress - - 2>{dir}/err | cat >{dir}/out", {},
     "decompressed standard input ("},
    {"DecompressToDevStdout", "{baton} decompress {dir}/text.z /dev/stdout >{dir}/out 2>{dir}/err", {},
     "decompressed {dir}/text.z ("},
    {"TeFromAPipeToAPipe", "cat {dir}/app.efi | {baton} te - - 2>{dir}/err | cat >{dir}/out",
     {"te", "{dir}/app.efi", "{dir}/expected"}, "converted standard input ("},
    {"LoadFromAPipeToAPipe",
     "cat {dir}/app.efi | {baton} load - --base 0x20000000 --out - 2>{dir}/err | cat >{dir}/out",
     {"load", "{dir}/app.efi", "--base", "0x20000000", "--out", "{dir}/expected"},
     "LoadImage and RelocateImage of standard input at 0x20000000: EFI_SUCCESS"},
    {"RebaseToAPipe", "{baton} rebase {dir}/app.efi --base 0x28000000 --out - 2>{dir}/err | cat >{dir}/out",
     {"rebase", "{dir}/app.efi", "--base", "0x28000000", "--out", "{dir}/expected"}, "rebased {dir}/app.efi from "},
    // The header says how far the stream goes: an endless pipe behind it
    // is read no further.
    {"StreamFromAnEndlessPipe",
     "cat {dir}/text.z /dev/zero | {baton} decompress - - 2>{dir}/err | cat >{dir}/out", {},
     "decompressed standard input ("},
};

class PipelineTest : public BatonTest, public testing::WithParamInterface<Pipeline> {};

TEST_P(PipelineTest, GivesTheBytesAloneOnStandardOutput) {
  const Pipeline& c = GetParam();
  const std::vector<uint8_t> text = Text(100000, 1);
  WriteBytes(Path("text"), text);
  ASSERT_EQ(Run({"compress", Path("text"), Path("text.z")}).exit, 0);
  WriteBytes(Path("app.efi"), ReadBytes(Image("fixture_app.efi")));
  if (c.reference.empty()) {
    WriteBytes(Path("expected"), text);
  } else {
    std::vector<std::string> reference;
    for (const std::string& arg : c.reference) reference.push_back(Filled(arg, dir_));
    ASSERT_EQ(Run(reference).exit, 0);
  }
  const std::string command = "timeout 60 sh -c '" + Filled(c.pipeline, dir_) + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command << "\n" << ReadText(Path("err"));
  const std::vector<uint8_t> out = ReadBytes(Path("out"));
  const std::vector<uint8_t> expected = ReadBytes(Path("expected"));
  EXPECT_EQ(out.size(), expected.size());
  EXPECT_TRUE(out == expected) << "the data differs from the file-to-file run's";
  const std::string err = ReadText(Path("err"));
  const std::vector<std::string> lines = Lines(err);
  ASSERT_GE(lines.size(), 1u) << err;
  EXPECT_EQ(lines[0].rfind(Filled(c.said, dir_), 0), 0u) << err;
  // Only the command's words go there; a report is all words.
  if (!Contains(c.name, "Load")) {
    EXPECT_EQ(lines.size(), 1u) << err;
  }
}

INSTANTIATE_TEST_SUITE_P(Pipelines, PipelineTest, testing::ValuesIn(kPipelines),
                         [](const testing::TestParamInfo<Pipeline>& info) { return std::string(info.param.name); });

// What reads from standard input gives what it gives for the file.
TEST_F(BatonTest, ReportsFromStandardInputMatchTheFilesOwn) {
  ASSERT_EQ(Run({"run", "--dump-list", Path("l.hob")}).exit, 0);
  WriteBytes(Path("text"), Text(5000, 2));
  ASSERT_EQ(Run({"compress", Path("text"), Path("text.z")}).exit, 0);
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"inspect", "--json"}, Image("fixture_app.efi")},
      {{"info", "--json"}, Path("text.z")},
      {{"hob", "--json"}, Path("l.hob")},
  };
  for (const auto& [command, file] : cases) {
    SCOPED_TRACE(command[0]);
    std::vector<std::string> from_file = command;
    from_file.push_back(file);
    std::vector<std::string> from_input = command;
    from_input.push_back("-");
    const Result by_file = Run(from_file);
    const Result by_input = Run(from_input, "", file);
    EXPECT_EQ(by_file.exit, 0) << by_file.err;
    EXPECT_EQ(by_input.exit, 0) << by_input.err;
    EXPECT_EQ(by_input.out, by_file.out);
  }
}

// ----- the command line -----

// The revision the source tree is at, or empty outside a git checkout.
std::string SourceRevision() {
  const std::string command = "git -C '" BATON_SOURCE_DIR "' rev-parse --short=12 HEAD 2>/dev/null";
  FILE* git = ::popen(command.c_str(), "r");
  if (git == nullptr) return "";
  char line[64] = {};
  const bool read = std::fgets(line, sizeof line, git) != nullptr;
  if (::pclose(git) != 0 || !read) return "";
  std::string revision(line);
  while (!revision.empty() && revision.back() == '\n') revision.pop_back();
  return revision;
}

TEST_F(BatonTest, VersionNamesTheBuildAndItsRevision) {
  const std::string revision = SourceRevision();
  for (const char* option : {"--version", "-V"}) {
    SCOPED_TRACE(option);
    const Result result = Run({option});
    EXPECT_EQ(result.exit, 0) << result.err;
    EXPECT_EQ(result.err, "");
    if (revision.empty()) {
      EXPECT_EQ(result.out, "baton " BATON_VERSION "\n");
    } else {
      EXPECT_TRUE(std::regex_match(result.out, std::regex("baton " BATON_VERSION " \\(git " + revision +
                                                          "(-dirty)?\\)\n")))
          << result.out;
    }
  }
}

TEST_F(BatonTest, BareCommandPrintsTheUsageOnStandardError) {
  const Result bare = Run({});
  EXPECT_EQ(bare.exit, 2);
  EXPECT_EQ(bare.out, "");
  EXPECT_TRUE(Contains(bare.err, "usage: baton <command>")) << bare.err;
  for (const char* help : {"--help", "-h"}) {
    const Result asked = Run({help});
    EXPECT_EQ(asked.exit, 0);
    EXPECT_EQ(asked.err, "");
    EXPECT_EQ(asked.out, bare.err) << help;
  }
}

class HelpTest : public BatonTest, public testing::WithParamInterface<const char*> {};

// -h gives the help of --help, and the help mentions no option that the
// command does not have: every --name in it is one of its options, but
// for a quoted command line of another command.
TEST_P(HelpTest, MentionsOnlyTheCommandsOwnOptions) {
  const Result help = Run({GetParam(), "--help"});
  const Result short_help = Run({GetParam(), "-h"});
  EXPECT_EQ(help.exit, 0);
  EXPECT_EQ(short_help.exit, 0);
  EXPECT_EQ(short_help.out, help.out);
  const size_t options = help.out.find("\noptions:\n");
  ASSERT_NE(options, std::string::npos) << help.out;
  const std::string listed = help.out.substr(options);
  // A command line quoted in backticks is another command's.
  const std::string own = std::regex_replace(help.out, std::regex("`[^`]*`"), "");
  const std::regex option("--[a-z][a-z-]*");
  for (std::sregex_iterator match(own.begin(), own.end(), option), end; match != end; ++match) {
    EXPECT_TRUE(Contains(listed, "\n  " + match->str() + " ") || Contains(listed, ", " + match->str() + " "))
        << match->str() << " is mentioned but is no option of " << GetParam() << "\n" << help.out;
  }
}

INSTANTIATE_TEST_SUITE_P(EverySubcommand, HelpTest,
                         testing::Values("run", "inspect", "load", "rebase", "te", "compress", "decompress", "info",
                                         "hob"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// ----- JSON on every outcome -----

struct JsonOutcome {
  const char* name;
  std::vector<std::string> args;  // "@x": the file x of the case's folder, "#x": a built image
  int exit;
};

const JsonOutcome kJsonOutcomes[] = {
    {"RunPasses", {"run", "--json"}, 0},
    {"RunFailsAChecks", {"run", "--json", "--driver", "#cli_driver_nothing.efi"}, 1},
    {"RunEndsEarly", {"run", "--json", "--driver", "#cli_driver_null_write.efi"}, 1},
    {"RunCannotLoadTheDriver", {"run", "--json", "--driver", "@text"}, 1},
    {"RunMalformed", {"run", "--json", "--free-bytes", "lots"}, 2},
    {"InspectTakes", {"inspect", "--json", "#fixture_app.efi"}, 0},
    {"InspectRefuses", {"inspect", "--json", "@text"}, 1},
    {"LoadLoads", {"load", "--json", "#fixture_app.efi", "--base", "0x20000000", "--out", "@o"}, 0},
    {"LoadRefuses", {"load", "--json", "@text", "--base", "0x20000000", "--out", "@o"}, 1},
    {"LoadMalformed", {"load", "--json", "#fixture_app.efi", "--out", "@o"}, 2},
    {"InfoDecodes", {"info", "--json", "@text.z"}, 0},
    {"InfoRefuses", {"info", "--json", "@text"}, 1},
    {"HobReads", {"hob", "--json", "@l.hob"}, 0},
    {"HobRefuses", {"hob", "--json", "@text"}, 1},
};

void PrintTo(const JsonOutcome& c, std::ostream* out) { *out << c.name; }

class JsonTest : public BatonTest, public testing::WithParamInterface<JsonOutcome> {};

// Python's json reads the whole of standard output as one document: an
// object with "ok" as the exit status says, and on failure the exit
// status and a message.  No number is written as a hex string.
constexpr const char* kJsonCheck = R"(
import json, re, sys
document = json.load(open(sys.argv[1]))
hex_strings = []
def walk(value):
    if isinstance(value, dict):
        for item in value.values(): walk(item)
    elif isinstance(value, list):
        for item in value: walk(item)
    elif isinstance(value, str) and re.fullmatch(r"0x[0-9A-Fa-f]+", value):
        hex_strings.append(value)
walk(document)
print(document["ok"], document.get("exit_status"), isinstance(document.get("message"), str), len(hex_strings))
)";

TEST_P(JsonTest, IsOneDocumentOnEveryOutcome) {
  const JsonOutcome& c = GetParam();
  WriteBytes(Path("text"), Text(3000, 3));
  ASSERT_EQ(Run({"compress", Path("text"), Path("text.z")}).exit, 0);
  ASSERT_EQ(Run({"run", "--dump-list", Path("l.hob")}).exit, 0);
  std::vector<std::string> args;
  for (const std::string& arg : c.args) {
    args.push_back(arg[0] == '@' ? Path(arg.substr(1)) : arg[0] == '#' ? Image(arg.substr(1)) : arg);
  }
  const Result result = Run(args, Path("document.json"));
  EXPECT_EQ(result.exit, c.exit) << result.err;
  Streams streams;
  streams.out = Path("parsed");
  streams.err = Path("parse-errors");
  const Result parsed = RunProgram(PYTHON3, {"-c", kJsonCheck, Path("document.json")}, streams);
  ASSERT_EQ(parsed.exit, 0) << parsed.err << ReadText(Path("document.json"));
  const std::string expected = c.exit == 0 ? "True None False 0\n" : "False " + std::to_string(c.exit) + " True 0\n";
  EXPECT_EQ(parsed.out, expected) << ReadText(Path("document.json"));
}

INSTANTIATE_TEST_SUITE_P(EveryJsonCommand, JsonTest, testing::ValuesIn(kJsonOutcomes),
                         [](const testing::TestParamInfo<JsonOutcome>& info) { return std::string(info.param.name); });

// ----- progress -----

struct ProgressCase {
  const char* name;
  std::vector<std::string> args;  // "@x": the file x of the case's folder
  bool on_a_terminal;             // standard error a pseudo-terminal, else a file
  bool shown;
};

const ProgressCase kProgressCases[] = {
    {"CompressOnATerminal", {"compress", "@large", "@o"}, true, true},
    {"CompressBestOnATerminal", {"compress", "--level", "best", "--variant", "5", "@large", "@o"}, true, true},
    {"DecompressOnATerminal", {"decompress", "@large.z", "@o"}, true, true},
    {"CompressToAFile", {"compress", "@large", "@o"}, false, false},
    {"DecompressToAFile", {"decompress", "@large.z", "@o"}, false, false},
    {"QuietOnATerminal", {"compress", "--quiet", "@large", "@o"}, true, false},
    {"QuietDecodingOnATerminal", {"decompress", "--quiet", "@large.z", "@o"}, true, false},
    {"SmallWorkOnATerminal", {"compress", "@small", "@o"}, true, false},
};

void PrintTo(const ProgressCase& c, std::ostream* out) { *out << c.name; }

class ProgressTest : public BatonTest, public testing::WithParamInterface<ProgressCase> {};

// What a command wrote to a pseudo-terminal as its standard error.
std::string RunOnATerminal(const std::string& program, const std::vector<std::string>& args, const std::string& out) {
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
  EXPECT_GE(terminal, 0);
  EXPECT_EQ(::grantpt(terminal), 0);
  EXPECT_EQ(::unlockpt(terminal), 0);
  const int other_end = ::open(::ptsname(terminal), O_RDWR | O_NOCTTY);
  EXPECT_GE(other_end, 0);
  Streams streams;
  streams.out = out;
  streams.err_descriptor = other_end;
  // The command's progress (a few lines) stays in the terminal's buffer
  // until it is read below.
  const Result result = RunProgram(program, args, streams);
  EXPECT_EQ(result.exit, 0);
  ::close(other_end);
  std::string shown;
  char buffer[4096];
  for (ssize_t got; (got = ::read(terminal, buffer, sizeof buffer)) > 0;) shown.append(buffer, static_cast<size_t>(got));
  ::close(terminal);
  return shown;
}

TEST_P(ProgressTest, ShowsOnATerminalOnly) {
  const ProgressCase& c = GetParam();
  // Just above the 4 MiB from which work shows progress, and below it:
  // 256 KiB of text over and over.
  const std::vector<uint8_t> piece = Text(256 << 10, 4);
  std::vector<uint8_t> large;
  while (large.size() < (uint64_t{9} << 20) / 2) large.insert(large.end(), piece.begin(), piece.end());
  large.resize((uint64_t{9} << 20) / 2);
  WriteBytes(Path("large"), large);
  WriteBytes(Path("small"), {large.begin(), large.begin() + (1 << 20)});
  if (std::find(c.args.begin(), c.args.end(), "@large.z") != c.args.end()) {
    ASSERT_EQ(Run({"compress", "--quiet", Path("large"), Path("large.z")}).exit, 0);
  }
  std::vector<std::string> args;
  for (const std::string& arg : c.args) args.push_back(arg[0] == '@' ? Path(arg.substr(1)) : arg);
  std::string err;
  if (c.on_a_terminal) {
    err = RunOnATerminal(BATON_BINARY, args, Path("words"));
  } else {
    const Result result = Run(args);
    EXPECT_EQ(result.exit, 0) << result.err;
    err = result.err;
  }
  // Progress redraws one line in place: "\r<what>: 1.2 MB of 4.7 MB...".
  const std::regex progress("\r(compressing|decoding)[^\r\n]*: [0-9.]+ MB of 4\\.7 MB");
  EXPECT_EQ(std::regex_search(err, progress), c.shown) << err;
  // Its summary line goes to standard output, beside the output file.
  if (!c.on_a_terminal) {
    EXPECT_EQ(err, "");
  }
}

INSTANTIATE_TEST_SUITE_P(LongWork, ProgressTest, testing::ValuesIn(kProgressCases),
                         [](const testing::TestParamInfo<ProgressCase>& info) { return std::string(info.param.name); });

// ----- hob -----

// The lines of `text` from the one that starts with `header` up to the
// first line that is not indented as deep, the header first.
std::vector<std::string> TableAt(const std::string& text, const std::string& header) {
  std::vector<std::string> table;
  for (const std::string& line : Lines(text)) {
    if (table.empty() && line.rfind(header, 0) != 0) continue;
    if (!table.empty() && line.rfind("    ", 0) != 0) break;
    table.push_back(line);
  }
  return table;
}

// Each column of the header starts where the values below it start.
void ExpectColumnsLineUp(const std::vector<std::string>& table) {
  ASSERT_GE(table.size(), 2u);
  const std::string& header = table[0];
  std::vector<size_t> starts;
  for (size_t k = 1; k < header.size(); ++k) {
    if (header[k] != ' ' && header[k - 1] == ' ' && k >= 2 && header[k - 2] == ' ') starts.push_back(k);
  }
  ASSERT_GE(starts.size(), 2u) << header;
  for (size_t row = 1; row < table.size(); ++row) {
    for (size_t start : starts) {
      if (start >= table[row].size()) continue;  // an empty last column
      EXPECT_TRUE(table[row][start] != ' ' && table[row][start - 1] == ' ' && table[row][start - 2] == ' ')
          << "column at " << start << "\n" << header << "\n" << table[row];
    }
  }
}

TEST_F(BatonTest, TablesLineUpWithTheirHeaders) {
  ASSERT_EQ(Run({"run", "--record", "0x3:48", "--preexisting", "ImageLoaderTableGuid", "--dump-list", Path("l.hob")})
                .exit,
            0);
  const Result hob = Run({"hob", Path("l.hob")});
  ASSERT_EQ(hob.exit, 0);
  ExpectColumnsLineUp(TableAt(hob.out, "    offset"));
  const Result inspect = Run({"inspect", Image("fixture_app.efi")});
  ASSERT_EQ(inspect.exit, 0);
  ExpectColumnsLineUp(TableAt(inspect.out, "    name"));
  ExpectColumnsLineUp(TableAt(inspect.out, "    page RVA"));
  ExpectColumnsLineUp(TableAt(inspect.out, "    type"));
}

// A list's own bytes, given with the address they lay at, read as the
// dump of them.
TEST_F(BatonTest, HobReadsARawList) {
  ASSERT_EQ(Run({"run", "--dump-list", Path("l.hob")}).exit, 0);
  const std::vector<uint8_t> dump = ReadBytes(Path("l.hob"));
  ASSERT_GT(dump.size(), 24u);
  WriteBytes(Path("l.raw"), {dump.begin() + 24, dump.end()});
  char address[32];
  std::snprintf(address, sizeof address, "0x%llX", static_cast<unsigned long long>(ReadLe64(dump.data() + 8)));
  for (const char* format : {"--json", "text"}) {
    SCOPED_TRACE(format);
    std::vector<std::string> from_dump = {"hob", Path("l.hob")};
    std::vector<std::string> from_raw = {"hob", "--raw", address, Path("l.raw")};
    if (std::string(format) == "--json") {
      from_dump.push_back(format);
      from_raw.push_back(format);
    }
    const Result dumped = Run(from_dump);
    const Result raw = Run(from_raw);
    EXPECT_EQ(raw.exit, 0) << raw.err;
    // The text's first line names the file.
    const size_t body = raw.out.find('\n');
    EXPECT_EQ(raw.out.substr(body), dumped.out.substr(dumped.out.find('\n')));
    EXPECT_TRUE(Contains(raw.out, "ReportStatusGuid")) << raw.out;
  }
  // At another address, its pointers lead outside it.
  const Result moved = Run({"hob", "--raw", "0x1000", Path("l.raw")});
  EXPECT_EQ(moved.exit, 1);
  EXPECT_TRUE(Contains(moved.err, "the list is malformed")) << moved.err;
}

// ----- installed -----

// `cmake --install` puts the command and the driver into a prefix; the
// installed `baton run` runs the installed driver: replaced by one that
// returns at once, the run fails.
TEST_F(BatonTest, InstalledCommandRunsTheInstalledDriver) {
  const std::string prefix = Path("prefix");
  Streams streams;
  streams.out = Path("install.log");
  streams.err = Path("install.err");
  const Result installed = RunProgram(CMAKE_COMMAND, {"--install", BATON_BUILD_DIR, "--prefix", prefix}, streams);
  ASSERT_EQ(installed.exit, 0) << installed.out << installed.err;
  const std::string baton = prefix + "/bin/baton";
  const std::string driver = prefix + "/share/baton/baton.efi";
  ASSERT_TRUE(Exists(baton));
  ASSERT_TRUE(Exists(driver));
  EXPECT_EQ(ReadBytes(driver), ReadBytes(BATON_EFI_PATH));
  streams.out = Path("run.out");
  streams.err = Path("run.err");
  const Result run = RunProgram(baton, {"run"}, streams);
  EXPECT_EQ(run.exit, 0) << run.out << run.err;
  EXPECT_TRUE(Contains(run.out, "Verdict: PASS")) << run.out;
  WriteBytes(driver, ReadBytes(Image("cli_driver_nothing.efi")));
  const Result replaced = RunProgram(baton, {"run"}, streams);
  EXPECT_EQ(replaced.exit, 1);
  EXPECT_TRUE(Contains(replaced.out, "FAIL  the serial line was programmed (no port write happened)")) << replaced.out;
}

}  // namespace

// Whole-file input and all-or-nothing output.
//
// "-" is standard input for an input and standard output for an output.
// `ReadFile` refuses what cannot be read with an InputError naming the path
// and the reason.  `WriteFileAtomically` writes into a temporary file beside
// the target (the file a symbolic link leads to, also one not there yet)
// and renames it over the target only once every byte is on disk, so an
// output file is either complete or untouched, and a file it replaces keeps
// its permissions; a loop of links is refused.
// A device or pipe (/dev/null, a FIFO), and an open descriptor
// (/dev/stdout, /dev/fd/N) whatever it leads to, is written to directly
// instead of being replaced.  `WriteFilesAtomically`
// does the same for the several outputs of one command: every temporary
// file is written before the first rename, so an output that cannot be
// written leaves the others untouched too; two outputs that lead to the
// same file are refused (a UsageError) before anything is written.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace baton::cli {

// "-" names standard input where a command reads and standard output
// where it writes.
inline constexpr const char* kStandardStream = "-";

// A path as the command's words name it: "-" is "standard input" or
// "standard output".
inline std::string InputName(const std::string& path) { return path == kStandardStream ? "standard input" : path; }
inline std::string OutputName(const std::string& path) { return path == kStandardStream ? "standard output" : path; }

// An input being read: a regular file, or a pipe, terminal or device
// (standard input among them), read to its end whatever size it reports.
// A directory is refused.
class InputFile {
 public:
  explicit InputFile(const std::string& path);
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // Appends to `bytes` until it holds `count` bytes or the input ends.
  void ReadUpTo(std::vector<uint8_t>& bytes, uint64_t count);
  // Appends everything up to the end; more than `limit` bytes in all is
  // refused, for a regular file that reports more before anything is read.
  void ReadToEnd(std::vector<uint8_t>& bytes, uint64_t limit);

  bool regular() const { return regular_; }
  // The size a regular file reports; 0 for anything else.
  uint64_t reported_size() const { return reported_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool owned_ = false;
  bool regular_ = false;
  bool ended_ = false;
  uint64_t reported_ = 0;
};

// The content is what reading gives up to the end of the file, whatever
// size the file reports (files under /proc report 0).  `limit` bounds the
// size accepted: a file that reports more is refused before anything is
// read, one that turns out longer as it is read is refused then.
std::vector<uint8_t> ReadFile(const std::string& path, uint64_t limit = uint64_t{1} << 32);

struct Output {
  std::string path;
  std::span<const uint8_t> bytes;
};

void WriteFilesAtomically(std::span<const Output> outputs);

// Whether `path` as an output leads to this process's standard output:
// "-", /dev/stdout and its spellings, or the file standard output is.
// The command's own words then go to standard error, apart from the data.
bool IsStandardOutput(const std::string& path);

inline void WriteFileAtomically(const std::string& path, std::span<const uint8_t> bytes) {
  const Output output{path, bytes};
  WriteFilesAtomically({&output, 1});
}

}  // namespace baton::cli

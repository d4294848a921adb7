// Whole-file input and all-or-nothing output.
//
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

inline void WriteFileAtomically(const std::string& path, std::span<const uint8_t> bytes) {
  const Output output{path, bytes};
  WriteFilesAtomically({&output, 1});
}

}  // namespace baton::cli

// Progress of long work on standard error: bytes done, the rate and the
// time left, redrawn in place a few times a second while the work runs, and
// cleared when it ends.  Shown only where a person watches: for work of
// kProgressFrom bytes or more, when standard error is a terminal and the
// command was not asked to be quiet.
//
// The work itself (the compressor, the decoder) reports nothing as it goes,
// so progress is read from the memory it works through, by the operating
// system's account of which pages a process has touched:
// - `DestinationPages`: a decoder's destination, untouched until written,
//   which the decoder fills from the first byte to the last;
// - `SourcePages`: a compressor's input, in a mapping whose pages are
//   mapped in as the match finder first reads them, front to back.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "host/simulator/page_memory.h"

namespace baton::cli {

inline constexpr uint64_t kProgressFrom = uint64_t{4} << 20;

bool ShowsProgress(uint64_t total, bool quiet);

class Progress {
 public:
  // `done` answers the bytes done so far; it is called from a thread of the
  // progress's own.
  Progress(std::string what, uint64_t total, std::function<uint64_t()> done);
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  ~Progress();

 private:
  void Draw(uint64_t done, double seconds) const;
  std::string what_;
  uint64_t total_;
  std::function<uint64_t()> done_;
  std::mutex mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
  std::thread drawer_;
};

// Zeroed memory for a decoder's output; `WrittenBytes` counts the pages the
// decoder has written so far.
class DestinationPages {
 public:
  explicit DestinationPages(uint64_t size);
  uint8_t* data() const { return memory_.data(); }
  uint64_t size() const { return size_; }
  std::span<const uint8_t> bytes() const { return {memory_.data(), size_}; }
  uint64_t WrittenBytes() const;

 private:
  sim::PageMemory memory_;
  uint64_t size_;
};

// A copy of a compressor's input in memory of its own, none of it mapped
// into the process until read; `ReadBytes` counts the pages read so far.
class SourcePages {
 public:
  explicit SourcePages(std::span<const uint8_t> bytes);
  SourcePages(const SourcePages&) = delete;
  SourcePages& operator=(const SourcePages&) = delete;
  ~SourcePages();
  std::span<const uint8_t> bytes() const { return {data_, size_}; }
  uint64_t ReadBytes() const;

 private:
  int file_ = -1;
  uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
  uint64_t mapped_ = 0;
};

}  // namespace baton::cli

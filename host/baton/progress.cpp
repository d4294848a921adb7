/*
 * Draws a progress line from a thread of its own while the caller works, and measures that work by
 * counting resident or mapped pages. Progress polls a callback for the bytes done; the two page
 * classes supply memory whose counts can serve as that callback. The counts are in whole pages and
 * may pass the true size, so the drawer caps them at the total. A count that cannot be read is 0,
 * which leaves the work itself undisturbed.
 */
#include "host/baton/progress.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "host/baton/cli.h"

namespace baton::cli {

namespace {

std::string Megabytes(double bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", bytes / 1e6);
  return text;
}

[[noreturn]] void Fail(const char* what) { throw InputError(std::string(what) + ": " + std::strerror(errno)); }

}  // namespace

bool ShowsProgress(uint64_t total, bool quiet) { return !quiet && total >= kProgressFrom && ::isatty(2) == 1; }

Progress::Progress(std::string what, uint64_t total, std::function<uint64_t()> done)
    : what_(std::move(what)), total_(total), done_(std::move(done)) {
  // The thread uses this object's members until it is joined, so whatever the callback refers to
  // has to outlive the Progress. It draws once at the start, then every 200 ms; testing stopping_
  // under the lock means a stop set before the wait is not missed.
  drawer_ = std::thread([this] {
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    do {
      const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
      Draw(std::min(done_(), total_), elapsed.count());
    } while (!stop_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stopping_; }));
  });
}

Progress::~Progress() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  // The join comes before the line is cleared, since a last draw could otherwise put it back.
  stop_.notify_one();
  drawer_.join();
  std::fputs("\r\x1b[K", stderr);
  std::fflush(stderr);
}

void Progress::Draw(uint64_t done, double seconds) const {
  std::string line = "\r" + what_ + ": " + Megabytes(static_cast<double>(done)) + " of " +
                     Megabytes(static_cast<double>(total_));
  // Keeps the divisions below from a zero time or rate. With 50 MB of 200 MB done in 2 s the rate
  // is 25 MB/s and 6 s are left.
  if (seconds > 0.1 && done > 0) {
    const double rate = static_cast<double>(done) / seconds;
    char tail[64];
    std::snprintf(tail, sizeof tail, ", %.1f MB/s, %.0f s left", rate / 1e6,
                  static_cast<double>(total_ - done) / rate);
    line += tail;
  }
  line += "\x1b[K";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

DestinationPages::DestinationPages(uint64_t size) : memory_(std::max<uint64_t>(size, 1), sim::PageSize()), size_(size) {}

uint64_t DestinationPages::WrittenBytes() const {
  const uint64_t page = sim::PageSize();
  // One entry per page, rounded up: 5000 bytes with 4096-byte pages take two.
  std::vector<unsigned char> resident((size_ + page - 1) / page);
  if (resident.empty() || ::mincore(memory_.data(), size_, resident.data()) != 0) return 0;
  uint64_t pages = 0;
  for (unsigned char state : resident) pages += state & 1;
  return pages * page;
}

// The copy lives in a memory file mapped shared: its pages stay in the
// file once written, and dropping them from the mapping leaves them to be
// mapped in again, one by one, as the compressor reads them.  The page map
// of the process says which are mapped.
SourcePages::SourcePages(std::span<const uint8_t> bytes) : size_(bytes.size()) {
  // mmap refuses a length of 0, so empty input still gets one byte of mapping, while size_ stays
  // 0.
  mapped_ = std::max<uint64_t>(size_, 1);
  file_ = ::memfd_create("baton-input", MFD_CLOEXEC);
  if (file_ < 0) Fail("cannot make room for the input");
  if (::ftruncate(file_, static_cast<off_t>(mapped_)) != 0) Fail("cannot make room for the input");
  void* mapping = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_SHARED, file_, 0);
  if (mapping == MAP_FAILED) Fail("cannot map the input");
  data_ = static_cast<uint8_t*>(mapping);
  std::memcpy(data_, bytes.data(), size_);
  ::madvise(data_, mapped_, MADV_DONTNEED);
  ::mprotect(data_, mapped_, PROT_READ);
}

SourcePages::~SourcePages() {
  if (data_ != nullptr) ::munmap(data_, mapped_);
  if (file_ >= 0) ::close(file_);
}

uint64_t SourcePages::ReadBytes() const {
  const uint64_t page = sim::PageSize();
  const uint64_t first = reinterpret_cast<uintptr_t>(data_) / page;
  std::vector<uint64_t> entries((mapped_ + page - 1) / page);
  const int map = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (map < 0) return 0;
  // The page map holds 8 bytes per virtual page, so the entry of the first page lies at its page
  // number times 8. A short read counts only the entries it got.
  const ssize_t got = ::pread(map, entries.data(), entries.size() * 8, static_cast<off_t>(first * 8));
  ::close(map);
  if (got <= 0) return 0;
  uint64_t pages = 0;
  for (size_t k = 0; k < static_cast<size_t>(got) / 8; ++k) pages += entries[k] >> 63;  // bit 63: present
  return pages * page;
}

}  // namespace baton::cli

/*
 * Reserves address space with no access, then opens the usable pages and leaves the page behind
 * them closed as the guard. The public constructor lets the system choose the place and trims the
 * mapping to the alignment, while AtAddress takes one exact address or gives nothing. Either way
 * the object owns one mapping, guard included, which a move hands over and the destructor
 * releases.
 */
#include "host/simulator/page_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace baton::sim {

uint64_t PageSize() { return static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)); }

PageMemory::PageMemory(uint64_t size, uint64_t alignment) {
  const uint64_t page = PageSize();
  if (alignment < page) alignment = page;
  // Size 0 still gets one page, so there is always a usable page before the guard.
  const uint64_t pages_bytes = RoundUp(size == 0 ? 1 : size, page);
  // Map enough to find an aligned start, then give back what lies outside
  // the aligned pages and their guard page.
  const uint64_t mapping_size = pages_bytes + page + alignment - page;
  void* mapping = ::mmap(nullptr, mapping_size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapping == MAP_FAILED) {
    throw std::runtime_error("cannot map " + std::to_string(mapping_size) + " bytes: " + std::strerror(errno));
  }
  const auto start = reinterpret_cast<uint64_t>(mapping);
  // The mapping starts on a page boundary, so at most alignment - page bytes are skipped here,
  // just the surplus reserved above. With 0x1000-byte pages, size 0x1800 and alignment 0x4000,
  // 0x6000 bytes are mapped; a start of 0x7002000 gives aligned 0x7004000 and kept_end 0x7007000,
  // and 0x2000 bytes before and 0x1000 behind go back.
  const uint64_t aligned = RoundUp(start, alignment);
  const uint64_t kept_end = aligned + pages_bytes + page;
  if (aligned > start) ::munmap(mapping, aligned - start);
  if (start + mapping_size > kept_end) {
    ::munmap(reinterpret_cast<void*>(kept_end), start + mapping_size - kept_end);
  }
  if (::mprotect(reinterpret_cast<void*>(aligned), pages_bytes, PROT_READ | PROT_WRITE) != 0) {
    // munmap may overwrite errno, so it is saved first. The unmapping is done by hand because a
    // constructor that throws gets no destructor call.
    const int error = errno;
    ::munmap(reinterpret_cast<void*>(aligned), pages_bytes + page);
    throw std::runtime_error(std::string("cannot make memory writable: ") + std::strerror(error));
  }
  mapping_ = aligned;
  mapping_size_ = pages_bytes + page;
  address_ = aligned;
  size_ = size;
  pages_bytes_ = pages_bytes;
}

std::optional<PageMemory> PageMemory::AtAddress(uint64_t address, uint64_t size) {
  const uint64_t page = PageSize();
  if (address % page != 0) return std::nullopt;
  const uint64_t pages_bytes = RoundUp(size == 0 ? 1 : size, page);
  const uint64_t mapping_size = pages_bytes + page;
  // Keeps address + mapping_size from wrapping around.
  if (address > UINT64_MAX - mapping_size) return std::nullopt;
  void* mapping = ::mmap(reinterpret_cast<void*>(address), mapping_size, PROT_NONE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (mapping == MAP_FAILED) return std::nullopt;
  // A kernel that does not know MAP_FIXED_NOREPLACE takes the address as a hint.
  if (reinterpret_cast<uint64_t>(mapping) != address ||
      ::mprotect(mapping, pages_bytes, PROT_READ | PROT_WRITE) != 0) {
    ::munmap(mapping, mapping_size);
    return std::nullopt;
  }
  return PageMemory(address, mapping_size, address, size, pages_bytes);
}

PageMemory::PageMemory(PageMemory&& other) noexcept
    : mapping_(other.mapping_),
      mapping_size_(other.mapping_size_),
      address_(other.address_),
      size_(other.size_),
      pages_bytes_(other.pages_bytes_) {
  // Zero marks the source as owning nothing, so its destructor does not unmap the pages a second
  // time.
  other.mapping_ = 0;
}

PageMemory::~PageMemory() {
  if (mapping_ != 0) ::munmap(reinterpret_cast<void*>(mapping_), mapping_size_);
}

// Whole pages change: with 0x1000-byte pages, offset 0x1800 and length 0x1000 cover offsets 0x1000
// to 0x3000. Where two ranges share a page, the later call decides. The range must stay within the
// usable pages, as one reaching further would change the guard page too.
void PageMemory::Protect(uint64_t offset, uint64_t length, int protection) {
  const uint64_t page = PageSize();
  const uint64_t first = (address_ + offset) & ~(page - 1);
  const uint64_t end = RoundUp(address_ + offset + length, page);
  if (::mprotect(reinterpret_cast<void*>(first), end - first, protection) != 0) {
    throw std::runtime_error(std::string("cannot change memory protection: ") + std::strerror(errno));
  }
}

}  // namespace baton::sim

// Memory obtained from the operating system, page by page.
//
// A `PageMemory` is `size` bytes of zeroed, readable and writable memory at
// an address that is a multiple of `alignment` (a power of two, at least one
// page), with an inaccessible guard page right behind its last page, so
// that code running in the region faults on its first byte past the end
// instead of silently touching a neighbour.  (The guard is right behind the
// last byte only when `size` is a multiple of the page size; a caller that
// needs that places its bytes at the end of the region.)
#pragma once

#include <cstdint>
#include <optional>

namespace baton::sim {

uint64_t PageSize();

// Whether PageMemory can be asked for this alignment: a power of two up to
// 2 MiB (larger ones would waste as much address space again per mapping).
inline bool IsGivableAlignment(uint64_t alignment) {
  return alignment != 0 && (alignment & (alignment - 1)) == 0 && alignment <= (uint64_t{1} << 21);
}

class PageMemory {
 public:
  // Throws std::runtime_error when the system has no memory to give.
  PageMemory(uint64_t size, uint64_t alignment);
  // At exactly `address`, or nothing when that memory is not free.
  static std::optional<PageMemory> AtAddress(uint64_t address, uint64_t size);

  PageMemory(PageMemory&& other) noexcept;
  PageMemory& operator=(PageMemory&&) = delete;
  PageMemory(const PageMemory&) = delete;
  ~PageMemory();

  uint64_t address() const { return address_; }
  uint64_t size() const { return size_; }
  uint8_t* data() const { return reinterpret_cast<uint8_t*>(address_); }
  // The address of the guard page: one past the last usable page.
  uint64_t guard_address() const { return address_ + pages_bytes_; }

  // Changes the protection of the pages that overlap [offset, offset + length)
  // to PROT_* flags `protection`.
  void Protect(uint64_t offset, uint64_t length, int protection);

 private:
  PageMemory(uint64_t mapping, uint64_t mapping_size, uint64_t address, uint64_t size, uint64_t pages_bytes)
      : mapping_(mapping), mapping_size_(mapping_size), address_(address), size_(size), pages_bytes_(pages_bytes) {}
  uint64_t mapping_ = 0;
  uint64_t mapping_size_ = 0;
  uint64_t address_ = 0;
  uint64_t size_ = 0;
  uint64_t pages_bytes_ = 0;
};

// Page memory whose last `size` bytes are the buffer: a byte read or
// written past its end lands on the guard page.  Of size 0, the buffer is
// the guard page's address, where every access faults.
class TailBuffer {
 public:
  explicit TailBuffer(uint64_t size) : memory_(size, PageSize()), size_(size) {}
  uint64_t address() const { return memory_.guard_address() - size_; }
  uint8_t* data() const { return reinterpret_cast<uint8_t*>(address()); }
  uint64_t size() const { return size_; }
  // Makes the buffer's pages PROT_* `protection`, e.g. read-only for
  // input that code given it may not change.
  void Protect(int protection) { memory_.Protect(0, memory_.size(), protection); }

 private:
  PageMemory memory_;
  uint64_t size_;
};

// Rounds `value` up to a multiple of `unit` (a power of two).
constexpr uint64_t RoundUp(uint64_t value, uint64_t unit) { return (value + unit - 1) & ~(unit - 1); }

}  // namespace baton::sim

// Writes a bit stream most significant bit first, the order in which the
// decoder reads it.  The last byte is padded with zero bits.
#pragma once

#include <cstdint>
#include <vector>

namespace baton::compressor {

class BitWriter {
 public:
  // Appends the low `count` (0 to 32) bits of `value`, highest first.
  void Put(uint32_t value, uint32_t count) {
    if (count == 0) return;
    pending_ = pending_ << count | (value & Mask(count));
    pending_count_ += count;
    while (pending_count_ >= 8) {
      pending_count_ -= 8;
      bytes_.push_back(static_cast<uint8_t>(pending_ >> pending_count_));
    }
  }

  uint64_t bit_count() const { return bytes_.size() * 8 + pending_count_; }

  // The bytes written so far, the last one padded with zero bits.
  std::vector<uint8_t> Finish() {
    if (pending_count_ != 0) Put(0, 8 - pending_count_);
    return std::move(bytes_);
  }

 private:
  static uint64_t Mask(uint32_t count) { return (uint64_t{1} << count) - 1; }

  std::vector<uint8_t> bytes_;
  uint64_t pending_ = 0;  // the low `pending_count_` bits are not yet stored
  uint32_t pending_count_ = 0;
};

}  // namespace baton::compressor

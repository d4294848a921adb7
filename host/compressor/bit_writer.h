// Writes a bit stream most significant bit first, the order in which the
// decoder reads it.  The last byte is padded with zero bits.
#pragma once

#include <cstdint>
#include <vector>

namespace baton::compressor {

class BitWriter {
 public:
  // Appends the low `count` (0 to 32) bits of `value`, highest first.
  // Bits collect in `pending_` and leave it 32 at a time, so fewer than 32
  // are pending between calls and a call's bits always fit.
  void Put(uint32_t value, uint32_t count) {
    pending_ = pending_ << count | (value & Mask(count));
    pending_count_ += count;
    if (pending_count_ >= 32) {
      pending_count_ -= 32;
      const uint32_t word = static_cast<uint32_t>(pending_ >> pending_count_);
      const uint8_t out[4] = {static_cast<uint8_t>(word >> 24), static_cast<uint8_t>(word >> 16),
                              static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word)};
      bytes_.insert(bytes_.end(), out, out + 4);
    }
  }

  // The bytes written so far, the last one padded with zero bits.
  std::vector<uint8_t> Finish() {
    while (pending_count_ >= 8) {
      pending_count_ -= 8;
      bytes_.push_back(static_cast<uint8_t>(pending_ >> pending_count_));
    }
    if (pending_count_ != 0) bytes_.push_back(static_cast<uint8_t>(pending_ << (8 - pending_count_)));
    pending_count_ = 0;
    return std::move(bytes_);
  }

 private:
  static uint64_t Mask(uint32_t count) { return (uint64_t{1} << count) - 1; }

  std::vector<uint8_t> bytes_;
  uint64_t pending_ = 0;  // the low `pending_count_` bits are not yet stored
  uint32_t pending_count_ = 0;
};

}  // namespace baton::compressor

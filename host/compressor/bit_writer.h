// Writes a bit stream most significant bit first, the order in which the
// decoder reads it.  The last byte is padded with zero bits.
#pragma once

#include <cstddef>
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

  // Appends every bit `other` holds, as if they had been put here: its
  // stored words, shifted by the bits pending here, and then its pending
  // bits.
  void Append(const BitWriter& other) {
    const size_t at = bytes_.size();
    bytes_.resize(at + other.bytes_.size());
    uint8_t* out = bytes_.data() + at;
    for (size_t i = 0; i < other.bytes_.size(); i += 4, out += 4) {
      pending_ = pending_ << 32 | uint32_t{other.bytes_[i]} << 24 | uint32_t{other.bytes_[i + 1]} << 16 |
                 uint32_t{other.bytes_[i + 2]} << 8 | other.bytes_[i + 3];
      const uint32_t word = static_cast<uint32_t>(pending_ >> pending_count_);
      out[0] = static_cast<uint8_t>(word >> 24);
      out[1] = static_cast<uint8_t>(word >> 16);
      out[2] = static_cast<uint8_t>(word >> 8);
      out[3] = static_cast<uint8_t>(word);
    }
    Put(static_cast<uint32_t>(other.pending_), other.pending_count_);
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

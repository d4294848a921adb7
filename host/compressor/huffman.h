// Length-limited canonical Huffman codes, as the decoder builds them back
// from their lengths.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace baton::compressor {

inline constexpr uint32_t kMaxCodeLength = 16;

// Code lengths (0 for symbols of frequency 0) of a prefix code for
// `frequencies`, none longer than `limit`; a code with one used symbol gets
// length 1 for it (the block writer sends such codes in their single-symbol
// form instead).  The code is complete whenever two or more symbols are used.
std::vector<uint8_t> BuildCodeLengths(std::span<const uint32_t> frequencies,
                                      uint32_t limit = kMaxCodeLength);

// The canonical codes of `lengths`: shorter codes are numerically smaller,
// codes of one length go out in increasing symbol order.
std::vector<uint16_t> CanonicalCodes(std::span<const uint8_t> lengths);

}  // namespace baton::compressor

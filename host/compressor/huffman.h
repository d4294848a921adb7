// Length-limited canonical Huffman codes, as the decoder builds them back
// from their lengths.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace baton::compressor {

inline constexpr uint32_t kMaxCodeLength = 16;
// The largest alphabet a code is built for (the literal/length alphabet
// fits): the builder's work space is fixed to it, so that the many codes a
// compression weighs allocate nothing.
inline constexpr uint32_t kMaxCodeSymbols = 512;

// Code lengths (0 for symbols of frequency 0) of a prefix code for
// `frequencies` (at most kMaxCodeSymbols of them), none longer than `limit`
// (at most kMaxCodeLength), into `lengths`, one per frequency; a code with
// one used symbol gets length 1 for it (the block writer sends such codes
// in their single-symbol form instead).  The code is complete whenever two
// or more symbols are used.
void BuildCodeLengths(std::span<const uint32_t> frequencies, std::span<uint8_t> lengths,
                      uint32_t limit = kMaxCodeLength);

// The canonical codes of `lengths` into `codes`, one per length: shorter
// codes are numerically smaller, codes of one length go out in increasing
// symbol order.
void CanonicalCodes(std::span<const uint8_t> lengths, std::span<uint16_t> codes);
std::vector<uint16_t> CanonicalCodes(std::span<const uint8_t> lengths);

}  // namespace baton::compressor

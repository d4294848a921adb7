// Parsers: turn the input into literals and matches.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "host/compressor/block.h"

namespace baton::compressor {

struct SearchLimits {
  uint32_t window;       // farthest distance
  uint32_t depth;        // candidates looked at per position
  uint32_t nice_length;  // a match this long is taken without searching on
  uint32_t good_length;  // lazy parse: past this length, a quarter of the depth
};

// Greedy with lazy evaluation over hash chains (windows up to 16 KiB) or
// hash rows (wider ones): each match is weighed against a literal followed
// by the match at the next byte.
std::vector<Symbol> LazyParse(std::span<const uint8_t> input, const SearchLimits& limits);

// Near-optimal: for each chunk of input, every match the binary trees find
// is kept, and the cheapest path through them is chosen under a bit-cost
// model that each of up to `passes` passes re-estimates from the previous
// path (a pass that saves little ends them);
// the path kept is the pass's whose block (of the variant with
// `position_count_bits`) is smallest.  The work is shared by `threads`
// threads; the symbols do not depend on their number.
std::vector<Symbol> OptimalParse(std::span<const uint8_t> input, const SearchLimits& limits,
                                 uint32_t passes, uint32_t position_count_bits, uint32_t threads);

}  // namespace baton::compressor

// Match finders over one input held whole in memory.  Positions are byte
// offsets into the input; a match at `pos` of `length` bytes from
// `distance` back repeats input[pos - distance ...].  Both finders index
// positions through hashes of their first bytes and look back at most
// `window` bytes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace baton::compressor {

struct MatchCandidate {
  uint32_t length;
  uint32_t distance;
};

// Hash chains: the fast finder.  Each position links to the previous one
// with the same hash of its first four bytes; a search walks at most
// `depth` links, a quarter of what is left once a match reaches
// `good_length`.  Matches of three bytes are looked for only at the last
// position with the same first three bytes.
class HashChains {
 public:
  HashChains(std::span<const uint8_t> input, uint32_t window);

  // The longest match at `pos` of at most `max_length` bytes (length 0 when
  // none reaches 3), stopping early at `nice_length`; inserts `pos`.
  MatchCandidate FindAndInsert(uint32_t pos, uint32_t max_length, uint32_t nice_length,
                               uint32_t good_length, uint32_t depth);
  void Insert(uint32_t pos);

 private:
  std::span<const uint8_t> input_;
  uint32_t window_;
  uint32_t mask_;
  std::vector<uint32_t> head_;
  std::vector<uint32_t> previous_;
  std::vector<uint32_t> last3_;  // by hash of three bytes: the last position
};

// Binary trees: the thorough finder.  The positions of one hash form a
// binary search tree ordered by the bytes that follow them, the newest at
// the root; a search descends from the root, re-rooting the tree at the new
// position, and reports every match longer than all before it.
class BinaryTrees {
 public:
  BinaryTrees(std::span<const uint8_t> input, uint32_t window);

  // Appends the matches at `pos` (of rising length, each the nearest of its
  // length) to `matches` and inserts `pos`.  Searches at most `depth`
  // nodes; stops at `nice_length`.  With `matches` null, only inserts.
  void FindAndInsert(uint32_t pos, uint32_t max_length, uint32_t nice_length, uint32_t depth,
                     std::vector<MatchCandidate>* matches);

 private:
  std::span<const uint8_t> input_;
  uint32_t window_;
  uint32_t mask_;
  std::vector<uint32_t> head_;
  std::vector<uint32_t> children_;  // two per window slot: smaller, greater
};

}  // namespace baton::compressor

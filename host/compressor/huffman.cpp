#include "host/compressor/huffman.h"

#include <algorithm>
#include <stdexcept>

namespace baton::compressor {
namespace {

struct Node {
  uint64_t weight;
  int32_t left;   // child indexes into the node list; -1 for a leaf
  int32_t right;
};

// Depth of every leaf of a Huffman tree over the `count` used symbols
// (two or more), sorted by rising frequency in `used`, into `depth`.
void LeafDepths(std::span<const uint32_t> frequencies, const uint32_t* used, size_t count,
                uint32_t* depth) {
  // Two-queue construction: leaves in rising weight order, and internal
  // nodes, which are made in rising weight order too.
  Node nodes[2 * kMaxCodeSymbols];
  for (size_t k = 0; k < count; ++k) nodes[k] = {frequencies[used[k]], -1, -1};
  size_t size = count;
  size_t next_leaf = 0;
  size_t next_inner = count;
  auto take = [&]() {
    const bool leaf_first = next_leaf < count &&
                            (next_inner == size || nodes[next_leaf].weight <= nodes[next_inner].weight);
    return leaf_first ? int32_t(next_leaf++) : int32_t(next_inner++);
  };
  while (size - next_inner + count - next_leaf > 1) {
    const int32_t a = take();
    const int32_t b = take();
    nodes[size++] = {nodes[a].weight + nodes[b].weight, a, b};
  }
  // The root is the last node; each node's children come before it.
  uint32_t node_depth[2 * kMaxCodeSymbols];
  node_depth[size - 1] = 0;
  for (size_t i = size; i-- > count;) {
    node_depth[nodes[i].left] = node_depth[i] + 1;
    node_depth[nodes[i].right] = node_depth[i] + 1;
  }
  std::copy(node_depth, node_depth + count, depth);
}

}  // namespace

void BuildCodeLengths(std::span<const uint32_t> frequencies, std::span<uint8_t> lengths, uint32_t limit) {
  if (frequencies.size() > kMaxCodeSymbols || lengths.size() != frequencies.size() || limit > kMaxCodeLength) {
    throw std::invalid_argument("code beyond the builder's alphabet or length limit");
  }
  std::fill(lengths.begin(), lengths.end(), 0);
  // The used symbols by rising frequency, ties by rising symbol: the
  // frequency above the symbol in one key.
  uint64_t keys[kMaxCodeSymbols];
  size_t count = 0;
  for (uint32_t s = 0; s < frequencies.size(); ++s) {
    if (frequencies[s] != 0) keys[count++] = uint64_t{frequencies[s]} << 32 | s;
  }
  if (count == 0) return;
  if (count == 1) {
    lengths[static_cast<uint32_t>(keys[0])] = 1;
    return;
  }
  std::sort(keys, keys + count);
  uint32_t used[kMaxCodeSymbols];
  for (size_t k = 0; k < count; ++k) used[k] = static_cast<uint32_t>(keys[k]);
  uint32_t depth[kMaxCodeSymbols];
  LeafDepths(frequencies, used, count, depth);

  // Count leaves per length, clamping at the limit, then restore the Kraft
  // sum: each step moves one leaf from the deepest not-full level below the
  // limit one level down, making room for two leaves where there was one.
  uint32_t length_count[kMaxCodeLength + 1] = {};
  for (size_t k = 0; k < count; ++k) ++length_count[std::min(depth[k], limit)];
  // Kraft sum in units of 2^-limit; a complete code sums to 2^limit.
  uint64_t kraft = 0;
  for (uint32_t l = 1; l <= limit; ++l) kraft += uint64_t{length_count[l]} << (limit - l);
  while (kraft > (uint64_t{1} << limit)) {
    uint32_t l = limit - 1;
    while (length_count[l] == 0) --l;
    // A leaf at l goes one level down, and a leaf from the limit becomes
    // its sibling: the sum drops by exactly one unit.
    --length_count[l];
    length_count[l + 1] += 2;
    --length_count[limit];
    --kraft;
  }
  // The rarest symbols take the longest codes.
  size_t next = 0;
  for (uint32_t l = limit; l >= 1; --l) {
    for (uint32_t k = 0; k < length_count[l]; ++k) lengths[used[next++]] = static_cast<uint8_t>(l);
  }
}

void CanonicalCodes(std::span<const uint8_t> lengths, std::span<uint16_t> codes) {
  uint32_t count[kMaxCodeLength + 2] = {};
  for (uint8_t l : lengths) ++count[l];
  count[0] = 0;
  uint32_t next[kMaxCodeLength + 2] = {};
  for (uint32_t l = 1; l <= kMaxCodeLength; ++l) next[l + 1] = (next[l] + count[l]) << 1;
  for (size_t s = 0; s < lengths.size(); ++s) {
    codes[s] = lengths[s] == 0 ? 0 : static_cast<uint16_t>(next[lengths[s]]++);
  }
}

std::vector<uint16_t> CanonicalCodes(std::span<const uint8_t> lengths) {
  std::vector<uint16_t> codes(lengths.size());
  CanonicalCodes(lengths, codes);
  return codes;
}

}  // namespace baton::compressor

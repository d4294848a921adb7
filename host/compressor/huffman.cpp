#include "host/compressor/huffman.h"

#include <algorithm>

namespace baton::compressor {
namespace {

struct Node {
  uint64_t weight;
  int32_t left;   // child indexes into the node list; -1 for a leaf
  int32_t right;
  int32_t symbol;
};

// Depth of every leaf of a Huffman tree over the used symbols, in the order
// of `used` (sorted by rising frequency).
std::vector<uint32_t> LeafDepths(std::span<const uint32_t> frequencies,
                                 const std::vector<uint32_t>& used) {
  // Two-queue construction: leaves in rising weight order, and internal
  // nodes, which are made in rising weight order too.
  std::vector<Node> nodes;
  nodes.reserve(used.size() * 2);
  for (uint32_t symbol : used) nodes.push_back({frequencies[symbol], -1, -1, int32_t(symbol)});
  size_t next_leaf = 0;
  size_t next_inner = used.size();
  auto take = [&]() {
    const bool leaf_first = next_leaf < used.size() &&
                            (next_inner == nodes.size() || nodes[next_leaf].weight <= nodes[next_inner].weight);
    return leaf_first ? int32_t(next_leaf++) : int32_t(next_inner++);
  };
  while (nodes.size() - next_inner + used.size() - next_leaf > 1) {
    const int32_t a = take();
    const int32_t b = take();
    nodes.push_back({nodes[a].weight + nodes[b].weight, a, b, -1});
  }
  std::vector<uint32_t> depth(nodes.size(), 0);
  for (size_t i = nodes.size(); i-- > used.size();) {
    depth[nodes[i].left] = depth[i] + 1;
    depth[nodes[i].right] = depth[i] + 1;
  }
  depth.resize(used.size());
  return depth;
}

}  // namespace

std::vector<uint8_t> BuildCodeLengths(std::span<const uint32_t> frequencies, uint32_t limit) {
  std::vector<uint8_t> lengths(frequencies.size(), 0);
  std::vector<uint32_t> used;
  for (uint32_t s = 0; s < frequencies.size(); ++s) {
    if (frequencies[s] != 0) used.push_back(s);
  }
  if (used.empty()) return lengths;
  if (used.size() == 1) {
    lengths[used[0]] = 1;
    return lengths;
  }
  std::stable_sort(used.begin(), used.end(),
                   [&](uint32_t a, uint32_t b) { return frequencies[a] < frequencies[b]; });
  const std::vector<uint32_t> depth = LeafDepths(frequencies, used);

  // Count leaves per length, clamping at the limit, then restore the Kraft
  // sum: each step moves one leaf from the deepest not-full level below the
  // limit one level down, making room for two leaves where there was one.
  std::vector<uint32_t> count(limit + 1, 0);
  for (uint32_t d : depth) ++count[std::min(d, limit)];
  // Kraft sum in units of 2^-limit; a complete code sums to 2^limit.
  uint64_t kraft = 0;
  for (uint32_t l = 1; l <= limit; ++l) kraft += uint64_t{count[l]} << (limit - l);
  while (kraft > (uint64_t{1} << limit)) {
    uint32_t l = limit - 1;
    while (count[l] == 0) --l;
    // A leaf at l goes one level down, and a leaf from the limit becomes
    // its sibling: the sum drops by exactly one unit.
    --count[l];
    count[l + 1] += 2;
    --count[limit];
    --kraft;
  }
  // The rarest symbols take the longest codes.
  size_t next = 0;
  for (uint32_t l = limit; l >= 1; --l) {
    for (uint32_t k = 0; k < count[l]; ++k) lengths[used[next++]] = static_cast<uint8_t>(l);
  }
  return lengths;
}

std::vector<uint16_t> CanonicalCodes(std::span<const uint8_t> lengths) {
  uint32_t count[kMaxCodeLength + 2] = {};
  for (uint8_t l : lengths) ++count[l];
  count[0] = 0;
  uint32_t next[kMaxCodeLength + 2] = {};
  for (uint32_t l = 1; l <= kMaxCodeLength; ++l) next[l + 1] = (next[l] + count[l]) << 1;
  std::vector<uint16_t> codes(lengths.size(), 0);
  for (size_t s = 0; s < lengths.size(); ++s) {
    if (lengths[s] != 0) codes[s] = static_cast<uint16_t>(next[lengths[s]]++);
  }
  return codes;
}

}  // namespace baton::compressor

#include "host/compressor/parse.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "host/compressor/match_finder.h"

namespace baton::compressor {
namespace {

// A 3-byte match this far back costs about as much as three literals.
constexpr uint32_t kFarShortMatch = 1u << 13;

// Input bytes parsed together by the optimal parser.
constexpr uint32_t kChunkBytes = 1u << 18;

uint32_t MaxLengthAt(size_t size, uint32_t pos) {
  return static_cast<uint32_t>(std::min<size_t>(kMaxMatch, size - pos));
}

// Bits a match saves over sending its bytes as literals, roughly: 8 a byte,
// less about 6 for its length symbol and the bits of its position.
int32_t Saving(const MatchCandidate& m) {
  return static_cast<int32_t>(8 * m.length) - static_cast<int32_t>(std::bit_width(m.distance)) - 6;
}

bool WorthTaking(const MatchCandidate& m) {
  return m.length > kMinMatch || (m.length == kMinMatch && m.distance <= kFarShortMatch);
}

// Bit costs of every literal/length and position symbol, from counts:
// -log2 of the symbol's share, with unseen symbols counted as half an
// occurrence so that they stay possible but dear.
struct CostModel {
  std::vector<float> litlen = std::vector<float>(kLitlenSymbols);
  std::vector<float> position = std::vector<float>(kMaxPositionSymbols);

  void Estimate(const Frequencies& f) {
    Fill(litlen, f.litlen.data());
    Fill(position, f.position.data());
    for (uint32_t p = 0; p < kMaxPositionSymbols; ++p) position[p] += PositionExtraBits(p);
  }

 private:
  static void Fill(std::vector<float>& costs, const uint32_t* counts) {
    double total = 0;
    for (size_t s = 0; s < costs.size(); ++s) total += counts[s] + 0.5;
    for (size_t s = 0; s < costs.size(); ++s) {
      costs[s] = static_cast<float>(std::log2(total / (counts[s] + 0.5)));
    }
  }
};

// Counts to start the first chunk from: its own byte histogram for the
// literals, and matches assumed as frequent as literals, shorter and nearer
// ones more so.
Frequencies FirstGuess(std::span<const uint8_t> chunk) {
  Frequencies f;
  for (uint8_t b : chunk) f.litlen[b] += 1;
  const uint32_t scale = static_cast<uint32_t>(chunk.size() / 64 + 1);
  for (uint32_t length = kMinMatch; length <= kMaxMatch; ++length) {
    f.litlen[length + 253] = scale * 8 / (length - 2) + 1;
  }
  for (uint32_t p = 0; p < kMaxPositionSymbols; ++p) f.position[p] = scale * 4 / (p + 1) + 1;
  return f;
}

// Hash chains while their links stay in the processor's cache (64 KiB of
// links for a 16 KiB window), hash rows beyond.
constexpr uint32_t kWidestChainWindow = 1u << 14;

template <typename Finder>
std::vector<Symbol> LazyParseWith(std::span<const uint8_t> input, const SearchLimits& limits) {
  std::vector<Symbol> symbols;
  symbols.reserve(input.size() / 2);
  Finder finder(input, limits.window);
  const uint32_t size = static_cast<uint32_t>(input.size());
  uint32_t pos = 0;
  uint32_t inserted = 0;  // positions below this are in the finder
  auto find = [&](uint32_t at) {
    inserted = at + 1;
    // The last three bytes hash too few bytes to search; they stay literals.
    if (size - at < 4) return MatchCandidate{0, 0};
    return finder.FindAndInsert(at, MaxLengthAt(size, at), limits.nice_length, limits.good_length,
                                limits.depth);
  };
  while (pos < size) {
    MatchCandidate current = find(pos);
    if (!WorthTaking(current)) {
      symbols.push_back(Literal(input[pos]));
      ++pos;
      continue;
    }
    // Lazy evaluation: the match at the next byte wins over this one, which
    // becomes a literal, when it saves more than that literal costs.
    while (current.length < limits.nice_length && pos + 1 < size) {
      const MatchCandidate next = find(pos + 1);
      if (!WorthTaking(next) || Saving(next) - 8 <= Saving(current)) break;
      symbols.push_back(Literal(input[pos]));
      ++pos;
      current = next;
    }
    symbols.push_back(Match(current.length, current.distance));
    const uint32_t end = pos + current.length;
    for (uint32_t p = inserted; p < end; ++p) finder.Insert(p);
    inserted = std::max(inserted, end);
    pos = end;
  }
  return symbols;
}

}  // namespace

std::vector<Symbol> LazyParse(std::span<const uint8_t> input, const SearchLimits& limits) {
  return limits.window <= kWidestChainWindow ? LazyParseWith<HashChains>(input, limits)
                                             : LazyParseWith<HashRows>(input, limits);
}

std::vector<Symbol> OptimalParse(std::span<const uint8_t> input, const SearchLimits& limits,
                                 uint32_t passes) {
  std::vector<Symbol> symbols;
  symbols.reserve(input.size() / 2);
  BinaryTrees trees(input, limits.window);
  const uint32_t size = static_cast<uint32_t>(input.size());
  CostModel model;
  bool have_model = false;

  std::vector<MatchCandidate> matches;
  std::vector<uint32_t> first_match;  // per position of the chunk, into `matches`
  std::vector<float> cost;            // cheapest bits from a position to the chunk's end
  std::vector<uint16_t> chosen_length;  // 1: a literal
  std::vector<uint32_t> chosen_distance;
  std::vector<Symbol> path;

  for (uint32_t start = 0; start < size; start += kChunkBytes) {
    const uint32_t end = std::min<uint64_t>(size, uint64_t{start} + kChunkBytes);
    const uint32_t n = end - start;
    matches.clear();
    first_match.assign(n + 1, 0);
    uint32_t skip_until = 0;
    for (uint32_t pos = start; pos < end; ++pos) {
      first_match[pos - start] = static_cast<uint32_t>(matches.size());
      const uint32_t max_length = MaxLengthAt(size, pos);
      if (pos < skip_until) {
        trees.FindAndInsert(pos, max_length, limits.nice_length, limits.depth, nullptr);
        continue;
      }
      trees.FindAndInsert(pos, max_length, limits.nice_length, limits.depth, &matches);
      const size_t found = matches.size() - first_match[pos - start];
      if (found != 0 && matches.back().length >= limits.nice_length) {
        skip_until = pos + matches.back().length;
      }
    }
    first_match[n] = static_cast<uint32_t>(matches.size());

    if (!have_model) model.Estimate(FirstGuess(input.subspan(start, n)));
    cost.assign(n + 1, 0.0f);
    chosen_length.assign(n, 1);
    chosen_distance.assign(n, 0);
    for (uint32_t pass = 0; pass < passes; ++pass) {
      for (uint32_t i = n; i-- > 0;) {
        float best = model.litlen[input[start + i]] + cost[i + 1];
        uint32_t best_length = 1;
        uint32_t best_distance = 0;
        uint32_t length = kMinMatch;
        const uint32_t room = n - i;
        for (uint32_t k = first_match[i]; k < first_match[i + 1] && length <= room; ++k) {
          const MatchCandidate& m = matches[k];
          const float position_cost = model.position[PositionSymbol(m.distance - 1)];
          const uint32_t top = std::min(m.length, room);
          for (; length <= top; ++length) {
            const float c = model.litlen[length + 253] + position_cost + cost[i + length];
            if (c < best) {
              best = c;
              best_length = length;
              best_distance = m.distance;
            }
          }
        }
        cost[i] = best;
        chosen_length[i] = static_cast<uint16_t>(best_length);
        chosen_distance[i] = best_distance;
      }
      path.clear();
      Frequencies frequencies;
      for (uint32_t i = 0; i < n; i += chosen_length[i]) {
        const Symbol s = chosen_length[i] == 1 ? Literal(input[start + i])
                                               : Match(chosen_length[i], chosen_distance[i]);
        frequencies.Add(s);
        path.push_back(s);
      }
      model.Estimate(frequencies);
      have_model = true;
    }
    symbols.insert(symbols.end(), path.begin(), path.end());
  }
  return symbols;
}

}  // namespace baton::compressor

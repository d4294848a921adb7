#include "host/compressor/parse.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <functional>
#include <mutex>

#include "host/compressor/match_finder.h"
#include "host/compressor/workers.h"

namespace baton::compressor {
namespace {

// A 3-byte match this far back costs about as much as three literals.
constexpr uint32_t kFarShortMatch = 1u << 13;

// Inside a match this long or longer the optimal parse weighs only
// literals: the tail of so long a match seldom starts a cheaper path.  On
// the corpus 192 against the longest match (256) saves 1-3% of the
// instructions; the four streams (halves, variants) differ by -0.03% to
// +0.03%.
constexpr uint32_t kWholeMatch = 192;

// Input bytes parsed together by the optimal parser, under cost models of
// their own: the chunks of a round are parsed independently of each other,
// so that the threads can take them in any order.
constexpr uint32_t kChunkBytes = 1u << 18;
// Chunks whose matches are searched together: over a round the threads
// share out the trees' buckets, then parse the round's chunks side by side.
constexpr uint32_t kRoundChunks = 2;
constexpr uint32_t kRoundBytes = kChunkBytes * kRoundChunks;
// Runs of whole buckets per thread that the threads share out, so that one
// large bucket delays a round little.
constexpr uint32_t kGroupsPerThread = 16;

// Several threads search a round in stages, each stage's buckets shared
// out once the trees hold every earlier stage.  The trees' node slots
// cover the window and a stage: with a window of a few tens of KiB, stages
// shorter than the round keep those slots in the processors' caches (a
// round's would take 8 MiB for a 32 KiB window, and the threads twice the
// work of one).
uint32_t StageBytes(uint32_t window) {
  constexpr uint32_t kLeastStage = 1u << 16;
  return std::clamp<uint32_t>(std::bit_ceil(std::max(window, 1u) * 4), kLeastStage, kRoundBytes);
}

uint32_t MaxLengthAt(size_t size, uint32_t pos) {
  return static_cast<uint32_t>(std::min<size_t>(kMaxMatch, size - pos));
}

// A position inside a run of one byte that goes on past the longest match
// it can take (`same`: bytes from it equal to its own, counted up to one
// more than the longest match) takes that match from one byte back without
// a search: no match is longer, and none is nearer.
bool TakesOneByteBack(std::span<const uint8_t> input, uint32_t pos, uint32_t same) {
  return pos > 0 && input[pos - 1] == input[pos] && same > MaxLengthAt(input.size(), pos);
}

// The match length inside which only literals are weighed (kWholeMatch, or
// less where the search stops at a shorter one).
uint32_t WholeLength(const SearchLimits& limits) { return std::min(limits.nice_length, kWholeMatch); }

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

// The matches at each position of one chunk, in position order.
struct ChunkMatches {
  std::vector<TreeMatch> list;
  std::vector<uint32_t> first;  // per position into `list`, and one past the last
};

// Where the matches of one position went: the worker's list and the run in
// it, or kOneByteBack.
struct Found {
  uint32_t offset;
  uint16_t count;
  uint16_t worker;
};

// The worker of a position inside a run of one byte with more than a
// longest match of it still ahead.  Its best match is the longest, one
// byte back, and nearest at every shorter length too; the trees need not
// hold it, as the run's last positions (and its first) stand for it, and
// the long runs of firmware then cost no tree work that one thread would
// do alone.
constexpr uint16_t kOneByteBack = UINT16_MAX;

// The positions of one round that start a match search, grouped by bucket
// (rising within each bucket), cut into runs of whole buckets.
struct BucketOrder {
  std::vector<uint32_t> positions;
  std::vector<uint32_t> buckets;     // of each of `positions`
  std::vector<uint32_t> run_starts;  // into `positions`, and one past the last
};

// Sorts the searches of [start, end) by bucket into `order`, and marks
// the positions in long runs of one byte in `found` (from `start` on).
void SortByBucket(std::span<const uint8_t> input, const BinaryTrees& trees, uint32_t start, uint32_t end,
                  uint32_t runs, BucketOrder& order, Found* found) {
  const uint32_t size = static_cast<uint32_t>(input.size());
  // The bucket of each searched position, or kSkipped.
  constexpr uint32_t kSkipped = UINT32_MAX;
  std::vector<uint32_t> bucket(end - start);
  uint32_t searched = 0;
  // The number of searches of each bucket, when there are runs to share
  // them out among (as a quarter of a MiB to clear, it would cost a small
  // input more than its search).
  std::vector<uint32_t> next(runs > 1 ? BinaryTrees::kBuckets + 1 : 0, 0);
  // `same`: bytes from `pos` on equal to input[pos], counted up to one more
  // than the longest match.
  static_assert(BinaryTrees::kRunBuckets == kMaxMatch + 1);
  static_assert(kMaxMatch - TreeMatch::kMinLength < 1u << (32 - TreeMatch::kDistanceBits));
  uint32_t same = 1;
  const uint32_t scan_end = std::min<uint64_t>(size, uint64_t{end} + kMaxMatch + 1);
  for (uint32_t pos = scan_end; pos-- > start;) {
    same = pos + 1 < size && input[pos + 1] == input[pos] ? std::min(same + 1, kMaxMatch + 1) : 1;
    if (pos >= end) continue;
    if (TakesOneByteBack(input, pos, same)) {
      bucket[pos - start] = kSkipped;
      found[pos - start] = {0, 1, kOneByteBack};
      continue;
    }
    bucket[pos - start] = trees.Bucket(pos, same);
    ++searched;
    if (runs > 1) ++next[bucket[pos - start] + 1];
  }
  order.positions.resize(searched);
  order.buckets.resize(searched);
  if (runs == 1) {
    // One thread takes the positions in order, as the trees' slots then
    // need to hold no more than the window.
    uint32_t k = 0;
    for (uint32_t pos = start; pos < end; ++pos) {
      if (bucket[pos - start] == kSkipped) continue;
      order.buckets[k] = bucket[pos - start];
      order.positions[k++] = pos;
    }
    order.run_starts = {0, searched};
    return;
  }
  const uint32_t share = std::max<uint32_t>(1, searched / runs);
  order.run_starts.assign(1, 0);
  uint32_t run_size = 0;
  for (uint32_t b = 0; b < BinaryTrees::kBuckets; ++b) {
    if (run_size >= share) {
      order.run_starts.push_back(next[b]);
      run_size = 0;
    }
    run_size += next[b + 1];
    next[b + 1] += next[b];
  }
  order.run_starts.push_back(searched);
  for (uint32_t pos = start; pos < end; ++pos) {
    const uint32_t b = bucket[pos - start];
    if (b == kSkipped) continue;
    order.buckets[next[b]] = b;
    order.positions[next[b]++] = pos;
  }
}

// The runs of `order`, those of the most positions first: a bucket of many
// positions may take a good part of a stage's time, which then ends soon
// after it only if it starts first.
std::vector<size_t> LargestFirst(const BucketOrder& order) {
  std::vector<size_t> runs(order.run_starts.size() - 1);
  for (size_t run = 0; run < runs.size(); ++run) runs[run] = run;
  auto size = [&](size_t run) { return order.run_starts[run + 1] - order.run_starts[run]; };
  std::stable_sort(runs.begin(), runs.end(), [&](size_t a, size_t b) { return size(a) > size(b); });
  return runs;
}

// Gathers the matches of the chunk [start, end) of a round that began at
// `round_start`.  Inside a match of `whole_length` or more only literals
// are weighed.
void GatherChunk(uint32_t input_size, uint32_t start, uint32_t end, uint32_t round_start, uint32_t searched_end,
                 uint32_t whole_length, const std::vector<Found>& found,
                 const std::vector<std::vector<TreeMatch>>& lists, ChunkMatches& chunk) {
  chunk.list.clear();
  chunk.first.assign(end - start + 1, 0);
  uint32_t skip_until = 0;
  for (uint32_t pos = start; pos < end; ++pos) {
    chunk.first[pos - start] = static_cast<uint32_t>(chunk.list.size());
    if (pos < skip_until || pos >= searched_end) continue;
    const Found& f = found[pos - round_start];
    if (f.worker == kOneByteBack) {
      chunk.list.push_back({MaxLengthAt(input_size, pos), 1});
      skip_until = pos + chunk.list.back().length();
      continue;
    }
    // A few matches a position: one by one, as a range insert's set-up
    // costs more than the copy.
    const TreeMatch* const run = lists[f.worker].data() + f.offset;
    for (uint32_t k = 0; k < f.count; ++k) chunk.list.push_back(run[k]);
    if (f.count != 0 && run[f.count - 1].length() >= whole_length) skip_until = pos + run[f.count - 1].length();
  }
  chunk.first[end - start] = static_cast<uint32_t>(chunk.list.size());
}

// Counts to start a chunk's first pass from: those of a greedy parse that
// takes the longest match wherever one is worth taking.
Frequencies GreedyGuess(std::span<const uint8_t> chunk, const ChunkMatches& matches) {
  Frequencies f;
  const uint32_t n = static_cast<uint32_t>(chunk.size());
  for (uint32_t i = 0; i < n;) {
    if (matches.first[i + 1] != matches.first[i]) {
      const TreeMatch m = matches.list[matches.first[i + 1] - 1];
      const MatchCandidate taken{std::min(m.length(), n - i), m.distance()};
      if (WorthTaking(taken)) {
        f.Add(Match(taken.length, taken.distance));
        i += taken.length;
        continue;
      }
    }
    f.Add(Literal(chunk[i]));
    ++i;
  }
  return f;
}

// The cheapest choice at every position of a chunk, from its end back.
struct Choices {
  std::vector<float> cost;  // cheapest bits from a position to the chunk's end
  std::vector<uint16_t> length;  // 1: a literal
  std::vector<uint32_t> distance;

  void Choose(std::span<const uint8_t> chunk, const ChunkMatches& matches, const CostModel& model) {
    const uint32_t n = static_cast<uint32_t>(chunk.size());
    cost.assign(n + 1, 0.0f);
    length.assign(n, 1);
    distance.assign(n, 0);
    for (uint32_t i = n; i-- > 0;) {
      float best = model.litlen[chunk[i]] + cost[i + 1];
      uint32_t best_length = 1;
      uint32_t best_distance = 0;
      // Every length is weighed, some 25 a position on text: the loop
      // over them indexes from two pointers by a size_t, so that its loads
      // take no index arithmetic, and sets the distance once per match.
      size_t l = kMinMatch;
      const size_t room = n - i;
      const float* const length_cost = model.litlen.data() + 253;  // of length l
      const float* const tail = cost.data() + i;                   // after length l
      for (uint32_t k = matches.first[i]; k < matches.first[i + 1] && l <= room; ++k) {
        const TreeMatch m = matches.list[k];
        const float position_cost = model.position[PositionSymbol(m.distance() - 1)];
        const size_t top = std::min<size_t>(m.length(), room);
        const float before = best;
        for (; l <= top; ++l) {
          const float c = length_cost[l] + position_cost + tail[l];
          if (c < best) {
            best = c;
            best_length = static_cast<uint32_t>(l);
          }
        }
        // The cheapest length is this match's if it beat the best before.
        if (best < before) best_distance = m.distance();
      }
      cost[i] = best;
      length[i] = static_cast<uint16_t>(best_length);
      distance[i] = best_distance;
    }
  }

  // The chosen symbols from the chunk's start.
  std::vector<Symbol> Path(std::span<const uint8_t> chunk) const {
    std::vector<Symbol> path;
    for (uint32_t i = 0; i < chunk.size(); i += length[i]) {
      path.push_back(length[i] == 1 ? Literal(chunk[i]) : Match(length[i], distance[i]));
    }
    return path;
  }
};

Frequencies CountSymbols(std::span<const Symbol> symbols) {
  Frequencies f;
  for (const Symbol& s : symbols) f.Add(s);
  return f;
}

// The passes over a chunk end early once one saves less than this share
// of the bits (the chunk's as one block) over the best before it, as the
// next seldom saves more: on a MiB of text or firmware the 4-bit variant
// then runs 12-17% fewer instructions for 0.02-0.07% more output.
constexpr uint64_t kLeastPassSaving = 256;

// The cheapest path through the matches of one chunk, under a cost model
// re-estimated from the path of each of up to `passes` passes.  The first
// starts from the counts of the path of an `earlier` chunk if there is one,
// else from a greedy parse.  A pass need not improve on the one before, as
// its model is an estimate, so the path kept is the one whose symbols cost
// fewest bits as one block; `counts` are its counts.
std::vector<Symbol> ParseChunk(std::span<const uint8_t> chunk, const ChunkMatches& matches, uint32_t passes,
                               uint32_t position_count_bits, const Frequencies* earlier, Frequencies& counts) {
  CostModel model;
  Frequencies guess = GreedyGuess(chunk, matches);
  if (earlier != nullptr) guess.Add(*earlier);
  model.Estimate(guess);
  Choices choices;
  std::vector<Symbol> kept;
  uint64_t kept_bits = UINT64_MAX;
  for (uint32_t pass = 0; pass < passes; ++pass) {
    choices.Choose(chunk, matches, model);
    std::vector<Symbol> path = choices.Path(chunk);
    const Frequencies path_counts = CountSymbols(path);
    const uint64_t bits = BlockBits(path_counts, position_count_bits);
    const uint64_t before = kept_bits;
    if (bits < kept_bits) {
      kept_bits = bits;
      kept.swap(path);
      counts = path_counts;
    }
    if (pass > 0 && bits + before / kLeastPassSaving >= before) break;
    if (pass + 1 < passes) model.Estimate(path_counts);
  }
  return kept;
}

// Windows this narrow or narrower give each chunk trees of its own, filled
// first with the window of input before it (a sixteenth of the chunk's
// work more): the chunks are then searched side by side, each tree's
// slots stay in its thread's cache, and no round waits for the one before.
// One thread searches the same way, so that the stream does not depend on
// the number of threads.
constexpr uint32_t kWidestOwnTreesWindow = 1u << 14;

// The matches of the chunk [start, end), from trees of its own, kept as
// GatherChunk keeps those of a round's search.  The window before the
// chunk goes into the trees first, so that they hold what the one search
// over the whole input would hold within its reach.  Positions are taken
// in order, so the matches go straight into the chunk's list.
void SearchOwnChunk(std::span<const uint8_t> input, const SearchLimits& limits, uint32_t start, uint32_t end,
                    ChunkMatches& chunk) {
  const uint32_t size = static_cast<uint32_t>(input.size());
  const uint32_t searchable_end = size < kMinMatch ? 0 : size - (kMinMatch - 1);
  const uint32_t searched_end = std::max(start, std::min(end, searchable_end));
  BinaryTrees trees(input, limits.window);
  chunk.list.clear();
  chunk.first.assign(end - start + 1, 0);
  // The end of the run of one byte that holds pos, looked for no further
  // than a longest match past the last position searched.
  const uint32_t scan_end = static_cast<uint32_t>(std::min<uint64_t>(size, uint64_t{searched_end} + kMaxMatch + 1));
  uint32_t run_end = 0;
  const uint32_t whole_length = WholeLength(limits);
  uint32_t skip_until = 0;  // inside a match of whole_length or more
  for (uint32_t pos = start - std::min(start, limits.window); pos < searched_end; ++pos) {
    if (pos >= run_end) {
      for (run_end = pos + 1; run_end < scan_end && input[run_end] == input[pos];) ++run_end;
    }
    const uint32_t same = std::min(run_end - pos, kMaxMatch + 1);
    const size_t before = chunk.list.size();
    if (pos >= start) chunk.first[pos - start] = static_cast<uint32_t>(before);
    if (TakesOneByteBack(input, pos, same)) {
      if (pos < start || pos < skip_until) continue;
      chunk.list.push_back({MaxLengthAt(size, pos), 1});
      skip_until = pos + chunk.list.back().length();
      continue;
    }
    trees.FindAndInsert(pos, trees.Bucket(pos, same), MaxLengthAt(size, pos), limits.nice_length, limits.depth,
                        pos < start ? nullptr : &chunk.list);
    if (pos < skip_until) {
      chunk.list.erase(chunk.list.begin() + static_cast<ptrdiff_t>(before), chunk.list.end());
    } else if (chunk.list.size() != before && chunk.list.back().length() >= whole_length) {
      skip_until = pos + chunk.list.back().length();
    }
  }
  for (uint32_t pos = searched_end; pos <= end; ++pos) chunk.first[pos - start] = static_cast<uint32_t>(chunk.list.size());
}

// The optimal parse of a narrow window: every chunk searched by trees of
// its own and parsed once its matches are in and the chunk its first pass
// starts from is parsed.  The searches run at most two chunks a thread
// ahead of the parse, as their matches take some 10 bytes an input byte.
std::vector<Symbol> OwnTreesParse(std::span<const uint8_t> input, const SearchLimits& limits, uint32_t passes,
                                  uint32_t position_count_bits, uint32_t threads) {
  const uint32_t size = static_cast<uint32_t>(input.size());
  const uint32_t chunks = (size + kChunkBytes - 1) / kChunkBytes;
  std::vector<ChunkMatches> matches(chunks);
  std::vector<std::vector<Symbol>> paths(chunks);
  std::vector<Frequencies> counts(chunks);
  // The chunk whose counts start the first pass of chunk c: the last of
  // the round before the round before (the same as the shared search's).
  auto earlier = [](uint32_t c) -> uint32_t {
    const uint32_t round = c / kRoundChunks;
    return round >= 2 ? (round - 1) * kRoundChunks - 1 : UINT32_MAX;
  };
  // What the parse of each chunk still waits for: its search, and the
  // parse of its earlier chunk.
  std::vector<std::atomic<uint32_t>> waiting(chunks);
  for (uint32_t c = 0; c < chunks; ++c) waiting[c] = earlier(c) == UINT32_MAX ? 1 : 2;
  std::atomic<uint32_t> next_search{0};
  // The lists of parsed chunks, for the next searches: fresh ones would cost
  // each thread the first touch of their pages.
  std::mutex spare_lock;
  std::vector<ChunkMatches> spare;
  TaskPool pool(threads);
  TaskPool::Group all;
  std::function<void(uint32_t)> ready;
  auto search = [&](uint32_t c) {
    pool.Add(all, false, [&, c](uint32_t) {
      {
        const std::lock_guard<std::mutex> hold(spare_lock);
        if (!spare.empty()) {
          matches[c] = std::move(spare.back());
          spare.pop_back();
        }
      }
      SearchOwnChunk(input, limits, c * kChunkBytes, std::min(size, (c + 1) * kChunkBytes), matches[c]);
      if (--waiting[c] == 0) ready(c);
    });
  };
  auto search_next = [&] {
    const uint32_t c = next_search++;
    if (c < chunks) search(c);
  };
  ready = [&](uint32_t c) {
    pool.Add(all, true, [&, c](uint32_t) {
      const uint32_t start = c * kChunkBytes;
      const uint32_t e = earlier(c);
      paths[c] = ParseChunk(input.subspan(start, std::min(size, start + kChunkBytes) - start), matches[c], passes,
                            position_count_bits, e == UINT32_MAX ? nullptr : &counts[e], counts[c]);
      {
        const std::lock_guard<std::mutex> hold(spare_lock);
        spare.push_back(std::move(matches[c]));
      }
      // The chunks whose first pass starts from this one: the next round
      // but one, when this is the last of its round.
      if ((c + 1) % kRoundChunks == 0) {
        for (uint32_t d = c + kRoundChunks + 1; d < std::min(chunks, c + 2 * kRoundChunks + 1); ++d) {
          if (--waiting[d] == 0) ready(d);
        }
      }
      search_next();
    });
  };
  for (uint32_t k = 0; k < std::min(chunks, threads + kRoundChunks); ++k) search_next();
  pool.Wait(all);
  size_t total = 0;
  for (const std::vector<Symbol>& path : paths) total += path.size();
  std::vector<Symbol> symbols;
  symbols.reserve(total);
  for (std::vector<Symbol>& path : paths) {
    symbols.insert(symbols.end(), path.begin(), path.end());
    std::vector<Symbol>().swap(path);
  }
  return symbols;
}

}  // namespace

std::vector<Symbol> LazyParse(std::span<const uint8_t> input, const SearchLimits& limits) {
  return limits.window <= kWidestChainWindow ? LazyParseWith<HashChains>(input, limits)
                                             : LazyParseWith<HashRows>(input, limits);
}

std::vector<Symbol> OptimalParse(std::span<const uint8_t> input, const SearchLimits& limits,
                                 uint32_t passes, uint32_t position_count_bits, uint32_t threads) {
  threads = std::max<uint32_t>(threads, 1);
  if (limits.window <= kWidestOwnTreesWindow) {
    return OwnTreesParse(input, limits, passes, position_count_bits, threads);
  }
  const uint32_t size = static_cast<uint32_t>(input.size());
  // One thread inserts positions in order; several take the buckets of a
  // stage each in their own order.
  const uint32_t stage_bytes = threads > 1 ? StageBytes(limits.window) : kRoundBytes;
  BinaryTrees trees(input, limits.window, threads > 1 ? stage_bytes : 0);
  const uint32_t runs_per_stage =
      threads > 1 ? std::max(threads * 4, threads * kGroupsPerThread / (kRoundBytes / stage_bytes)) : 1;
  // Positions from here on have fewer than 3 bytes left and start no match.
  const uint32_t searchable_end = size < kMinMatch ? 0 : size - (kMinMatch - 1);
  const uint32_t rounds = (size + kRoundBytes - 1) / kRoundBytes;
  const uint32_t chunks = (size + kChunkBytes - 1) / kChunkBytes;

  // One round's search results.  Four rounds are in hand at once: the
  // threads search one, sort the next by bucket, and parse the chunks of
  // the two before it, which may take them longer than one search.
  struct RoundState {
    uint32_t start = 0;
    uint32_t end = 0;
    uint32_t searched_end = 0;
    std::vector<BucketOrder> stages;
    std::vector<Found> found;
    std::vector<std::vector<TreeMatch>> lists;
    std::atomic<uint32_t> gathered{0};  // chunks that have their matches
  };
  constexpr uint32_t kStates = 4;
  RoundState states[kStates];
  // Readies the state of round r, whose stages are then sorted by
  // sort_stage.
  auto start_round = [&](uint32_t r) {
    RoundState& state = states[r % kStates];
    state.start = r * kRoundBytes;
    state.end = static_cast<uint32_t>(std::min<uint64_t>(size, uint64_t{state.start} + kRoundBytes));
    state.searched_end = std::max(state.start, std::min(state.end, searchable_end));
    state.found.resize(state.searched_end - state.start);
    state.stages.resize((state.searched_end - state.start + stage_bytes - 1) / stage_bytes);
    state.lists.assign(threads, {});
    state.gathered = 0;
  };
  auto sort_stage = [&](RoundState& state, uint32_t stage) {
    const uint32_t start = state.start + stage * stage_bytes;
    const uint32_t end = std::min(state.searched_end, start + stage_bytes);
    SortByBucket(input, trees, start, end, runs_per_stage, state.stages[stage], &state.found[start - state.start]);
  };
  auto search_run = [&](RoundState& state, const BucketOrder& order, size_t run, uint32_t worker) {
    std::vector<TreeMatch>& list = state.lists[worker];
    // Each search's first loads miss the caches over a wide window: the
    // root's entry is fetched some searches ahead, then the root's node and
    // bytes a few ahead, within the run (whose buckets are this thread's).
    constexpr uint32_t kHeadAhead = 16;
    constexpr uint32_t kRootAhead = 4;
    const uint32_t run_end = order.run_starts[run + 1];
    for (uint32_t k = order.run_starts[run]; k < run_end; ++k) {
      if (k + kHeadAhead < run_end) trees.FetchHead(order.buckets[k + kHeadAhead]);
      if (k + kRootAhead < run_end) trees.FetchRoot(order.buckets[k + kRootAhead]);
      const uint32_t pos = order.positions[k];
      const size_t before = list.size();
      trees.FindAndInsert(pos, order.buckets[k], MaxLengthAt(size, pos), limits.nice_length, limits.depth, &list);
      state.found[pos - state.start] = {static_cast<uint32_t>(before), static_cast<uint16_t>(list.size() - before),
                                        static_cast<uint16_t>(worker)};
    }
  };
  std::vector<Symbol> symbols;
  std::vector<std::vector<Symbol>> paths(chunks);
  std::vector<Frequencies> counts(chunks);
  std::vector<ChunkMatches> scratch(threads);
  // What the parse of each round still waits for: its search, and from the
  // third round on the parse of the round before the round before; and
  // the chunks of each round parsed.
  std::vector<std::atomic<uint32_t>> waiting(rounds);
  for (uint32_t r = 0; r < rounds; ++r) waiting[r] = r >= 2 ? 2 : 1;
  std::vector<std::atomic<uint32_t>> chunks_parsed(rounds);
  std::function<void(uint32_t)> parse_round;
  auto round_chunks = [&](uint32_t r) { return std::min(chunks, (r + 1) * kRoundChunks) - r * kRoundChunks; };
  auto parse_chunk = [&](RoundState& state, uint32_t c, uint32_t worker) {
    const uint32_t start = c * kChunkBytes;
    const uint32_t end = std::min(size, start + kChunkBytes);
    GatherChunk(size, start, end, state.start, state.searched_end, WholeLength(limits),
                state.found, state.lists, scratch[worker]);
    // The round's last chunk to gather lets its search results go.
    if (++state.gathered == (state.end - state.start + kChunkBytes - 1) / kChunkBytes) {
      std::vector<Found>().swap(state.found);
      std::vector<std::vector<TreeMatch>>().swap(state.lists);
    }
    // The chunks of a round and of the round before may be parsed side by
    // side, but the round before that is done: its last chunk's counts are
    // the best guess there is.
    const uint32_t round = c / kRoundChunks;
    const Frequencies* earlier = round >= 2 ? &counts[(round - 1) * kRoundChunks - 1] : nullptr;
    paths[c] = ParseChunk(input.subspan(start, end - start), scratch[worker], passes, position_count_bits, earlier,
                          counts[c]);
    if (++chunks_parsed[round] == round_chunks(round) && round + 2 < rounds && --waiting[round + 2] == 0) {
      parse_round(round + 2);
    }
  };

  std::vector<TaskPool::Group> parsed(rounds);
  uint32_t joined = 0;  // rounds whose paths are in `symbols`
  auto join_round = [&](TaskPool& pool) {
    pool.Wait(parsed[joined]);
    for (uint32_t c = joined * kRoundChunks; c < std::min(chunks, (joined + 1) * kRoundChunks); ++c) {
      symbols.insert(symbols.end(), paths[c].begin(), paths[c].end());
      std::vector<Symbol>().swap(paths[c]);
    }
    ++joined;
  };
  // Round r is searched once the trees hold every earlier round; its chunks
  // are parsed once it is searched and round r - 2 is parsed, by whichever
  // comes last (so that the searches never wait for a parse); round r + 1
  // is sorted into the state of round r - 3, once that is parsed.  The
  // searches and sorts go first, as the next round waits for them: the
  // caller, while it waits for them, runs no parse either.  Round r is
  // joined only after round r - 2 is, whose last parse added its chunks.
  TaskPool pool(threads);
  parse_round = [&](uint32_t r) {
    RoundState* const state = &states[r % kStates];
    for (uint32_t c = r * kRoundChunks; c < r * kRoundChunks + round_chunks(r); ++c) {
      pool.Add(parsed[r], false, [&, state, c](uint32_t worker) { parse_chunk(*state, c, worker); });
    }
  };
  if (rounds > 0) {
    start_round(0);
    TaskPool::Group sorted;
    for (uint32_t stage = 0; stage < states[0].stages.size(); ++stage) {
      pool.Add(sorted, true, [&, stage](uint32_t) { sort_stage(states[0], stage); });
    }
    pool.Wait(sorted, true);
  }
  for (uint32_t r = 0; r < rounds; ++r) {
    TaskPool::Group sorted;
    if (r + 1 < rounds) {
      while (joined + kStates <= r + 1) join_round(pool);
      start_round(r + 1);
      RoundState* const next = &states[(r + 1) % kStates];
      for (uint32_t stage = 0; stage < next->stages.size(); ++stage) {
        pool.Add(sorted, true, [&, next, stage](uint32_t) { sort_stage(*next, stage); });
      }
    }
    RoundState* const state = &states[r % kStates];
    for (const BucketOrder& order : state->stages) {
      TaskPool::Group searched;
      for (const size_t run : LargestFirst(order)) {
        pool.Add(searched, true, [&, state, run](uint32_t worker) { search_run(*state, order, run, worker); });
      }
      pool.Wait(searched, true);
    }
    pool.Wait(sorted, true);
    state->stages = {};
    if (--waiting[r] == 0) parse_round(r);
  }
  while (joined < rounds) join_round(pool);
  return symbols;
}

}  // namespace baton::compressor

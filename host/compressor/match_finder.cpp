#include "host/compressor/match_finder.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

namespace baton::compressor {
namespace {

constexpr uint32_t kHashBits = 16;
constexpr uint32_t kChainHashBits = 17;
constexpr uint32_t kMaxRowBits = 17;
// Positions are inserted in rising order, each once, so the row of the
// position this far ahead can be fetched while the searches in between run.
constexpr uint32_t kPrefetchAhead = 4;
constexpr uint32_t kNone = PositionTable::kNone;

uint32_t Hash4(const uint8_t* p, uint32_t bits) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return (v * 0x9E3779B1u) >> (32 - bits);
}

uint32_t Hash3(const uint8_t* p) {
  const uint32_t v = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
  return (v * 0x9E3779B1u) >> (32 - kHashBits);
}

// The power of two that holds `window` positions (at least one slot).
uint32_t SlotMask(uint64_t window, size_t input_size) {
  const uint64_t wanted = std::min<uint64_t>(window, input_size);
  uint64_t slots = 1;
  while (slots < wanted) slots <<= 1;
  return static_cast<uint32_t>(slots - 1);
}

// Length of the common prefix of `a` and `b` from `start` up to `limit`,
// compared a word at a time while a whole word fits below `limit`.
uint32_t CommonLength(const uint8_t* a, const uint8_t* b, uint32_t start, uint32_t limit) {
  uint32_t n = start;
  while (limit - n >= 8) {
    uint64_t x;
    uint64_t y;
    std::memcpy(&x, a + n, 8);
    std::memcpy(&y, b + n, 8);
    if (x != y) return n + static_cast<uint32_t>(std::countr_zero(x ^ y) / 8);
    n += 8;
  }
  while (n < limit && a[n] == b[n]) ++n;
  return n;
}

// One search of a fast finder: the longest match so far and the depth left.
struct Search {
  const uint8_t* here;
  uint32_t max_length;
  uint32_t nice_length;
  uint32_t good_length;
  uint32_t depth;
  MatchCandidate best;
  uint32_t best_length = 2;

  // Weighs the candidate at `there`, `distance` back, and spends one unit of
  // depth; answers false once a match is long enough to stop at.
  bool Consider(const uint8_t* there, uint32_t distance) {
    const bool go_on = Weigh(there, distance);
    --depth;
    return go_on;
  }

 private:
  bool Weigh(const uint8_t* there, uint32_t distance) {
    if (there[best_length] != here[best_length] || there[0] != here[0]) return true;
    const uint32_t length = CommonLength(here, there, 0, max_length);
    if (length <= best_length) return true;
    best_length = length;
    best = {length, distance};
    if (length >= nice_length || length >= max_length) return false;
    // A good match is seldom beaten far down the chain.
    if (length >= good_length && depth > 4) depth /= 4;
    return true;
  }
};

// Rows enough for about eight entries a row at the window's fill.
uint32_t RowBits(uint32_t window, size_t input_size) {
  const uint64_t positions = std::min<uint64_t>(window, input_size);
  return std::clamp<uint32_t>(static_cast<uint32_t>(std::bit_width(positions / 8)), 4, kMaxRowBits);
}

// The tables a thread keeps: as many as one compression holds at once.
constexpr size_t kSpareTables = 3;

struct SpareTable {
  std::vector<uint32_t> entries;
  size_t dirty;  // the first `dirty` entries may hold a position, the rest are kNone
};

std::vector<SpareTable>& SpareTables() {
  thread_local std::vector<SpareTable> spares;
  return spares;
}

// Puts kNone back in the entries of a finder's table that its positions'
// hashes set, where there are few enough of them, rather than leaving
// the whole table to the next clear.
template <typename Hash>
void ClearByHashes(PositionTable& table, size_t positions, const Hash& hash) {
  // A store per position (with its hash) against a memset of the table.
  constexpr size_t kEntriesPerStore = 16;
  if (positions > table.size() / kEntriesPerStore) return;
  for (size_t pos = 0; pos < positions; ++pos) table[hash(static_cast<uint32_t>(pos))] = kNone;
  table.Cleared();
}

// Tables of megabytes are read at random, a cache miss each time, and
// with small pages a miss of the address translation's cache as well: the
// binary trees of a 2 MiB window take 16 MiB.  Large pages for such a
// table, where the system gives them, before its memory is first touched.
void AskForLargePages(void* data, size_t bytes) {
  constexpr size_t kLargePage = size_t{1} << 21;
  if (bytes < 2 * kLargePage) return;
  const uintptr_t start = (reinterpret_cast<uintptr_t>(data) + kLargePage - 1) & ~(kLargePage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kLargePage - 1);
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

}  // namespace

PositionTable::PositionTable(size_t size) : size_(size) {
  std::vector<SpareTable>& spares = SpareTables();
  // Room for this table among the spares, so that giving it back cannot
  // fail in the destructor.
  spares.reserve(kSpareTables);
  // The smallest spare that holds the table.
  auto spare = spares.end();
  for (auto t = spares.begin(); t != spares.end(); ++t) {
    if (t->entries.size() >= size && (spare == spares.end() || t->entries.size() < spare->entries.size())) {
      spare = t;
    }
  }
  if (spare == spares.end()) {
    entries_.reserve(size);
    AskForLargePages(entries_.data(), size * sizeof(uint32_t));
    entries_.assign(size, kNone);
    data_ = entries_.data();
    return;
  }
  entries_ = std::move(spare->entries);
  const size_t dirty = spare->dirty;
  spares.erase(spare);
  data_ = entries_.data();
  ASAN_UNPOISON_MEMORY_REGION(data_, size * sizeof(uint32_t));
  if (dirty > size) outside_ = dirty;
  // kNone is all ones: one memset, not a store per entry (under the
  // address sanitizer each store is checked).
  static_assert(kNone == UINT32_MAX);
  std::memset(data_, 0xFF, std::min(size, dirty) * sizeof(uint32_t));
}

PositionTable::~PositionTable() {
  if (entries_.size() > kLargestKept) return;
  std::vector<SpareTable>& spares = SpareTables();
  // With every spare taken, the smallest table of all goes.
  if (spares.size() == kSpareTables) {
    const auto smallest =
        std::min_element(spares.begin(), spares.end(), [](const SpareTable& a, const SpareTable& b) {
          return a.entries.size() < b.entries.size();
        });
    if (smallest->entries.size() >= entries_.size()) return;
    spares.erase(smallest);
  }
  // A spare is out of bounds until a table takes it.
  ASAN_POISON_MEMORY_REGION(data_, entries_.size() * sizeof(uint32_t));
  spares.push_back({std::move(entries_), cleared_ ? outside_ : std::max(size_, outside_)});
}

LastOfThree::LastOfThree(std::span<const uint8_t> input) : input_(input), last_(size_t{1} << kHashBits) {}

// Positions with three bytes or more left are all that can have been
// inserted.
LastOfThree::~LastOfThree() {
  ClearByHashes(last_, input_.size() < 3 ? 0 : input_.size() - 2, [&](uint32_t pos) { return Hash3(&input_[pos]); });
}

MatchCandidate LastOfThree::FindAndInsert(uint32_t pos, uint32_t window) {
  const uint8_t* const here = &input_[pos];
  uint32_t& last = last_[Hash3(here)];
  const uint32_t near = last;
  last = pos;
  if (near != kNone && pos - near <= window && std::memcmp(&input_[near], here, 3) == 0) {
    return {3, pos - near};
  }
  return {0, 0};
}

void LastOfThree::Insert(uint32_t pos) { last_[Hash3(&input_[pos])] = pos; }

HashChains::HashChains(std::span<const uint8_t> input, uint32_t window)
    : input_(input),
      window_(window),
      mask_(SlotMask(window, input.size())),
      head_(size_t{1} << kChainHashBits),
      previous_(size_t{mask_} + 1),
      three_(input) {}

// Positions with four bytes or more left are all that can have been
// inserted.
HashChains::~HashChains() {
  ClearByHashes(head_, input_.size() < 4 ? 0 : input_.size() - 3,
                [&](uint32_t pos) { return Hash4(&input_[pos], kChainHashBits); });
}

void HashChains::Insert(uint32_t pos) {
  if (input_.size() - pos < 4) return;
  three_.Insert(pos);
  const uint32_t h = Hash4(&input_[pos], kChainHashBits);
  previous_[pos & mask_] = head_[h];
  head_[h] = pos;
}

MatchCandidate HashChains::FindAndInsert(uint32_t pos, uint32_t max_length, uint32_t nice_length,
                                         uint32_t good_length, uint32_t depth) {
  Search search{&input_[pos], max_length, nice_length, good_length, depth,
                three_.FindAndInsert(pos, window_)};
  const uint32_t h = Hash4(search.here, kChainHashBits);
  uint32_t candidate = head_[h];
  previous_[pos & mask_] = candidate;
  head_[h] = pos;
  while (candidate != kNone && search.depth > 0) {
    const uint32_t distance = pos - candidate;
    // Slots are reused every mask_ + 1 positions: a link from beyond the
    // window (or into a reused slot) ends the chain.
    if (distance > window_ || distance > mask_) break;
    if (!search.Consider(&input_[candidate], distance)) break;
    candidate = previous_[candidate & mask_];
  }
  return search.best;
}

HashRows::HashRows(std::span<const uint8_t> input, uint32_t window)
    : input_(input),
      window_(window),
      row_bits_(RowBits(window, input.size())),
      rows_((size_t{1} << row_bits_) * kRowEntries),
      heads_(size_t{1} << row_bits_, 0),
      three_(input) {}

void HashRows::Insert(uint32_t pos) {
  if (input_.size() - pos < 4) return;
  three_.Insert(pos);
  PrefetchRow(pos);
  Replace(Hash4(&input_[pos], row_bits_), pos);
}

void HashRows::PrefetchRow(uint32_t pos) {
  if (input_.size() - pos < kPrefetchAhead + 4) return;
  __builtin_prefetch(&rows_[size_t{Hash4(&input_[pos + kPrefetchAhead], row_bits_)} * kRowEntries]);
}

void HashRows::Replace(uint32_t row, uint32_t pos) {
  uint8_t& head = heads_[row];
  rows_[size_t{row} * kRowEntries + head] = pos;
  head = static_cast<uint8_t>((head + 1) % kRowEntries);
}

MatchCandidate HashRows::FindAndInsert(uint32_t pos, uint32_t max_length, uint32_t nice_length,
                                       uint32_t good_length, uint32_t depth) {
  Search search{&input_[pos], max_length, nice_length, good_length, depth,
                three_.FindAndInsert(pos, window_)};
  PrefetchRow(pos);
  const uint32_t row = Hash4(search.here, row_bits_);
  const uint32_t* const entries = &rows_[size_t{row} * kRowEntries];
  const uint32_t head = heads_[row];
  // Positions enter a row in rising order, so from the newest (just before
  // the head) to the oldest (at the head) each lies farther back.
  for (uint32_t age = 1; age <= kRowEntries && search.depth > 0; ++age) {
    const uint32_t candidate = entries[(head - age) % kRowEntries];
    if (candidate == kNone || pos - candidate > window_) break;
    if (!search.Consider(&input_[candidate], pos - candidate)) break;
  }
  Replace(row, pos);
  return search.best;
}

BinaryTrees::BinaryTrees(std::span<const uint8_t> input, uint32_t window, uint32_t ahead)
    : input_(input),
      // A node's slot is taken over by the position that many slots later;
      // the reach stays short of the window's power of two, so that its
      // slots hold the window and the search's own position at once.
      window_(std::min({window, SlotMask(window, UINT32_MAX), (1u << TreeMatch::kDistanceBits) - 1})),
      mask_(SlotMask(uint64_t{window_} + 1 + ahead, input.size())),
      head_(size_t{1} << kHashBits),
      children_(2 * (size_t{mask_} + 1)) {}

uint32_t BinaryTrees::Bucket(uint32_t pos, uint32_t same) const {
  if (same < 3) return Hash3(&input_[pos]);
  const uint32_t v = uint32_t{input_[pos]} | std::min(same, kRunBuckets) << 8;
  return (v * 0x85EBCA77u) >> (32 - kHashBits);
}

void BinaryTrees::FindAndInsert(uint32_t pos, uint32_t bucket, uint32_t max_length, uint32_t nice_length,
                                uint32_t depth, std::vector<TreeMatch>* matches) {
  if (input_.size() - pos < 3) return;
  const uint8_t* const here = &input_[pos];
  const uint32_t h = bucket;
  uint32_t candidate = head_[h];
  head_[h] = pos;
  // The new root's two subtrees are built from the old tree: every node
  // smaller than `here` hangs off `smaller`, every greater one off
  // `greater`.  Each side remembers how many leading bytes all its nodes
  // share with `here`, so comparisons start past them.
  uint32_t* smaller = &children_[2 * (pos & mask_)];
  uint32_t* greater = smaller + 1;
  uint32_t smaller_length = 0;
  uint32_t greater_length = 0;
  uint32_t best_length = 2;
  // A search cut short by the end of the input cannot order the nodes
  // past that point; it then leaves both subtrees empty.
  const uint32_t limit = std::min(max_length, nice_length);
  for (; candidate != kNone && depth > 0; --depth) {
    const uint32_t distance = pos - candidate;
    if (distance > window_) break;
    const uint8_t* const there = &input_[candidate];
    const uint32_t length = CommonLength(here, there, std::min(smaller_length, greater_length), limit);
    uint32_t* const node = &children_[2 * (candidate & mask_)];
    if (length > best_length) {
      best_length = length;
      if (matches != nullptr) matches->push_back({length, distance});
    }
    if (length >= limit) {
      // The candidate equals `here` as far as the tree can tell: it takes
      // its place, and its subtrees become the new root's.  Its match runs
      // on past the tree's limit as far as the bytes agree.
      if (matches != nullptr) matches->back() = {CommonLength(here, there, length, max_length), distance};
      *smaller = node[0];
      *greater = node[1];
      return;
    }
    if (there[length] < here[length]) {
      *smaller = candidate;
      smaller = &node[1];
      smaller_length = length;
      candidate = *smaller;
    } else {
      *greater = candidate;
      greater = &node[0];
      greater_length = length;
      candidate = *greater;
    }
  }
  *smaller = kNone;
  *greater = kNone;
}

}  // namespace baton::compressor

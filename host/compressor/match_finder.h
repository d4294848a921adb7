// Match finders over one input held whole in memory.  Positions are byte
// offsets into the input; a match at `pos` of `length` bytes from
// `distance` back repeats input[pos - distance ...].  Every finder indexes
// positions through hashes of their first bytes and looks back at most
// `window` bytes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace baton::compressor {

// A table of `size` positions, each kNone to begin with: the heads of a
// finder's hashes (of sizes fixed by the finder) and its links, rows or
// tree nodes (of sizes that grow with the input up to the window).  The
// thread keeps a few of them of up to kLargestKept entries from its last
// compressions for the next, so that a small input costs a clear of memory
// already mapped rather than an allocation and the first touch of fresh
// pages; a finder that puts kNone back in every entry it set (walking a
// small input's hashes again costs less than clearing a large table) says
// so with Cleared(), and the next table in that memory skips the clear.  A
// table may lie in a larger one kept before: the address sanitizer still
// sees the rest as out of bounds.
class PositionTable {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;
  static constexpr size_t kLargestKept = size_t{1} << 18;

  explicit PositionTable(size_t size);
  ~PositionTable();
  PositionTable(const PositionTable&) = delete;
  PositionTable& operator=(const PositionTable&) = delete;

  uint32_t& operator[](size_t index) { return data_[index]; }
  size_t size() const { return size_; }
  // Every entry is kNone again.
  void Cleared() { cleared_ = true; }

 private:
  std::vector<uint32_t> entries_;  // of `size` entries or more
  uint32_t* data_;                 // entries_.data(), read without a call
  size_t size_;
  // Entries past the table's own that may hold a position from an earlier
  // table in the same memory: the first `outside_` of entries_, or none.
  size_t outside_ = 0;
  bool cleared_ = false;
};

struct MatchCandidate {
  uint32_t length;
  uint32_t distance;
};

// The 3-byte match of the fast finders: only the last position with the
// same hash of three bytes is looked at.
class LastOfThree {
 public:
  explicit LastOfThree(std::span<const uint8_t> input);
  ~LastOfThree();
  LastOfThree(const LastOfThree&) = delete;
  LastOfThree& operator=(const LastOfThree&) = delete;

  // The match of 3 bytes at `pos` within `window`, or length 0; makes `pos`
  // the last position of its hash.
  MatchCandidate FindAndInsert(uint32_t pos, uint32_t window);
  void Insert(uint32_t pos);

 private:
  std::span<const uint8_t> input_;
  PositionTable last_;
};

// Hash chains: the fast finder for a narrow window.  Each position links to
// the previous one with the same hash of its first four bytes; a search
// walks at most `depth` links, a quarter of what is left once a match
// reaches `good_length`.  Each link waits on the one before it, which costs
// little while the links stay in cache.
class HashChains {
 public:
  HashChains(std::span<const uint8_t> input, uint32_t window);
  ~HashChains();
  HashChains(const HashChains&) = delete;
  HashChains& operator=(const HashChains&) = delete;

  // The longest match at `pos` of at most `max_length` bytes (length 0 when
  // none reaches 3), stopping early at `nice_length`; inserts `pos`.  At
  // least 4 input bytes start at `pos`.
  MatchCandidate FindAndInsert(uint32_t pos, uint32_t max_length, uint32_t nice_length,
                               uint32_t good_length, uint32_t depth);
  // Inserts `pos` without a search; no-op with fewer than 4 bytes left.
  void Insert(uint32_t pos);

 private:
  std::span<const uint8_t> input_;
  uint32_t window_;
  uint32_t mask_;
  PositionTable head_;
  PositionTable previous_;
  LastOfThree three_;
};

// Hash rows: the fast finder for a wide window, whose chain links would
// mostly miss the cache one after another.  Each hash of the first four
// bytes owns a row of the last kRowEntries positions that had it; a search
// reads the row once, fetched ahead of time, and then compares candidates
// whose loads do not wait on each other.  Same contract as HashChains, but
// a search looks at no more than the kRowEntries positions of its row.
class HashRows {
 public:
  static constexpr uint32_t kRowEntries = 16;

  HashRows(std::span<const uint8_t> input, uint32_t window);

  MatchCandidate FindAndInsert(uint32_t pos, uint32_t max_length, uint32_t nice_length,
                               uint32_t good_length, uint32_t depth);
  void Insert(uint32_t pos);

 private:
  // Makes `pos` the newest entry of `row`, in place of its oldest.
  void Replace(uint32_t row, uint32_t pos);
  // Starts loading the row of a position a few after `pos`.
  void PrefetchRow(uint32_t pos);

  std::span<const uint8_t> input_;
  uint32_t window_;
  uint32_t row_bits_;
  PositionTable rows_;  // per row: kRowEntries positions, oldest at its head
  std::vector<uint8_t> heads_;  // per row: the entry the next position replaces
  LastOfThree three_;
};

// A match of the binary trees in 32 bits, as the optimal parser keeps
// millions of them: the distance in the low kDistanceBits, the length less
// kMinLength above.
class TreeMatch {
 public:
  static constexpr uint32_t kDistanceBits = 24;
  static constexpr uint32_t kMinLength = 3;

  TreeMatch(uint32_t length, uint32_t distance) : bits_((length - kMinLength) << kDistanceBits | distance) {}
  uint32_t length() const { return (bits_ >> kDistanceBits) + kMinLength; }
  uint32_t distance() const { return bits_ & ((1u << kDistanceBits) - 1); }

 private:
  uint32_t bits_;
};

// Binary trees: the thorough finder.  The positions of one bucket form a
// binary search tree ordered by the bytes that follow them, the newest at
// the root; a search descends from the root, re-rooting the tree at the new
// position, and reports every match longer than all before it.  A
// position's bucket is a hash of its first three bytes, or, where these are
// one byte three times or more, of that byte and the length of its run: so
// the runs of firmware's padding do not pile up in one tree, and a run
// still finds every earlier run of its length (shorter lengths it has one
// byte back, from its second position on).
//
// Buckets share no node, so the trees of different buckets may be worked
// on by different threads at once, each bucket's positions inserted in
// rising order; the result is the same as inserting every position in
// order.  Node slots are reused after the window plus `ahead` positions, so
// a thread may insert up to `ahead` positions past the lowest position
// another thread has still to insert.
class BinaryTrees {
 public:
  // `window` is below 2^TreeMatch::kDistanceBits.
  BinaryTrees(std::span<const uint8_t> input, uint32_t window, uint32_t ahead = 0);

  static constexpr uint32_t kBuckets = 1u << 16;
  // Runs of one byte this long or longer share a bucket.
  static constexpr uint32_t kRunBuckets = 257;

  // The bucket of `pos`, which has at least 3 bytes left, `same` of them
  // (counted up to kRunBuckets) equal to its first.
  uint32_t Bucket(uint32_t pos, uint32_t same) const;

  // Appends the matches at `pos` (of rising length, each the nearest of its
  // length) to `matches` and inserts `pos` into the tree of `bucket`.
  // Searches at most `depth` nodes; the tree orders bytes up to
  // `nice_length`, and a match that reaches it is extended as far as the
  // bytes agree.  With `matches` null, only inserts.
  void FindAndInsert(uint32_t pos, uint32_t bucket, uint32_t max_length, uint32_t nice_length,
                     uint32_t depth, std::vector<TreeMatch>* matches);

  // Start loading what a search of `bucket` reads first, so that the
  // caches' misses of searches to come overlap: FetchHead the entry of the
  // bucket's root, some searches ahead; FetchRoot, a few searches later,
  // reads that entry and fetches the root's links and bytes.  They change
  // nothing; a thread calls FetchRoot only for buckets it owns.
  void FetchHead(uint32_t bucket) { __builtin_prefetch(&head_[bucket]); }
  void FetchRoot(uint32_t bucket) {
    const uint32_t root = head_[bucket];
    if (root == PositionTable::kNone) return;
    __builtin_prefetch(&children_[2 * (root & mask_)]);
    __builtin_prefetch(input_.data() + root);
  }

 private:
  std::span<const uint8_t> input_;
  uint32_t window_;
  uint32_t mask_;
  PositionTable head_;
  PositionTable children_;  // two per window slot: smaller, greater
};

}  // namespace baton::compressor

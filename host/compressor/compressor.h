// The host-side compressor: turns bytes into a complete stream of either
// variant (8-byte header, then the blocks) that the driver's decoder reads
// back to the exact input.
//
// Matches are 3 to 256 bytes long and reach back at most `max_distance`
// bytes (the variant's position codes reach 16,384 bytes in the 4-bit
// variant and 2^30 in the 5-bit one; a smaller limit gives streams that
// other decoders with smaller windows accept, e.g. 8,192 for LHA's -lh5-).
// Codes are canonical Huffman codes of at most 16 bits; blocks hold at most
// 65,535 symbols.
//
// Levels: kFast (the default) finds matches through hash chains over up to
// 16 KiB (4-bit) or hash rows over up to 1 MiB (5-bit) and chooses them
// lazily; kBest searches binary trees over up to 2 MiB and chooses the
// symbols of each 256 KiB of input by their cost under codes estimated from
// the previous pass, over three passes, the first from the counts of a
// greedy parse and of the chunk that ends 512 to 768 KiB before: so the
// chunks of 1 MiB can be parsed by different threads, which share out the
// trees' buckets of the next 512 KiB meanwhile (over a window of 16 KiB or
// less, each 256 KiB has trees of its own, filled first with the window
// before it, and the threads search them side by side).  Both split the
// symbols into blocks where merging pieces no longer saves bits; the best
// level also charges every block for the decoder's time to read its header
// and build its tables, and keeps it apart only where that saves more than
// 1 KiB.
// Matching and parsing take time linear in the input size; block splitting
// grows with the square of the number of 8,192-symbol pieces, which stays
// far below the rest for inputs of tens of megabytes.  The fast level runs
// faster than zlib at level 9, the best level several times slower.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace baton::compressor {

enum class Variant : uint8_t { kFourBit = 1, kFiveBit = 2 };
enum class Level : uint8_t { kFast, kBest };

// The farthest a match of the variant can reach back.
uint32_t MaxDistance(Variant variant);

struct Options {
  Variant variant = Variant::kFiveBit;
  Level level = Level::kFast;
  uint32_t max_distance = 0;  // 0: the variant's farthest reach
  // Threads that share the best level's work and either level's block
  // splitting and writing (0: one per processor, at most kMaxThreads);
  // the stream is the same for every number.  An input takes at most one
  // thread per 256 KiB.
  uint32_t threads = 1;
};

inline constexpr uint32_t kMaxThreads = 1024;

// The most bytes the stream of an input of `length` bytes can take, at any
// level and variant (UINT64_MAX where that does not fit).
uint64_t MaxStreamSize(uint64_t length);

// The whole stream for `input`.  Inputs of 2^32 bytes or more, a
// `max_distance` beyond the variant's reach, and more than kMaxThreads
// threads throw std::invalid_argument.  The calling thread keeps the match
// finders' tables (three of up to 1 MiB each) for its next call.
std::vector<uint8_t> Compress(std::span<const uint8_t> input, const Options& options = {});

}  // namespace baton::compressor

#include "host/compressor/compressor.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <thread>

#include "host/compressor/bit_writer.h"
#include "host/compressor/block.h"
#include "host/compressor/parse.h"
#include "host/compressor/workers.h"

namespace baton::compressor {
namespace {

struct LevelSettings {
  uint32_t window;
  uint32_t depth;
  uint32_t nice_length;
  uint32_t good_length;     // lazy parse only
  uint32_t passes;          // optimal parser only
  uint32_t split_symbols;   // size of the pieces that block splitting merges
  uint32_t block_charge;    // bits a block must save to stay apart
};

// The fast level searches the 4-bit variant's 16 KiB window deeply and the
// 5-bit variant's wider one briefly: each is about as fast as the other and
// faster than zlib at level 9.
constexpr LevelSettings kFastFourBit = {1u << 14, 64, 64, 32, 0, 8192, 0};
constexpr LevelSettings kFastFiveBit = {1u << 20, 12, 64, 16, 0, 8192, 0};
// The best level's trees cover 2 MiB (16 MiB of links); wider windows
// gained a tenth of a percent on multi-megabyte firmware.  A block costs the
// decoder a header and three tables, about 6 µs on the benchmark machine or
// the time of some 3 KiB of output, so the best level keeps a block apart
// only where that saves more than 1 KiB: on firmware it makes a fifth as
// many blocks, 1.2% larger and decoded about 9% faster.
constexpr LevelSettings kBest = {1u << 21, 64, kMaxMatch, 0, 3, 2048, 8192};

static_assert(kFastFiveBit.window <= kMaxSymbolDistance && kBest.window <= kMaxSymbolDistance);

// Block splitting starts from pieces of this many symbols or more and only
// merges them, which bounds the number of blocks in MaxStreamSize.
constexpr uint32_t kSmallestPiece = 2048;
static_assert(kFastFourBit.split_symbols >= kSmallestPiece && kFastFiveBit.split_symbols >= kSmallestPiece &&
              kBest.split_symbols >= kSmallestPiece);

// Runs `work` for each of 0 to count - 1, shared out among `threads`
// threads in slices of consecutive numbers (a few per thread, so that one
// slow slice delays the end little).
template <typename Work>
void ForEachShared(size_t count, uint32_t threads, const Work& work) {
  if (threads <= 1) {
    for (size_t i = 0; i < count; ++i) work(i);
    return;
  }
  TaskPool pool(threads);
  TaskPool::Group group;
  const size_t slices = std::min<size_t>(count, size_t{threads} * 4);
  for (size_t s = 0; s < slices; ++s) {
    pool.Add(group, false, [&, s](uint32_t) {
      for (size_t i = count * s / slices; i < count * (s + 1) / slices; ++i) work(i);
    });
  }
  pool.Wait(group);
}

// Block sizes for `symbols`: pieces of `piece` symbols merged, the most
// profitable adjacent pair first, while a merge costs fewer than `charge`
// bits and the block stays within kMaxBlockSymbols.
std::vector<size_t> SplitIntoBlocks(const std::vector<Symbol>& symbols, uint32_t piece,
                                    uint32_t charge, uint32_t position_count_bits, uint32_t threads) {
  // One piece has nothing to merge with, and its codes need not be built.
  if (symbols.size() <= piece) {
    return symbols.empty() ? std::vector<size_t>{} : std::vector<size_t>{symbols.size()};
  }
  constexpr int64_t kNoMerge = INT64_MIN;
  struct Piece {
    size_t size;
    Frequencies frequencies;
    uint64_t bits;
    int64_t merge_saving;  // bits saved by merging with the next piece, or kNoMerge
  };
  std::vector<Piece> pieces((symbols.size() + piece - 1) / piece);
  auto cost = [&](size_t k) {
    Piece& p = pieces[k];
    const size_t start = k * piece;
    p.size = std::min<size_t>(piece, symbols.size() - start);
    for (size_t i = start; i < start + p.size; ++i) p.frequencies.Add(symbols[i]);
    p.bits = BlockBits(p.frequencies, position_count_bits);
  };
  auto saving = [&](size_t i) -> int64_t {
    if (i + 1 >= pieces.size() || pieces[i].size + pieces[i + 1].size > kMaxBlockSymbols) {
      return kNoMerge;
    }
    Frequencies merged = pieces[i].frequencies;
    merged.Add(pieces[i + 1].frequencies);
    return static_cast<int64_t>(pieces[i].bits + pieces[i + 1].bits) -
           static_cast<int64_t>(BlockBits(merged, position_count_bits));
  };
  // The pieces' costs and the savings of their first merges are half the
  // work, and do not depend on the order of the merges: the threads share
  // them out.
  ForEachShared(pieces.size(), threads, cost);
  ForEachShared(pieces.size(), threads, [&](size_t i) { pieces[i].merge_saving = saving(i); });
  for (;;) {
    size_t best = 0;
    for (size_t i = 1; i < pieces.size(); ++i) {
      if (pieces[i].merge_saving > pieces[best].merge_saving) best = i;
    }
    if (pieces.empty() || pieces[best].merge_saving == kNoMerge ||
        pieces[best].merge_saving + charge <= 0) {
      break;
    }
    Piece& a = pieces[best];
    a.frequencies.Add(pieces[best + 1].frequencies);
    a.size += pieces[best + 1].size;
    a.bits = static_cast<uint64_t>(static_cast<int64_t>(a.bits + pieces[best + 1].bits) -
                                   a.merge_saving);
    pieces.erase(pieces.begin() + static_cast<ptrdiff_t>(best) + 1);
    a.merge_saving = saving(best);
    if (best > 0) pieces[best - 1].merge_saving = saving(best - 1);
  }
  std::vector<size_t> sizes;
  for (const Piece& p : pieces) sizes.push_back(p.size);
  return sizes;
}

// The bits of the blocks of `sizes` symbols that make up `symbols`.  The
// threads share out the blocks, each written into a writer of its own,
// whose bits then join in order; one thread writes them all into one
// writer, as joining would only copy the bits again.
std::vector<uint8_t> WriteBlocks(const std::vector<Symbol>& symbols, const std::vector<size_t>& sizes,
                                 uint32_t position_count_bits, uint32_t threads) {
  std::vector<size_t> starts(sizes.size() + 1, 0);
  for (size_t k = 0; k < sizes.size(); ++k) starts[k + 1] = starts[k] + sizes[k];
  auto block = [&](size_t k) { return std::span(symbols).subspan(starts[k], sizes[k]); };
  BitWriter out;
  if (threads <= 1) {
    for (size_t k = 0; k < sizes.size(); ++k) WriteBlock(out, block(k), position_count_bits);
    return out.Finish();
  }
  std::vector<BitWriter> written(sizes.size());
  ForEachShared(sizes.size(), threads, [&](size_t k) { WriteBlock(written[k], block(k), position_count_bits); });
  for (const BitWriter& bits : written) out.Append(bits);
  return out.Finish();
}

// Below this size a second thread costs more than it saves.
constexpr size_t kLeastBytesPerThread = 256 * 1024;

uint32_t ThreadsFor(std::span<const uint8_t> input, const Options& options) {
  uint32_t threads = options.threads;
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads);
  return static_cast<uint32_t>(std::clamp<size_t>(input.size() / kLeastBytesPerThread, 1, threads));
}

}  // namespace

uint32_t MaxDistance(Variant variant) {
  // The count field admits position symbols 0 to 2^bits - 2; the last, p,
  // reaches a position value of 2^p - 1, that is 2^p bytes back.
  return variant == Variant::kFourBit ? 1u << 14 : 1u << 30;
}

uint64_t MaxStreamSize(uint64_t length) {
  // Per input byte: a literal costs at most 16 bits (the codes' length
  // limit); a match of 3 bytes or more at most 61 (a 16-bit length symbol, a
  // 16-bit position symbol and 29 extra bits), under 21 bits a byte.  There
  // are at most length / kSmallestPiece + 1 blocks, each with a header below
  // 13,500 bits (1,688 bytes).  3 bytes a byte cover the symbols, one more
  // the headers, and 2,048 the last block's header and the final byte.
  static_assert(kSmallestPiece >= 1688);
  constexpr uint64_t kFixed = 8 + 2048;
  if (length > (UINT64_MAX - kFixed) / 4) return UINT64_MAX;
  return kFixed + 4 * length;
}

std::vector<uint8_t> Compress(std::span<const uint8_t> input, const Options& options) {
  if (input.size() > UINT32_MAX) throw std::invalid_argument("input of 4 GiB or more");
  if (options.variant != Variant::kFourBit && options.variant != Variant::kFiveBit) {
    throw std::invalid_argument("unknown variant");
  }
  const uint32_t reach = MaxDistance(options.variant);
  if (options.max_distance > reach) throw std::invalid_argument("max_distance beyond the variant");
  if (options.threads > kMaxThreads) throw std::invalid_argument("more threads than kMaxThreads");
  const LevelSettings& settings = options.level == Level::kBest           ? kBest
                                  : options.variant == Variant::kFourBit ? kFastFourBit
                                                                         : kFastFiveBit;
  const uint32_t limit = options.max_distance == 0 ? reach : options.max_distance;
  const SearchLimits limits{std::min(limit, settings.window), settings.depth, settings.nice_length,
                            settings.good_length};
  const uint32_t position_count_bits = options.variant == Variant::kFourBit ? 4 : 5;

  const uint32_t threads = ThreadsFor(input, options);
  const std::vector<Symbol> symbols = options.level == Level::kBest
                                          ? OptimalParse(input, limits, settings.passes, position_count_bits, threads)
                                          : LazyParse(input, limits);
  std::vector<size_t> sizes =
      SplitIntoBlocks(symbols, settings.split_symbols, settings.block_charge, position_count_bits, threads);
  // A fifth of the fast level's time on firmware, 1.7% of the best's.
  if (options.level == Level::kBest) MoveBoundaries(symbols, sizes, position_count_bits);
  std::vector<uint8_t> stream = WriteBlocks(symbols, sizes, position_count_bits, threads);
  if (stream.size() > UINT32_MAX - 8) throw std::invalid_argument("stream of 4 GiB or more");
  // The header: compressed and decompressed size, little-endian u32 each,
  // put in front of the bits in place (the writer's spare room takes it).
  uint8_t header[8];
  for (int k = 0; k < 4; ++k) {
    header[k] = static_cast<uint8_t>(stream.size() >> (8 * k));
    header[4 + k] = static_cast<uint8_t>(input.size() >> (8 * k));
  }
  stream.insert(stream.begin(), header, header + 8);
  return stream;
}

}  // namespace baton::compressor

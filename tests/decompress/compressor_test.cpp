// The compressor: every stream it writes decodes with the driver's decoder
// to the exact input, for both variants and levels, on inputs from empty to
// several megabytes; its codes are length-limited and complete; and where
// it keeps to LHA's windows, lhasa (a decoder nobody here wrote) reads its
// streams too.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <stdexcept>
#include <thread>

#include "host/compressor/bit_writer.h"
#include "host/compressor/block.h"
#include "host/compressor/compressor.h"
#include "host/compressor/huffman.h"
#include "host/compressor/match_finder.h"
#include "tests/decompress/stream_builder.h"
#include "tests/decompress/test_data.h"

namespace baton::test {
namespace {

using compressor::Level;
using compressor::Variant;

uint8_t VariantNumber(Variant v) { return v == Variant::kFourBit ? 1 : 2; }

struct Input {
  const char* name;
  std::function<Bytes()> make;
};

const Input kInputs[] = {
    {"Empty", [] { return Bytes(); }},
    {"OneByte", [] { return Bytes{0x5C}; }},
    {"TwoBytes", [] { return Bytes{0, 0}; }},
    {"ShortText", [] { return Text("abracadabra, abracadabra"); }},
    {"Incompressible", [] { return RandomBytes(300000); }},
    {"AllZeros", [] { return Bytes(1 << 20, 0); }},
    {"ShortPeriod", [] {
       Bytes b;
       for (int i = 0; i < 200000; ++i) b.push_back(static_cast<uint8_t>("\x01\x02\x03\x04\x05\x06\x07"[i % 7]));
       return b;
     }},
    {"Text", [] { return TextLike(400000); }},
    {"Firmware", [] { return FirmwareLike(600000); }},
    // Bytes of Fibonacci-like frequencies: Huffman codes longer than 16 bits
    // unless limited.
    {"SkewedBytes", [] {
       Bytes b;
       uint64_t a = 1, c = 1;
       for (int s = 0; s < 25; ++s) {
         b.insert(b.end(), a, static_cast<uint8_t>(s * 37));
         const uint64_t n = a + c;
         a = c;
         c = n;
       }
       std::shuffle(b.begin(), b.end(), std::mt19937(5));
       return b;
     }},
    // Text and random pieces in turn, the text repeating from far back:
    // many blocks, many of them ending right after a far match.
    {"ManyBlocks", [] {
       const Bytes text = TextLike(300000, 9);
       Bytes b;
       for (uint32_t i = 0; b.size() < 1500000; ++i) {
         const size_t at = (i * 7919u) % (text.size() - 3000);
         b.insert(b.end(), text.begin() + static_cast<ptrdiff_t>(at), text.begin() + static_cast<ptrdiff_t>(at) + 3000);
         const Bytes noise = RandomBytes(1000 + i % 2000, i);
         b.insert(b.end(), noise.begin(), noise.end());
       }
       return b;
     }},
    // Runs of one byte of every length from 1 to 700 between random bytes,
    // the last run ending the input: runs shorter and longer than a match.
    {"RunsOfOneByte", [] {
       Bytes b;
       const Bytes noise = RandomBytes(700 * 3, 13);
       for (uint32_t length = 1; length <= 700; ++length) {
         b.insert(b.end(), noise.begin() + 3 * (length - 1), noise.begin() + 3 * length);
         b.insert(b.end(), length, static_cast<uint8_t>(length % 3 == 0 ? 0x00 : length % 3 == 1 ? 0xFF : length));
       }
       return b;
     }},
    {"Multimegabyte", [] {
       Bytes b = FirmwareLike(2 << 20, 7);
       const Bytes t = TextLike(1 << 20, 7);
       b.insert(b.end(), t.begin(), t.end());
       const Bytes r = RandomBytes(200000, 7);
       b.insert(b.end(), r.begin(), r.end());
       return b;
     }},
};

void PrintTo(const Input& input, std::ostream* os) { *os << input.name; }

struct Setting {
  Variant variant;
  Level level;
  const char* name;
};

class RoundTrip : public testing::TestWithParam<Input> {};

// Every setting decodes back, and the stream is the same byte for byte
// whatever the number of threads (inputs of several megabytes give every
// one of 8 threads work of its own).
TEST_P(RoundTrip, DecodesToTheInputWhateverTheThreads) {
  const Bytes input = GetParam().make();
  for (const Setting& s : {Setting{Variant::kFourBit, Level::kFast, "4-bit fast"},
                           Setting{Variant::kFourBit, Level::kBest, "4-bit best"},
                           Setting{Variant::kFiveBit, Level::kFast, "5-bit fast"},
                           Setting{Variant::kFiveBit, Level::kBest, "5-bit best"}}) {
    const Bytes stream = compressor::Compress(input, {s.variant, s.level, 0, 1});
    const DecodeResult r = Decode(stream, VariantNumber(s.variant));
    ASSERT_EQ(r.status, EFI_SUCCESS) << s.name;
    ASSERT_TRUE(r.output == input) << s.name;
    // Incompressible input grows by little: block headers only.
    EXPECT_LE(stream.size(), input.size() + input.size() / 100 + 64) << s.name;
    for (uint32_t threads : {2u, 8u}) {
      EXPECT_TRUE(compressor::Compress(input, {s.variant, s.level, 0, threads}) == stream)
          << s.name << ", " << threads << " threads";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Corpus, RoundTrip, testing::ValuesIn(kInputs),
                         [](const testing::TestParamInfo<Input>& info) { return info.param.name; });

TEST(Compressor, MatchesReachNoFurtherThanAsked) {
  // A block that repeats after 20,000 bytes: found with a window of 32 KiB,
  // not with one of 8 KiB or of 19,999 bytes, which then decode the same.
  // (At the fast level the two short windows take its two finders: hash
  // chains up to 16 KiB, hash rows beyond.)
  Bytes input = RandomBytes(20000, 3);
  input.insert(input.end(), input.begin(), input.end());
  for (Level level : {Level::kFast, Level::kBest}) {
    for (uint32_t window : {8192u, 19999u}) {
      const Bytes near = compressor::Compress(input, {Variant::kFiveBit, level, window});
      EXPECT_GT(near.size(), 39000u) << window;
      EXPECT_EQ(Decode(near, 2).output, input) << window;
    }
    const Bytes far = compressor::Compress(input, {Variant::kFiveBit, level, 32768});
    EXPECT_LT(far.size(), 22000u);
    EXPECT_EQ(Decode(far, 2).output, input);
  }
  EXPECT_THROW(compressor::Compress(input, {Variant::kFourBit, Level::kFast, (1 << 14) + 1}),
               std::invalid_argument);
  EXPECT_THROW(compressor::Compress(input, {Variant::kFiveBit, Level::kBest, 0, compressor::kMaxThreads + 1}),
               std::invalid_argument);
}

// The best level searches its input in pieces of a few hundred KiB, over
// narrow windows each with trees of its own: matches still reach back
// across every boundary between pieces.  A block of 6,000 random bytes
// repeated over a MiB costs its literals once, then under 2 bytes for each
// longest match; a piece whose first window found nothing would cost the
// literals again.
TEST(Compressor, BestMatchesReachAcrossItsPieces) {
  const Bytes block = RandomBytes(6000, 8);
  Bytes input;
  while (input.size() < (1100u << 10)) input.insert(input.end(), block.begin(), block.end());
  for (const auto& [variant, window] : {std::pair{Variant::kFourBit, 0u}, std::pair{Variant::kFourBit, 8192u},
                                        std::pair{Variant::kFiveBit, 0u}, std::pair{Variant::kFiveBit, 8192u}}) {
    const int number = VariantNumber(variant);
    const Bytes stream = compressor::Compress(input, {variant, Level::kBest, window, 1});
    EXPECT_LT(stream.size(), block.size() + 2 * input.size() / 256) << number << "-bit, window " << window;
    EXPECT_EQ(Decode(stream, VariantNumber(variant)).output, input) << number << "-bit, window " << window;
    EXPECT_TRUE(compressor::Compress(input, {variant, Level::kBest, window, 8}) == stream)
        << number << "-bit, window " << window;
  }
}

// A thread keeps its match finders' tables from one compression for the
// next: the stream must not depend on what the thread compressed before.
TEST(Compressor, StreamIsTheSameAfterOtherInputs) {
  const Bytes input = TextLike(20000, 3);
  const Bytes other = TextLike(60000, 4);
  for (Level level : {Level::kFast, Level::kBest}) {
    for (Variant variant : {Variant::kFourBit, Variant::kFiveBit}) {
      Bytes first;
      std::thread([&] { first = compressor::Compress(input, {variant, level}); }).join();
      compressor::Compress(other, {variant, level});
      EXPECT_TRUE(compressor::Compress(input, {variant, level}) == first)
          << "variant " << int{VariantNumber(variant)} << (level == Level::kBest ? ", best" : ", fast");
    }
  }
}

// Blocks are written into writers of their own and joined: the joined
// bits are those one writer gets, whatever number of bits (0 to 31) each
// writer has pending where they meet, and whatever each holds.
TEST(BitWriter, AppendedBitsFollowThoseBefore) {
  std::mt19937 random(17);
  std::vector<std::pair<uint32_t, uint32_t>> puts;  // value, count
  for (int i = 0; i < 3000; ++i) {
    const uint32_t count = random() % 33;
    puts.emplace_back(static_cast<uint32_t>(random()), count);
  }
  compressor::BitWriter whole;
  for (const auto& [value, count] : puts) whole.Put(value, count);
  const Bytes expected = whole.Finish();
  // Cuts into three parts, at each cut's own bit offset.
  for (size_t cut = 0; cut < 70; ++cut) {
    compressor::BitWriter parts[3];
    size_t put = 0;
    for (int p = 0; p < 3; ++p) {
      const size_t end = p == 2 ? puts.size() : put + cut * (p + 1);
      for (; put < end; ++put) parts[p].Put(puts[put].first, puts[put].second);
    }
    compressor::BitWriter joined;
    for (const compressor::BitWriter& part : parts) joined.Append(part);
    ASSERT_TRUE(joined.Finish() == expected) << "cut " << cut;
  }
}

// A thread keeps its match tables between compressions, and a finder done
// with a small input puts kNone back only at its positions' hashes: the
// tables that next take that memory must still start empty, whatever was
// compressed before at whatever size.
TEST(Compressor, MatchTablesStartEmptyAfterEarlierInputs) {
  using compressor::PositionTable;
  for (Level level : {Level::kFast, Level::kBest}) {
    for (Variant variant : {Variant::kFourBit, Variant::kFiveBit}) {
      for (size_t size : {10, 700, 3000, 20000}) {
        std::thread([&] {
          compressor::Compress(TextLike(size, 5), {variant, level});
          compressor::Compress(TextLike(size / 3, 6), {variant, level});
          // As many tables at once as the thread keeps, the largest first.
          const size_t sizes[] = {size_t{1} << 17, size_t{1} << 16, 4096};
          PositionTable a(sizes[0]), b(sizes[1]), c(sizes[2]);
          PositionTable* tables[] = {&a, &b, &c};
          for (size_t t = 0; t < 3; ++t) {
            size_t set = 0;
            for (size_t i = 0; i < sizes[t]; ++i) set += (*tables[t])[i] != PositionTable::kNone;
            EXPECT_EQ(set, 0u) << "table of " << sizes[t] << " after inputs of " << size << " bytes, variant "
                               << int{VariantNumber(variant)} << (level == Level::kBest ? ", best" : ", fast");
          }
        }).join();
      }
    }
  }
}

TEST(Huffman, LengthsAreLimitedAndComplete) {
  std::vector<uint32_t> frequencies(40);
  uint32_t a = 1, b = 1;
  for (auto& f : frequencies) {
    f = a;
    const uint32_t n = a + b;
    a = b;
    b = n > 100000000 ? b : n;
  }
  for (uint32_t limit : {16u, 12u, 7u}) {
    std::vector<uint8_t> lengths(frequencies.size());
    compressor::BuildCodeLengths(frequencies, lengths, limit);
    uint64_t kraft = 0;
    for (uint8_t l : lengths) {
      ASSERT_GE(l, 1);
      ASSERT_LE(l, limit);
      kraft += uint64_t{1} << (limit - l);
    }
    EXPECT_EQ(kraft, uint64_t{1} << limit) << "limit " << limit;
  }
}

// Two runs of literals over disjoint alphabets, `first` then `second`
// symbols long: the blocks cost least with their boundary where the
// alphabet changes.
std::vector<compressor::Symbol> TwoAlphabets(size_t first, size_t second) {
  std::vector<compressor::Symbol> symbols;
  for (size_t i = 0; i < first; ++i) symbols.push_back(compressor::Literal(static_cast<uint8_t>(i % 16)));
  for (size_t i = 0; i < second; ++i) symbols.push_back(compressor::Literal(static_cast<uint8_t>(200 + i % 16)));
  return symbols;
}

TEST(BlockSplitting, BoundariesMoveToWhereTheContentChanges) {
  constexpr size_t kMax = compressor::kMaxBlockSymbols;
  struct Case {
    const char* name;
    size_t first, second;            // the runs of the two alphabets
    std::vector<size_t> sizes;       // the blocks given
    std::vector<size_t> expected;    // the blocks after the moves
  };
  const Case cases[] = {
      {"boundary late", 4096, 4096, {5120, 3072}, {4096, 4096}},
      {"boundary early", 4096, 4096, {3328, 4864}, {4096, 4096}},
      {"boundary in place", 4096, 4096, {4096, 4096}, {4096, 4096}},
      {"change beyond the reach", 8192, 4096, {8192 - 3000, 4096 + 3000}, {8192 - 3000 + 2048, 4096 + 3000 - 2048}},
      {"a third block after", 4096, 8192, {4096 + 512, 4096 - 512, 4096}, {4096, 4096, 4096}},
      {"full block cannot grow", 4096 - 512, kMax - 100 + 512, {4096, kMax - 100}, {4096, kMax - 100}},
  };
  for (const Case& c : cases) {
    const std::vector<compressor::Symbol> symbols = TwoAlphabets(c.first, c.second);
    for (uint32_t bits : {4u, 5u}) {
      std::vector<size_t> sizes = c.sizes;
      compressor::MoveBoundaries(symbols, sizes, bits);
      EXPECT_EQ(sizes, c.expected) << c.name << ", " << bits << "-bit";
    }
  }
}

// lhasa reads our streams when they keep to its methods' windows: 8 KiB for
// -lh5- (4-bit variant), 32 KiB for -lh6- and 64 KiB for -lh7- (5-bit).
TEST(Lhasa, ReadsTheCompressorsStreams) {
  if (!HaveTool("lhasa")) GTEST_SKIP() << "lhasa is not installed (scripts/install-deps installs it)";
  const std::string dir = TempDir();
  ASSERT_FALSE(dir.empty());
  Bytes input = FirmwareLike(300000, 11);
  const Bytes text = TextLike(200000, 11);
  input.insert(input.end(), text.begin(), text.end());
  struct Method {
    const char* name;
    Variant variant;
    uint32_t window;
  };
  for (const Method& m : {Method{"-lh5-", Variant::kFourBit, 8192}, Method{"-lh6-", Variant::kFiveBit, 32768},
                          Method{"-lh7-", Variant::kFiveBit, 65536}}) {
    for (Level level : {Level::kFast, Level::kBest}) {
      const Bytes stream = compressor::Compress(input, {m.variant, level, m.window});
      const std::string archive = dir + "/our.lzh";
      const std::string out = dir + "/out";
      WriteFile(archive, LzhArchive(m.name, stream, input));
      ASSERT_TRUE(RunShell("lhasa pq '" + archive + "' > '" + out + "' 2>/dev/null")) << m.name;
      EXPECT_TRUE(ReadFile(out) == input) << m.name << " level " << int(level);
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace baton::test

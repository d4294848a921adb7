// The decoder: argument tests, the bit reader, table construction, block
// decoding and its ends, and every input that must be refused or bounded.
// Buffers handed to the decoder are exactly sized (stream_builder.h), so an
// access outside them fails under AddressSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>

#include "decompress/decoder.h"
#include "host/compressor/huffman.h"
#include "tests/decompress/stream_builder.h"

namespace baton::test {
namespace {

constexpr uint8_t k4 = kFourBitVariant;
constexpr uint8_t k5 = kFiveBitVariant;

Bytes Header(uint32_t compressed_size, uint32_t decompressed_size) {
  Bytes h(8);
  for (int b = 0; b < 4; ++b) {
    h[b] = static_cast<uint8_t>(compressed_size >> (8 * b));
    h[4 + b] = static_cast<uint8_t>(decompressed_size >> (8 * b));
  }
  return h;
}

// A block whose three codes are all in the single-symbol form.
StreamBuilder& SingleBlock(StreamBuilder& s, uint32_t size, uint32_t litlen, uint32_t position,
                           uint32_t position_bits) {
  return s.Bits(size, 16).Single(0, 5).Single(litlen, 9).Single(position, position_bits);
}

// ---------------------------------------------------------------- interface

TEST(GetInfo, ShortSourceStoresOnlyTheScratchSize) {
  const Bytes source = Header(3, 77);
  uint32_t destination = 0x1234;
  uint32_t scratch = 0;
  EXPECT_EQ(GetInfo(nullptr, source.data(), 7, &destination, &scratch), EFI_INVALID_PARAMETER);
  EXPECT_EQ(scratch, 13376u);
  EXPECT_EQ(destination, 0x1234u);
}

TEST(GetInfo, ReadsOnlyTheHeader) {
  const Bytes source = Header(0xFFFFFFF0, 77);  // promises far more than 8 bytes
  uint32_t destination = 0;
  uint32_t scratch = 0;
  EXPECT_EQ(GetInfo(nullptr, source.data(), 8, &destination, &scratch), EFI_SUCCESS);
  EXPECT_EQ(destination, 77u);
  EXPECT_EQ(scratch, 13376u);
}

// One case of the argument tests: the stream's header, the sizes given, and
// the status; a refused call must leave both buffers as they were.
struct ArgumentCase {
  const char* name;
  uint32_t compressed_size;
  uint32_t decompressed_size;
  uint32_t source_size;  // of a source holding the header and zero bytes
  uint32_t destination_size;
  uint32_t scratch_size;
  EFI_STATUS status;
};

void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.name; }

class DecompressArguments : public testing::TestWithParam<ArgumentCase> {};

TEST_P(DecompressArguments, TestsInOrder) {
  const ArgumentCase& c = GetParam();
  Bytes source = Header(c.compressed_size, c.decompressed_size);
  source.resize(std::max<size_t>(c.source_size, 8), 0);
  Bytes destination(c.destination_size + 1, 0xA5);
  Bytes scratch(std::max<uint32_t>(c.scratch_size, 13376) + 1, 0x5A);
  for (auto* service : {DecompressFourBit, DecompressFiveBit}) {
    EXPECT_EQ(service(nullptr, source.data(), c.source_size, destination.data(), c.destination_size,
                      scratch.data(), c.scratch_size),
              c.status);
    if (c.status != EFI_SUCCESS || c.decompressed_size == 0) {
      EXPECT_EQ(destination, Bytes(destination.size(), 0xA5)) << "destination touched";
      EXPECT_EQ(scratch, Bytes(scratch.size(), 0x5A)) << "scratch touched";
    } else {
      EXPECT_EQ(Bytes(destination.begin(), destination.end() - 1), Bytes(c.destination_size, 0));
      EXPECT_EQ(destination.back(), 0xA5);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecompressArguments,
    testing::Values(
        // The scratch and source tests come before the zero-size success.
        ArgumentCase{"ScratchOneShort", 0, 0, 8, 0, 13375, EFI_INVALID_PARAMETER},
        ArgumentCase{"SourceOneShort", 0, 0, 7, 0, 13376, EFI_INVALID_PARAMETER},
        // A zero-size stream succeeds whatever the other sizes say.
        ArgumentCase{"ZeroSizeIgnoresTheRest", 0xFFFFFFF8, 0, 8, 99, 13376, EFI_SUCCESS},
        ArgumentCase{"SourceMissesOneByte", 5, 4, 12, 4, 13376, EFI_INVALID_PARAMETER},
        ArgumentCase{"SourceJustLongEnough", 5, 4, 13, 4, 13376, EFI_SUCCESS},
        ArgumentCase{"SourceLongerThanNeeded", 5, 4, 20, 4, 13376, EFI_SUCCESS},
        // 0xFFFFFFF8 + 8 wraps to 0 in 32 bits; the test must not.
        ArgumentCase{"CompressedSizeNearTheTop", 0xFFFFFFF8, 4, 64, 4, 13376, EFI_INVALID_PARAMETER},
        ArgumentCase{"DestinationOneLarger", 0, 4, 8, 5, 13376, EFI_INVALID_PARAMETER},
        ArgumentCase{"DestinationOneSmaller", 0, 4, 8, 3, 13376, EFI_INVALID_PARAMETER},
        ArgumentCase{"LargeScratchIsFine", 0, 4, 8, 4, 20000, EFI_SUCCESS}),
    [](const testing::TestParamInfo<ArgumentCase>& info) { return info.param.name; });

TEST(DecompressStream, UnknownVariantZeroesOnlyTheScratchSize) {
  const Bytes source = Header(0, 4);
  Bytes destination(4, 0xA5);
  Bytes scratch(13376 + 16, 0x5A);
  EXPECT_EQ(DecompressStream(source.data(), 8, destination.data(), 4, scratch.data(), 13376 + 16, 3),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bytes(scratch.begin(), scratch.begin() + 13376), Bytes(13376, 0));
  EXPECT_EQ(Bytes(scratch.begin() + 13376, scratch.end()), Bytes(16, 0x5A));
  EXPECT_EQ(destination, Bytes(4, 0xA5));
}

TEST(DecompressStream, WorksAtEveryScratchAlignment) {
  StreamBuilder s;
  SingleBlock(s, 3, 'q', 0, 5);
  const Bytes stream = s.Build(3);
  for (size_t offset = 0; offset < 8; ++offset) {
    // Exactly 13,376 bytes after the offset: the record must fit wherever it starts.
    Bytes scratch(offset + 13376);
    Bytes out(3);
    EXPECT_EQ(DecompressFiveBit(nullptr, stream.data(), static_cast<uint32_t>(stream.size()), out.data(),
                                3, scratch.data() + offset, 13376),
              EFI_SUCCESS);
    EXPECT_EQ(out, Text("qqq")) << "offset " << offset;
  }
}

// An all-zero bit stream: block size 0 (65,536 symbols), every code in its
// single-symbol form with symbol 0, every symbol the literal 0; past 65,536
// symbols another such header is read.
TEST(Decompress, AllZeroStreamDecodesToZeros) {
  for (uint32_t compressed : {0u, 3u, 40u}) {
    Bytes stream = Header(compressed, 200000);
    stream.resize(8 + compressed, 0);
    for (uint8_t variant : {k4, k5}) {
      const DecodeResult r = Decode(stream, variant);
      EXPECT_EQ(r.status, EFI_SUCCESS);
      EXPECT_EQ(r.output, Bytes(200000, 0));
    }
  }
}

// ---------------------------------------------------------------- bit reader

TEST(BitReader, ReadsMostSignificantBitFirstThenZeros) {
  const uint8_t bytes[] = {0xB4, 0x0F, 0xFF};  // 1011 0100 0000 1111 1111 1111
  BitReader r = BitReader::Over(bytes, 3);
  SkipBits(r, 32);
  EXPECT_EQ(r.Peek(32), 0xB40FFF00u) << "priming fills missing low bytes with zeros";
  EXPECT_EQ(TakeBits(r, 3), 0b101u);
  EXPECT_EQ(TakeBits(r, 9), 0b101000000u);
  EXPECT_EQ(TakeBits(r, 12), 0xFFFu);
  EXPECT_EQ(r.next, bytes + 3);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(TakeBits(r, 29), 0u);
  EXPECT_EQ(r.next, bytes + 3) << "nothing is read past the compressed bytes";
}

TEST(BitReader, LongStreamsRefillInWords) {
  Bytes bytes(64);
  std::iota(bytes.begin(), bytes.end(), 0);
  BitReader r = BitReader::Over(bytes.data(), 64);
  SkipBits(r, 32);
  for (uint32_t i = 0; i < 64; ++i) {
    EXPECT_EQ(TakeBits(r, 5), uint32_t{i} >> 3) << i;
    EXPECT_EQ(TakeBits(r, 3), i & 7) << i;
  }
  EXPECT_EQ(TakeBits(r, 16), 0u);
}

// ---------------------------------------------------------------- tables

class TableTest : public testing::Test {
 protected:
  void SetUp() override { std::memset(&scratch_, 0, sizeof(scratch_)); }
  Verdict Build(const std::vector<uint8_t>& lengths, TableKind kind = TableKind::kAux) {
    return BuildDecodeTable(scratch_, static_cast<uint16_t>(lengths.size()), lengths.data(), kind,
                            kind == TableKind::kAux ? scratch_.aux_table : scratch_.litlen_table);
  }
  // Decodes one symbol of the literal/length code from `code`, `length`
  // bits long, followed by the marker bits 1011; the marker must be next.
  uint16_t DecodeCode(uint32_t code, uint32_t length) {
    const uint64_t aligned = (uint64_t{code} << 4 | 0b1011) << (60 - length);
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(aligned >> (56 - 8 * i));
    BitReader r = BitReader::Over(bytes, 8);
    SkipBits(r, 32);
    const uint16_t s = DecodeSymbol(scratch_, r, scratch_.litlen_table, TableKind::kLitlen,
                                    kLitlenSymbols, scratch_.litlen_lengths);
    EXPECT_EQ(r.Peek(4), 0b1011u) << "code of " << length << " bits not consumed exactly";
    return s;
  }
  DecompressScratch scratch_;
};

TEST_F(TableTest, CanonicalCodeFillsTheTable) {
  ASSERT_EQ(Build({2, 1, 3, 3}), Verdict::kAccepted);
  for (uint32_t i = 0; i < 256; ++i) {
    const uint16_t want = i < 128 ? 1 : i < 192 ? 0 : i < 224 ? 2 : 3;
    EXPECT_EQ(EntryValue(TableKind::kAux, scratch_.aux_table[i]), want) << i;
  }
}

TEST_F(TableTest, CompleteShortCodeCreatesNoNode) {
  std::memset(scratch_.zero_child, 0x11, sizeof(scratch_.zero_child));
  std::vector<uint8_t> lengths(19, 0);
  for (int s = 0; s < 16; ++s) lengths[s] = 4;
  ASSERT_EQ(Build(lengths), Verdict::kAccepted);
  for (uint32_t i = 0; i < 256; ++i) EXPECT_EQ(EntryValue(TableKind::kAux, scratch_.aux_table[i]), i >> 4);
  for (uint16_t v : scratch_.zero_child) ASSERT_EQ(v, 0x1111);
}

struct RefusedSet {
  const char* name;
  std::vector<uint8_t> lengths;
};

void PrintTo(const RefusedSet& c, std::ostream* os) { *os << c.name; }

class RefusedSets : public TableTest, public testing::WithParamInterface<RefusedSet> {};

// A refused set changes neither the table nor the tree.  The wrapping sums
// would, if accepted, number nodes and fill entries past the arrays.
TEST_P(RefusedSets, LeaveTableAndTreeAlone) {
  std::memset(&scratch_, 0x77, sizeof(scratch_));
  const DecompressScratch before = scratch_;
  std::vector<uint8_t> lengths = GetParam().lengths;
  lengths.resize(31, 0);
  EXPECT_EQ(Build(lengths), Verdict::kRefused);
  EXPECT_EQ(std::memcmp(&before, &scratch_, sizeof(scratch_)), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedSets,
    testing::Values(RefusedSet{"OneLengthOne", {1}},                // sum 32,768
                    RefusedSet{"ThreeLengthOne", {1, 1, 1}},        // 98,304 ≡ 32,768
                    RefusedSet{"FourLengthOne", {1, 1, 1, 1}},      // 131,072 ≡ 0
                    RefusedSet{"Incomplete", {2, 2, 2}},
                    RefusedSet{"LengthSeventeen", {1, 2, 17, 17}},  // beyond the per-length arrays
                    RefusedSet{"WrapsWithLongCodes",                // 131,072, long codes included
                               {1, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 16}}),
    [](const testing::TestParamInfo<RefusedSet>& info) { return info.param.name; });

// The first header's sets find the record zeroed: an all-zero set there
// keeps entries that stand for symbol 0.
TEST_F(TableTest, AllZeroSetOnTheZeroedRecordGivesSymbolZero) {
  ASSERT_EQ(Build(std::vector<uint8_t>(19, 0)), Verdict::kAccepted);
  for (uint32_t i = 0; i < 256; ++i) {
    ASSERT_EQ(EntryValue(TableKind::kAux, scratch_.aux_table[i]), 0) << i;
    ASSERT_EQ(EntryLength(TableKind::kAux, scratch_.aux_table[i]), 0) << i;
  }
}

TEST_F(TableTest, AllZeroSetKeepsTheTableButConsumesNothing) {
  ASSERT_EQ(Build({2, 1, 3, 3}), Verdict::kAccepted);
  std::vector<uint8_t> zeros(19, 0);
  ASSERT_EQ(Build(zeros), Verdict::kAccepted);
  for (uint32_t i = 0; i < 256; ++i) {
    EXPECT_EQ(EntryValue(TableKind::kAux, scratch_.aux_table[i]), i < 128 ? 1 : i < 192 ? 0 : i < 224 ? 2 : 3);
    EXPECT_EQ(EntryLength(TableKind::kAux, scratch_.aux_table[i]), 0);
  }
}

// Lengths 1, 2, ..., 16, 16: codes of 13 to 16 bits go through nodes 510,
// 511, ... on the path of all ones.
TEST_F(TableTest, LongCodesWalkTheTree) {
  std::vector<uint8_t> lengths(kLitlenSymbols, 0);
  for (uint8_t l = 1; l <= 16; ++l) lengths[l - 1] = l;
  lengths[16] = 16;
  std::memcpy(scratch_.litlen_lengths, lengths.data(), kLitlenSymbols);
  ASSERT_EQ(Build(lengths, TableKind::kLitlen), Verdict::kAccepted);
  EXPECT_EQ(EntryValue(TableKind::kLitlen, scratch_.litlen_table[4095]), 510);
  EXPECT_EQ(scratch_.one_child[510], 511);
  EXPECT_EQ(scratch_.one_child[512], 513);
  // Symbol s < 16 has the code of s ones and a zero; symbol 16 is all ones.
  for (uint32_t s = 0; s <= 16; ++s) {
    const uint32_t length = s < 16 ? s + 1 : 16;
    const uint32_t code = s < 16 ? ((1u << s) - 1) << 1 : 0xFFFF;
    EXPECT_EQ(DecodeCode(code, length), s);
  }
}

// ---------------------------------------------------------------- blocks

TEST(Blocks, SingleSymbolLiteralCostsNoBits) {
  StreamBuilder s;
  SingleBlock(s, 10, 65, 0, 5);
  const Bytes stream = s.Build(10);
  EXPECT_EQ(Decode(stream, k5).output, Repeat(65, 10));
  // A second block starts right after the first block's header.
  StreamBuilder two;
  SingleBlock(two, 10, 65, 0, 5);
  SingleBlock(two, 2, 66, 0, 5);
  const DecodeResult r = Decode(two.Build(12), k5);
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.output, Text("AAAAAAAAAABB"));
}

TEST(Blocks, BlockSizeZeroMeans65536Symbols) {
  StreamBuilder s;
  SingleBlock(s, 0, 'a', 0, 5);
  SingleBlock(s, 2, 'b', 0, 5);
  Bytes want(65536, 'a');
  want.push_back('b');
  want.push_back('b');
  const DecodeResult r = Decode(s.Build(65538), k5);
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_TRUE(r.output == want);
}


// One literal 'x' and a match of length 5 (symbol 258), each with a 1-bit
// code, and a single-symbol position code: the match's position against the
// bytes before it and the room after it.  A refused call must leave the
// bytes after the literal as the caller's fill.
struct MatchCase {
  const char* name;
  uint32_t block_size;
  uint32_t position_symbol;
  uint32_t decompressed;
  uint32_t symbol_bits;  // the symbols' 1-bit codes: 0 'x', 1 the match
  uint32_t symbol_count;
  bool refused_header_after;  // an over-full code-length code follows
  EFI_STATUS status;
  Bytes want;
};

void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.name; }

class LiteralThenMatch : public testing::TestWithParam<MatchCase> {};

constexpr uint8_t kFill = 0xEE;

TEST_P(LiteralThenMatch, DecodesOrRefuses) {
  const MatchCase& c = GetParam();
  StreamBuilder s;
  s.Bits(c.block_size, 16).FixedCodeLengthCode().CodedLitlenLengths({{'x', 1}, {258, 1}});
  s.Single(c.position_symbol, 5).Bits(c.symbol_bits, c.symbol_count);
  if (c.refused_header_after) s.Bits(1, 16).AuxLengths({1, 1, 1}, 5, 0);
  const DecodeResult r = Decode(s.Build(c.decompressed), k5, -1, kFill);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.output, c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LiteralThenMatch,
    testing::Values(
        // Position symbol 0 copies from 1 byte back: the match repeats its
        // own output.
        MatchCase{"OverlappingMatchRepeatsItsOwnOutput", 2, 0, 6, 0b01, 2, false, EFI_SUCCESS,
                  Text("xxxxxx")},
        // A match longer than the room left stops at the end; success.
        MatchCase{"MatchStopsAtTheEndOfTheOutput", 2, 0, 4, 0b01, 2, false, EFI_SUCCESS,
                  Text("xxxx")},
        // 'x' fills the output; the match after it stores nothing, even
        // though its source (position symbol 5) lies before the output.
        MatchCase{"MatchOnAFullOutputEndsWithSuccess", 2, 5, 1, 0b01, 2, false, EFI_SUCCESS,
                  Text("x")},
        // After a match fills the output the decode ends at once: the header
        // that follows is not read, so its refused set does not matter.
        MatchCase{"HeaderAfterTheFillingMatchIsNotRead", 2, 0, 6, 0b01, 2, true, EFI_SUCCESS,
                  Text("xxxxxx")},
        // A match whose source lies before the output is refused; unbounded,
        // the copy would read before the destination.  First with no byte
        // before it at all, then one byte short (position symbol 1: 2 back).
        MatchCase{"MatchWithNothingBeforeIsRefused", 1, 0, 6, 0b1, 1, false,
                  EFI_INVALID_PARAMETER, Bytes(6, kFill)},
        MatchCase{"MatchOneByteBeforeTheOutputIsRefused", 2, 1, 6, 0b01, 2, false,
                  EFI_INVALID_PARAMETER, Bytes{'x', kFill, kFill, kFill, kFill, kFill}}),
    [](const testing::TestParamInfo<MatchCase>& info) { return info.param.name; });

// A position code in the single-symbol form costs no bits, but the extra
// bits of its symbol still follow every match: with symbol 2, a 0 bit gives
// d = 2 and a 1 bit d = 3.  A hundred matches make an output long enough
// for the fast loop to decode many of them and the careful path the last
// ones; the extra bits do not repeat the match's code, so that a bit left
// unread puts the symbols after it out of step.
TEST(Blocks, SingleSymbolPositionStillTakesItsExtraBits) {
  constexpr int kMatches = 100;
  for (uint8_t variant : {k4, k5}) {
    StreamBuilder s;
    s.Bits(3 + kMatches, 16).FixedCodeLengthCode();
    s.CodedLitlenLengths({{'a', 2}, {'b', 2}, {'c', 2}, {258, 2}});  // codes 00 01 10 11
    s.Single(2, variant == k4 ? 4 : 5);
    s.Bits(0b000110, 6);  // 'a' 'b' 'c'
    Bytes want = Text("abc");
    for (int m = 0; m < kMatches; ++m) {
      const uint32_t d = m % 3 == 1 ? 3 : 2;
      s.Bits(0b11, 2).Bits(d - 2, 1);  // a match of 5
      for (int i = 0; i < 5; ++i) want.push_back(want[want.size() - d - 1]);
    }
    const DecodeResult r = Decode(s.Build(static_cast<uint32_t>(want.size())), variant);
    EXPECT_EQ(r.status, EFI_SUCCESS) << "variant " << int{variant};
    EXPECT_TRUE(r.output == want) << "variant " << int{variant};
  }
}



// After a literal fills the output in the last symbol of a block, the next
// block header is still read; a refused set in it fails the call although
// the output is complete.
TEST(Blocks, HeaderAfterTheFillingLiteralIsStillChecked) {
  StreamBuilder s;
  SingleBlock(s, 2, 'k', 0, 5);
  StreamBuilder refused = s;
  refused.Bits(1, 16).AuxLengths({1, 1, 1}, 5, 0);  // over-full code-length code
  DecodeResult r = Decode(refused.Build(2), k5);
  EXPECT_EQ(r.status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(r.output, Text("kk"));
  // The same with an acceptable header: success.
  SingleBlock(s, 1, 'z', 0, 5);
  r = Decode(s.Build(2), k5);
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.output, Text("kk"));
}


// A refused set later in the stream leaves the bytes decoded before it and
// does not touch the rest of the destination.
TEST(Blocks, RefusalKeepsWhatWasDecoded) {
  StreamBuilder s;
  SingleBlock(s, 3, 'a', 0, 5);
  s.Bits(5, 16).FixedCodeLengthCode().CodedLitlenLengths({{'b', 1}});  // incomplete
  const DecodeResult r = Decode(s.Build(8), k5, -1, 0xEE);
  EXPECT_EQ(r.status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(r.output, (Bytes{'a', 'a', 'a', 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
}

// The zero run is read right after the third code-length length, also when
// the count is exactly 3; a count of 2 has none.
TEST(Blocks, ZeroRunFollowsTheThirdCodeLength) {
  // Count 3 (code-length symbols 0 and 2 of length 1), then a run of 0: were
  // the run not read, the literal/length fields would start two bits early.
  StreamBuilder with_run;
  with_run.Bits(4, 16).AuxLengths({1, 0, 1}, 5, 0).Single('r', 9).Single(0, 5);
  EXPECT_EQ(Decode(with_run.Build(4), k5).output, Text("rrrr"));
  // Count 2: no run.
  StreamBuilder count_two;
  count_two.Bits(4, 16).AuxLengths({1, 1}, 5).Single('s', 9).Single(0, 5);
  EXPECT_EQ(Decode(count_two.Build(4), k5).output, Text("ssss"));
  // Count 7 with a run of 3: lengths 0-2 and 6 are sent, 3-5 are zero, so
  // code-length symbols 0, 1, 2 and 6 have 2-bit codes and "11" is symbol 6
  // (literal length 4).  Sixteen of them make literals 0-15 4-bit codes.
  StreamBuilder long_run;
  long_run.Bits(2, 16).Bits(7, 5).Unary(2).Unary(2).Unary(2).Bits(3, 2).Unary(2);
  long_run.Bits(16, 9);
  for (int i = 0; i < 16; ++i) long_run.Bits(0b11, 2);
  long_run.Single(0, 5).Bits(0x7, 4).Bits(0xC, 4);
  const DecodeResult r = Decode(long_run.Build(2), k5);
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.output, (Bytes{7, 12}));
}

// The variants read the same bits alike up to the position-code count and
// differently from there: "00000 00001" is the single position symbol 1 to
// the 5-bit variant, and "0000 0000" (symbol 0) plus two symbol bits "01"
// to the 4-bit one.
TEST(Blocks, VariantsDifferAtThePositionCount) {
  StreamBuilder s;
  s.Bits(4, 16).FixedCodeLengthCode().CodedLitlenLengths({{'x', 1}, {'y', 2}, {256, 2}});
  s.Bits(0b0000000001, 10);
  s.Bits(0b0101100, 7);  // 'x', 'y', match of 3 (5-bit reading)
  const Bytes stream = s.Build(5);
  const DecodeResult five = Decode(stream, k5);
  const DecodeResult four = Decode(stream, k4);
  EXPECT_EQ(five.status, EFI_SUCCESS);
  EXPECT_EQ(five.output, Text("xyxyx"));
  // 4-bit: the symbol bits are 0 10 10 11 0..: 'x', 'y', 'y', then a match
  // of 3 from 1 back, cut to the 5 bytes of output.
  EXPECT_EQ(four.status, EFI_SUCCESS);
  EXPECT_EQ(four.output, Text("xyyyy"));
}

// ---------------------------------------------------------------- hazards

// Lengths above 16 (the unary form reaches 36) are refused; an unbounded
// builder would count them past its per-length arrays.
TEST(Hazards, LengthAboveSixteenIsRefused) {
  StreamBuilder s;
  s.Bits(1, 16).Single(0, 5).Single('a', 9).AuxLengths({1, 17, 17}, 5);
  EXPECT_EQ(Decode(s.Build(1), k5).status, EFI_INVALID_PARAMETER);
  // 29 one bits after 111: length 36, whose closing bit lies past the scan.
  StreamBuilder longest;
  longest.Bits(1, 16).Single(0, 5).Single('a', 9).Bits(2, 5).Bits(1, 3);
  longest.Bits(7, 3).Bits((1u << 29) - 1, 29).Bits(0, 1);
  EXPECT_EQ(Decode(longest.Build(1), k5).status, EFI_INVALID_PARAMETER);
}

// The longest unary length, 111 and 29 ones, is 36: the bit after the ones
// closes it whatever it is, so 33 bits are taken.  As the 20th code-length
// length it is stored but not built, and the fields after it must be read
// from the right bit: here the closing bit is a 1, which taken as the first
// bit of the literal/length count would make it 256 instead of 0.
TEST(Hazards, LongestUnaryLengthTakesThirtyThreeBits) {
  StreamBuilder s;
  s.Bits(2, 16).Bits(20, 5).Unary(1).Unary(1).Unary(0).Bits(3, 2);
  for (int i = 6; i < 19; ++i) s.Unary(0);
  s.Bits(7, 3).Bits((1u << 29) - 1, 29).Bits(1, 1);  // closing bit of 1
  s.Single('q', 9).Single(0, 5);
  const DecodeResult r = Decode(s.Build(2), k5);
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.output, Text("qq"));
}

// Sets over-full by a multiple of 65,536 pass a 16-bit completeness test;
// accepted, their short codes would fill 4,096 (or 3,840) entries past the
// end of the table and of the scratch.
TEST(Hazards, WrappingOverFullSetsAreRefused) {
  StreamBuilder litlen;  // four literal lengths of 1: sum 131,072
  litlen.Bits(1, 16).FixedCodeLengthCode().CodedLitlenLengths({{0, 1}, {1, 1}, {2, 1}, {3, 1}});
  EXPECT_EQ(Decode(litlen.Build(1), k5).status, EFI_INVALID_PARAMETER);
  StreamBuilder position;  // 31 position lengths of 1
  position.Bits(1, 16).Single(0, 5).Single('a', 9).Bits(31, 5);
  for (int i = 0; i < 31; ++i) position.Unary(1);
  EXPECT_EQ(Decode(position.Build(1), k5).status, EFI_INVALID_PARAMETER);
}

// Literal/length lengths past the 510th name no symbol: they are read and
// dropped.  Unbounded, a zero run of 531 from index 500 would store past the
// array, past the record and past the scratch.
TEST(Hazards, LitlenLengthsPastTheEndAreDropped) {
  StreamBuilder run;
  run.Bits(2, 16).FixedCodeLengthCode().Bits(511, 9);
  run.Bits(0b10, 2).Bits(0b10, 2);  // symbols 0 and 1: length 1
  run.Bits(0b01, 2).Bits(511, 9);   // 531 zeros from index 2: past 510
  run.Single(0, 5).Bits(0b01, 2);   // position code; symbols: 0, 1
  const DecodeResult r = Decode(run.Build(2), k5);
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.output, (Bytes{0, 1}));
  // A count of 511 whose last length is non-zero: symbol 510 does not exist,
  // its length is dropped, and the rest (0 and 1 of length 1) stays complete.
  StreamBuilder count;
  count.Bits(2, 16).FixedCodeLengthCode().Bits(511, 9);
  count.Bits(0b10, 2).Bits(0b10, 2).Bits(0b01, 2).Bits(508 - 20, 9).Bits(0b10, 2);
  count.Single(0, 5).Bits(0b10, 2);
  const DecodeResult c = Decode(count.Build(2), k5);
  EXPECT_EQ(c.status, EFI_SUCCESS);
  EXPECT_EQ(c.output, (Bytes{1, 0}));
}

// A match whose source lies before the output is refused in the fast loop
// too; unbounded, the copy would read before the destination.
TEST(Hazards, MatchBeforeTheOutputIsRefusedInTheFastLoop) {
  // 'x', then a match from 2 back (position symbol 1), with room on both
  // sides so that the fast loop decodes the match (the block's first symbol
  // comes with its header): 256 more symbol bits and 1,000 bytes of output.
  StreamBuilder fast;
  fast.Bits(100, 16).FixedCodeLengthCode().CodedLitlenLengths({{'x', 1}, {258, 1}});
  fast.Single(1, 5).Bits(0b01, 2);
  for (int i = 0; i < 8; ++i) fast.Bits(0, 32);
  const DecodeResult in_fast_loop = Decode(fast.Build(1000), k5, -1, 0xEE);
  EXPECT_EQ(in_fast_loop.status, EFI_INVALID_PARAMETER);
  Bytes only_x(1000, 0xEE);
  only_x[0] = 'x';
  EXPECT_EQ(in_fast_loop.output, only_x);
}

// The fast loop tests a match's position against the bytes decoded when its
// batch of rounds began, and only a match reaching further back in full.
// Here a batch begins after 101 bytes ('y', the second block's first
// symbol, comes with its header) with a match from 101 bytes back, which
// copies from the first byte, or from 102, which reaches before it.
TEST(Hazards, MatchAtTheStartOfAFastBatchReachesNoFurtherThanTheOutput) {
  for (uint32_t distance : {101u, 102u}) {
    StreamBuilder s;
    SingleBlock(s, 100, 'a', 0, 5);
    // Codes: the match (symbol 258, length 5) 0, literal 0 10, 'y' 11.
    s.Bits(402, 16).FixedCodeLengthCode().CodedLitlenLengths({{0, 2}, {'y', 2}, {258, 1}});
    s.Single(7, 5);  // position symbol 7: d = 64 plus 6 extra bits
    s.Bits(0b11, 2).Bits(0, 1).Bits(distance - 1 - 64, 6);
    for (int i = 0; i < 400; ++i) s.Bits(0b10, 2);
    const DecodeResult r = Decode(s.Build(506), k5, -1, 0xEE);
    Bytes want(100, 'a');
    want.push_back('y');
    if (distance == 101) {
      want.resize(want.size() + 5, 'a');
      want.resize(506, 0);
    } else {
      want.resize(506, 0xEE);
    }
    EXPECT_EQ(r.status, distance == 101 ? EFI_SUCCESS : EFI_INVALID_PARAMETER) << distance;
    EXPECT_TRUE(r.output == want) << distance;
  }
}

// Sends `lengths` (0 to 16 each) of the literal/length code with a
// code-length code in which every length and a run of zeros has a code.
void SendLitlenLengths(StreamBuilder& s, const std::vector<uint8_t>& lengths) {
  // Code-length symbols 2 (20 + 9 bits zeros) to 16 take 4 bits, 17 and 18
  // (lengths 15 and 16) 5 bits: a complete code.
  std::vector<uint8_t> code_lengths(19, 4);
  code_lengths[0] = code_lengths[1] = 0;
  code_lengths[17] = code_lengths[18] = 5;
  s.Bits(19, 5).Unary(0).Unary(0).Unary(4).Bits(0, 2);
  for (int i = 3; i < 19; ++i) s.Unary(code_lengths[i]);
  const std::vector<uint16_t> codes = compressor::CanonicalCodes(code_lengths);
  auto put = [&](uint32_t symbol) { s.Bits(codes[symbol], code_lengths[symbol]); };
  s.Bits(static_cast<uint32_t>(lengths.size()), 9);
  for (size_t i = 0; i < lengths.size();) {
    if (lengths[i] != 0) {
      put(lengths[i] + 2u);
      ++i;
      continue;
    }
    size_t run = 0;
    while (i + run < lengths.size() && lengths[i + run] == 0 && run < 531) ++run;
    ASSERT_GE(run, 20u);
    put(2);
    s.Bits(static_cast<uint32_t>(run - 20), 9);
    i += run;
  }
}

// The fast loop runs as many rounds as the input left allows at the worst
// case per round.  Rounds of the densest kind (two literals of 12 bits, a
// match of 16 bits, a position of 16 bits and 15 extra bits: 71 bits)
// must then still end inside the compressed bytes; past them the stream
// reads as zeros, and the bytes behind it in memory are not the stream's.
TEST(Hazards, DensestRoundsStayInsideTheSource) {
  // Literal/length lengths 1 to 15 for literals 0 to 14, 16 for literal 15
  // and for symbol 509 (a match of 256): literal 11 has 12 bits, the match
  // 16.  Position lengths 1 to 15 for symbols 0 to 14, 16 for 15 and 16.
  std::vector<uint8_t> litlen(510, 0);
  for (int i = 0; i < 15; ++i) litlen[i] = static_cast<uint8_t>(i + 1);
  litlen[15] = litlen[509] = 16;
  std::vector<uint8_t> position(17);
  for (int i = 0; i < 15; ++i) position[i] = static_cast<uint8_t>(i + 1);
  position[15] = position[16] = 16;
  const std::vector<uint16_t> litlen_codes = compressor::CanonicalCodes(litlen);
  const std::vector<uint16_t> position_codes = compressor::CanonicalCodes(position);

  constexpr int kRounds = 12;
  constexpr uint32_t kTail = 1000;  // zero bits past the end: literal 0
  StreamBuilder s;
  SingleBlock(s, 0, 'a', 0, 5);  // 65,536 'a', so that d up to 65,535 is valid
  s.Bits(3 * kRounds + kTail, 16);
  SendLitlenLengths(s, litlen);
  s.Bits(17, 5);
  for (uint8_t length : position) s.Unary(length);
  Bytes want(65536, 'a');
  for (int round = 0; round < kRounds; ++round) {
    s.Bits(litlen_codes[11], 12).Bits(litlen_codes[11], 12).Bits(litlen_codes[509], 16);
    s.Bits(position_codes[16], 16).Bits(0x7FFF, 15);  // d = 65,535
    want.push_back(11);
    want.push_back(11);
    for (int i = 0; i < 256; ++i) want.push_back(want[want.size() - 65536]);
  }
  want.resize(want.size() + kTail, 0);
  Bytes stream = s.Build(static_cast<uint32_t>(want.size()));
  // Bytes behind the compressed ones that would decode differently.
  stream.resize(stream.size() + 64, 0xFF);
  const DecodeResult r = Decode(stream, k5);
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_TRUE(r.output == want);
}

// One block of `symbols` symbols in which literals 0 and 1 take 8 bits and
// every other literal/length symbol 9, and position symbols 0 to 15 take 4
// bits each (distances up to 32,768); `want` follows what the stream's
// symbols decode to.
class CodedBlock {
 public:
  explicit CodedBlock(uint32_t symbols)
      : litlen_(EightAndNine()), position_(16, 4),
        litlen_codes_(compressor::CanonicalCodes(litlen_)),
        position_codes_(compressor::CanonicalCodes(position_)) {
    s_.Bits(symbols, 16);
    SendLitlenLengths(s_, litlen_);
    s_.Bits(16, 5);
    for (uint8_t l : position_) s_.Unary(l);
  }
  CodedBlock& Literal(uint8_t byte) {
    s_.Bits(litlen_codes_[byte], litlen_[byte]);
    want.push_back(byte);
    return *this;
  }
  // A match from `distance` bytes back; one reaching before the output
  // leaves `want` as it is.
  CodedBlock& Match(uint32_t distance, uint32_t length) {
    const uint32_t symbol = length + 253;
    const uint32_t d = distance - 1;
    const uint32_t p = d < 2 ? d : std::bit_width(d);
    s_.Bits(litlen_codes_[symbol], litlen_[symbol]).Bits(position_codes_[p], position_[p]);
    if (p >= 2) s_.Bits(d - (1u << (p - 1)), p - 1);
    for (uint32_t i = 0; i < length && distance <= want.size(); ++i) {
      want.push_back(want[want.size() - distance]);
    }
    return *this;
  }
  CodedBlock& ZeroBytes(uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) s_.Bits(0, 8);
    return *this;
  }
  Bytes Build(uint32_t decompressed_size) { return s_.Build(decompressed_size); }

  Bytes want;

 private:
  static std::vector<uint8_t> EightAndNine() {
    std::vector<uint8_t> litlen(510, 9);
    litlen[0] = litlen[1] = 8;
    return litlen;
  }
  StreamBuilder s_;
  std::vector<uint8_t> litlen_;
  std::vector<uint8_t> position_;
  std::vector<uint16_t> litlen_codes_;
  std::vector<uint16_t> position_codes_;
};

// A match gives what a copy of one byte at a time from low to high
// addresses gives, whatever its distance and length.  The copy is made of
// words, byte patterns and pieces chosen by both, so the distances and
// lengths here cross every bound between those ways; each match is decoded
// once in the fast loop (output and input to spare behind it) and once by
// the careful path (the match ends the output).
TEST(Blocks, EveryMatchCopiesAsOneByteAtATime) {
  std::vector<uint32_t> distances(40);
  std::iota(distances.begin(), distances.end(), 1);
  distances.insert(distances.end(), {64, 65, 300});
  std::vector<uint32_t> lengths(38);
  std::iota(lengths.begin(), lengths.end(), 3);
  lengths.insert(lengths.end(), {63, 64, 65, 127, 128, 129, 250, 251, 252, 253, 254, 255, 256});
  for (uint32_t distance : distances) {
    for (uint32_t length : lengths) {
      for (uint32_t tail : {400u, 0u}) {
        const uint32_t prefix = std::max(64u, distance);
        CodedBlock block(prefix + 1 + tail);
        for (uint32_t i = 0; i < prefix; ++i) block.Literal(static_cast<uint8_t>(i * 37 + 11));
        block.Match(distance, length);
        for (uint32_t i = 0; i < tail; ++i) block.Literal(static_cast<uint8_t>(i * 11 + 5));
        const DecodeResult r = Decode(block.Build(static_cast<uint32_t>(block.want.size())), k5);
        ASSERT_EQ(r.status, EFI_SUCCESS) << "distance " << distance << ", length " << length;
        ASSERT_TRUE(r.output == block.want) << "distance " << distance << ", length " << length
                                            << (tail != 0 ? " (fast loop)" : " (careful path)");
      }
    }
  }
}

// The fast loop copies matches in pieces that may pass the match's end and
// puts those bytes back; a refusal right after the match (a match reaching
// before the output) must find the rest of the destination as the caller
// left it, at every short distance and at lengths around the pieces' sizes.
// The refused match lies well inside the input and the output, so the fast
// loop decodes both.
TEST(Blocks, RefusalAfterAMatchLeavesTheRestUntouched) {
  std::vector<uint32_t> distances(20);
  std::iota(distances.begin(), distances.end(), 1);
  for (uint32_t distance : distances) {
    for (uint32_t length : {3u, 4u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 32u, 33u, 255u, 256u}) {
      for (bool literal_between : {false, true}) {
        CodedBlock block(1000);
        for (uint32_t i = 0; i < 64; ++i) block.Literal(static_cast<uint8_t>(i * 37 + 11));
        block.Match(distance, length);
        if (literal_between) block.Literal(0x42);
        block.Match(20000, 5).ZeroBytes(64);
        constexpr uint32_t kOutput = 2000;
        const DecodeResult r = Decode(block.Build(kOutput), k5, -1, 0xEE);
        Bytes want = block.want;
        want.resize(kOutput, 0xEE);
        ASSERT_EQ(r.status, EFI_INVALID_PARAMETER) << "distance " << distance << ", length " << length;
        ASSERT_TRUE(r.output == want) << "distance " << distance << ", length " << length
                                      << (literal_between ? ", a literal between" : "");
      }
    }
  }
}

// A stream that ends inside a block reads on as zero bits (literal 0 here),
// wherever within a byte the end falls: 9-bit literals shift the stream's
// end against the bit buffer, then 8-bit literals keep that offset while
// the last bytes are loaded one at a time and the decode passes between the
// careful path and the fast loop (a buffer holding 64 bits there was once
// taken for an empty one and refilled over its top).
TEST(Blocks, StreamEndingInsideABlockReadsOnAsZeros) {
  for (uint32_t shift = 0; shift < 8; ++shift) {
    for (uint32_t bytes = 40; bytes < 48; ++bytes) {
      CodedBlock block(2000);
      for (uint32_t i = 0; i < 64 + shift; ++i) block.Literal(200);
      for (uint32_t i = 0; i < bytes; ++i) block.Literal(1);
      const uint32_t size = static_cast<uint32_t>(block.want.size()) + 700;
      Bytes want = block.want;
      want.resize(size, 0);
      const DecodeResult r = Decode(block.Build(size), k5);
      ASSERT_EQ(r.status, EFI_SUCCESS) << shift;
      ASSERT_TRUE(r.output == want) << 64 + shift << " 9-bit literals, then " << bytes << " 8-bit ones";
    }
  }
}

// Single-symbol forms whose symbol is not a symbol of the code hold a node
// number in every entry.  On a fresh record those nodes hold 0: the walk
// ends at symbol 0 at no cost in bits, and decoding goes on.
TEST(Hazards, OutOfRangeSingleSymbolsStayBounded) {
  StreamBuilder litlen;  // litlen symbol 511 → node 511 → symbol 0
  SingleBlock(litlen, 3, 511, 0, 5);
  DecodeResult r = Decode(litlen.Build(3), k5);
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.output, Bytes(3, 0));
  // Code-length symbol 31 → node 31 → symbol 0 (one zero length): the two
  // literal/length lengths are zeros, an empty set that keeps the fresh
  // table, whose entries are the literal 0 at no cost.
  StreamBuilder code_length;
  code_length.Bits(2, 16).Single(31, 5).Bits(2, 9).Single(0, 5);
  r = Decode(code_length.Build(2), k5);
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.output, Bytes(2, 0));
  StreamBuilder position;  // 5-bit position symbol 31 → node 31 → symbol 0
  position.Bits(2, 16).FixedCodeLengthCode().CodedLitlenLengths({{'x', 1}, {258, 1}});
  position.Single(31, 5).Bits(0b01, 2);
  r = Decode(position.Build(6), k5);
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.output, Text("xxxxxx"));
}

// A code whose entries lead into nodes that do not resolve within the
// code's 16 bits is refused instead of walking on, so no walk outlives the
// code's depth whatever earlier codes left in the shared node arrays: here
// the position code
// of the first block leaves a chain of eight nodes (31 to 38, codes of 9 to
// 16 bits) ending in position symbols 19 and 20, which the code-length
// code of the second block (single symbol 31) takes for its own nodes.
TEST(Hazards, WalkThroughStaleNodesEnds) {
  StreamBuilder s;
  s.Bits(1, 16).Single(0, 5).Single('a', 9);
  s.Bits(21, 5);  // position lengths: symbols 0-7 → 1..8, 8-14 → 9..15, 19-20 → 16
  for (uint8_t l = 1; l <= 15; ++l) s.Unary(l);
  for (int i = 15; i < 19; ++i) s.Unary(0);
  s.Unary(16).Unary(16);
  s.Bits(2, 16).Single(31, 5).Bits(1, 9);  // then code-length symbol walks from node 31
  s.Bits(0xFFFFFFFF, 32);
  const DecodeResult r = Decode(s.Build(3), k5);
  EXPECT_EQ(r.status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(r.output[0], 'a');
}

}  // namespace
}  // namespace baton::test

// libbaton's stream functions through its C API: round trips, streams of an
// independent compressor (jlha) decoded without naming their variant, and
// every refusal with what it leaves behind.  Buffers are exactly sized heap
// vectors, so the sanitizers see any access past them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "baton/baton.h"
#include "host/lzh/lzh.h"
#include "tests/decompress/stream_builder.h"
#include "tests/decompress/test_data.h"

namespace baton::test {
namespace {

// Differs from zero, so output of the all-zero streams can't be mistaken for bytes that were never
// written.
constexpr uint8_t kUntouched = 0xA5;

// The outcome of one baton_decompress call. `output` is the whole destination, not trimmed to
// `written`, so tests can also check the bytes that should have stayed as they were.
struct Decoded {
  baton_status status;
  size_t written;
  int variant_used;
  Bytes output;
};

// baton_decompress into exactly `dst_len` bytes (the header's size when -1)
// filled with kUntouched; the source is an exactly sized copy.
Decoded Decompress(const Bytes& stream, int variant, int64_t dst_len = -1, uint64_t max_size = BATON_DEFAULT_MAX_SIZE) {
  const Bytes source = stream;
  // Bytes 4 to 7 hold the decompressed size, lowest byte first: 2C 01 00 00 gives 300. The last
  // byte is widened before the shift, as a shift by 24 could reach the sign bit of an int. A
  // source shorter than the header gives 0.
  size_t size = stream.size() >= 8 ? stream[4] | stream[5] << 8 | stream[6] << 16 | size_t{stream[7]} << 24 : 0;
  if (dst_len >= 0) size = static_cast<size_t>(dst_len);
  // The status and both 99s are values no test expects, so an output that the call fails to set
  // shows up as a mismatch.
  Decoded d{BATON_ERR_INTERNAL, 99, 99, Bytes(size, kUntouched)};
  d.status = baton_decompress(source.data(), source.size(), variant, max_size, d.output.data(), d.output.size(),
                              &d.written, &d.variant_used);
  return d;
}

// Compresses into a buffer of exactly the promised bound, then trims it to the length written. A
// stream that outgrew the bound would therefore fail the expectation here, in whichever test asked
// for it.
Bytes Compressed(const Bytes& input, int variant, int level, unsigned threads = 1) {
  Bytes stream(baton_compress_bound(input.size()));
  size_t written = 0;
  EXPECT_EQ(baton_compress(input.data(), input.size(), variant, level, threads, stream.data(), stream.size(), &written),
            BATON_OK);
  stream.resize(written);
  return stream;
}

// A block of `literals.size() + 1` symbols whose literal/length code gives
// 'A' the code 0 and 'B' the code 1, and whose position code is the
// single-symbol form of the 4-bit variant: 8 zero bits.  The 5-bit variant
// reads those 8 bits and the next 2 as its own single-symbol form, so it
// decodes the literals from 2 bits later: another text of the same length.
Bytes TwoWayStream(const std::string& literals) {
  StreamBuilder builder;
  builder.Bits(static_cast<uint32_t>(literals.size() + 1), 16)
      .FixedCodeLengthCode()
      .CodedLitlenLengths({{'A', 1}, {'B', 1}})
      .Single(0, 4);
  // One bit for each literal, 1 for 'B' and 0 for anything else, as the code lengths above assign
  // them.
  for (char c : literals) builder.Bits(c == 'B', 1);
  // The zero bits at the end feed the 5-bit variant, which starts 2 bits late and so needs 2 bits
  // past the last literal. "ABBAAABABBBA" is 011000101110; read from the third bit with two zeros
  // added, it gives "BAAABABBBAAA".
  return builder.Bits(0, 8).Build(static_cast<uint32_t>(literals.size()));
}

// A header promising `size` bytes from an all-zero bit stream of
// `compressed_size` bytes, of which the source holds `held`.
Bytes ZeroStream(uint32_t compressed_size, uint32_t size, uint32_t held) {
  Bytes stream(8 + held, 0);
  // Writes both header fields lowest byte first. Keeping `held` apart from `compressed_size` lets
  // a test build a stream that promises more than it has.
  for (int b = 0; b < 4; ++b) {
    stream[b] = static_cast<uint8_t>(compressed_size >> (8 * b));
    stream[4 + b] = static_cast<uint8_t>(size >> (8 * b));
  }
  return stream;
}

TEST(StreamApi, RoundTripsInBothVariantsAndLevels) {
  const struct {
    const char* name;
    Bytes data;
  } inputs[] = {{"empty", {}}, {"one byte", {0x42}}, {"text", TextLike(30000, 3)},
                {"firmware", FirmwareLike(70000, 3)}, {"random", RandomBytes(5000, 3)}};
  for (const auto& input : inputs) {
    for (int variant : {BATON_VARIANT_4, BATON_VARIANT_5}) {
      for (int level : {BATON_LEVEL_FAST, BATON_LEVEL_BEST}) {
        SCOPED_TRACE(std::string(input.name) + ", variant " + std::to_string(variant) + ", level " +
                     std::to_string(level));
        const Bytes stream = Compressed(input.data, variant, level);
        const Decoded named = Decompress(stream, variant);
        ASSERT_EQ(named.status, BATON_OK) << baton_status_string(named.status);
        EXPECT_EQ(named.written, input.data.size());
        EXPECT_TRUE(named.output == input.data);
        EXPECT_EQ(named.variant_used, variant);
        // Auto takes the stream unless the other variant decodes it too, to
        // other bytes (short or incompressible inputs can be read both
        // ways); it answers 4 when both give the same bytes.
        const Decoded other = Decompress(stream, 9 - variant);
        // 9 - variant turns 4 into 5 and 5 into 4, so `other` is the same stream read as the
        // variant it was not written in.
        const bool other_decodes = other.status == BATON_OK;
        // The status counts as well as the bytes: for an empty input, even a refused decode has an
        // output equal to the input.
        const bool agree = other_decodes && other.output == input.data;
        const Decoded automatic = Decompress(stream, BATON_VARIANT_AUTO);
        if (other_decodes && !agree) {
          EXPECT_EQ(automatic.status, BATON_ERR_AMBIGUOUS);
          // Ambiguity is the right answer here, so there is no automatic output to compare.
          continue;
        }
        ASSERT_EQ(automatic.status, BATON_OK) << baton_status_string(automatic.status);
        EXPECT_TRUE(automatic.output == input.data);
        EXPECT_EQ(automatic.variant_used, agree ? 4 : variant);
      }
    }
  }
}

TEST(StreamApi, AutoFindsTheVariantOfJlhaStreams) {
  const std::string dir = BATON_DECOMPRESS_FIXTURES;
  const struct {
    // Maps each archive method to the variant its stream must be recognised as: lh5 to 4, lh6 and
    // lh7 to 5.
    const char* suffix;
    int variant;
  } methods[] = {{".lh5.lzh", 4}, {".lh6.lzh", 5}, {".lh7.lzh", 5}};
  for (const char* name : {"firmware.bin", "text.txt"}) {
    const Bytes original = ReadFile(dir + "/" + name);
    // Stops on a missing or empty fixture, which would leave nothing meaningful to compare the
    // decoded bytes with.
    ASSERT_FALSE(original.empty()) << name;
    for (const auto& method : methods) {
      SCOPED_TRACE(std::string(name) + method.suffix);
      const std::optional<lzh::Member> member = lzh::ReadMember(ReadFile(dir + "/" + name + method.suffix));
      ASSERT_TRUE(member.has_value());
      const Bytes stream = lzh::EfiStream(*member);
      const Decoded d = Decompress(stream, BATON_VARIANT_AUTO);
      ASSERT_EQ(d.status, BATON_OK) << baton_status_string(d.status);
      EXPECT_EQ(d.variant_used, method.variant);
      EXPECT_TRUE(d.output == original);

      baton_stream_info_t info{};
      ASSERT_EQ(baton_stream_info(stream.data(), stream.size(), BATON_DEFAULT_MAX_SIZE, &info), BATON_OK);
      EXPECT_EQ(info.decompressed_size, original.size());
      // The header takes 8 bytes and compressed_size counts what follows it.
      EXPECT_EQ(info.compressed_size, stream.size() - 8);
      EXPECT_EQ(info.whole, 1);
      // Exactly one variant may decode these streams. The round trips tolerate an ambiguous
      // answer; here it would be a failure.
      EXPECT_EQ(info.decodes_4, method.variant == 4);
      EXPECT_EQ(info.decodes_5, method.variant == 5);
      EXPECT_EQ(info.auto_variant, static_cast<uint32_t>(method.variant));
    }
  }
}

TEST(StreamApi, AutoTellsStreamsBothVariantsDecode) {
  const Bytes two_way = TwoWayStream("ABBAAABABBBA");
  ASSERT_EQ(Decompress(two_way, 4).output, Text("ABBAAABABBBA"));
  ASSERT_EQ(Decompress(two_way, 5).status, BATON_OK);
  // Both variants accept the stream but give different texts, which is what makes the automatic
  // choice impossible.
  ASSERT_NE(Decompress(two_way, 5).output, Text("ABBAAABABBBA"));
  // Refused as ambiguous unless a variant is named.
  EXPECT_EQ(Decompress(two_way, BATON_VARIANT_AUTO).status, BATON_ERR_AMBIGUOUS);
  baton_stream_info_t info{};
  ASSERT_EQ(baton_stream_info(two_way.data(), two_way.size(), 100, &info), BATON_OK);
  EXPECT_EQ(info.decodes_4, 1);
  EXPECT_EQ(info.decodes_5, 1);
  EXPECT_EQ(info.variants_agree, 0);
  // 0 stands for no automatic choice, matching the refusal from baton_decompress above.
  EXPECT_EQ(info.auto_variant, 0u);

  // An all-zero bit stream decodes alike both ways: taken, as the 4-bit variant.
  const Bytes zeros = ZeroStream(0, 300, 0);
  const Decoded d = Decompress(zeros, BATON_VARIANT_AUTO);
  ASSERT_EQ(d.status, BATON_OK);
  EXPECT_EQ(d.variant_used, 4);
  EXPECT_EQ(d.output, Bytes(300, 0));
  // The limit equals the promised 300 bytes, so this also relies on max_size being inclusive.
  ASSERT_EQ(baton_stream_info(zeros.data(), zeros.size(), 300, &info), BATON_OK);
  EXPECT_EQ(info.decodes_4, 1);
  EXPECT_EQ(info.decodes_5, 1);
  EXPECT_EQ(info.variants_agree, 1);
  EXPECT_EQ(info.auto_variant, 4u);
}

// One call that must be refused, and what it must report. `written` is the size needed when the
// destination is too small and 0 for the other refusals.
struct Refusal {
  const char* name;
  Bytes stream;
  int variant;
  int64_t dst_len;  // -1: the header's size
  uint64_t max_size;
  baton_status status;
  size_t written;
};

class DecompressRefusals : public testing::TestWithParam<Refusal> {};

// Each refusal comes before anything is written to dst.
TEST_P(DecompressRefusals, LeaveTheDestinationUntouched) {
  const Refusal& r = GetParam();
  const Decoded d = Decompress(r.stream, r.variant, r.dst_len, r.max_size);
  EXPECT_EQ(d.status, r.status) << baton_status_string(d.status);
  EXPECT_EQ(d.written, r.written);
  // Decompress starts this at 99, so 0 shows that the call reset it even though no variant was
  // used.
  EXPECT_EQ(d.variant_used, 0);
  EXPECT_EQ(d.output, Bytes(d.output.size(), kUntouched));
}

// Most cases sit one step past a limit: 7 bytes against a header of 8, 101 against a maximum of
// 100, 9 held of 10 promised, 49 of room for 50. Room for 200 bytes doesn't lift the maximum of
// 100. 0xFFFFFFF8 plus the 8 header bytes is 2^32, which wraps to 0 in 32 bits and would make a
// truncated stream look complete. A destination of length 0 serves to ask for the size. The names
// use underscores because gtest doesn't allow spaces in them.
INSTANTIATE_TEST_SUITE_P(
    StreamApi, DecompressRefusals,
    testing::Values(
        Refusal{"seven_bytes", Bytes(7, 0), 0, 0, 100, BATON_ERR_NOT_A_STREAM, 0},
        Refusal{"one_above_max_size", ZeroStream(0, 101, 0), 0, -1, 100, BATON_ERR_TOO_LARGE, 0},
        Refusal{"above_max_size_with_room", ZeroStream(0, 101, 0), 4, 200, 100, BATON_ERR_TOO_LARGE, 0},
        Refusal{"a_byte_short", ZeroStream(10, 50, 9), 0, -1, 100, BATON_ERR_TRUNCATED, 0},
        Refusal{"size_near_4_GiB", ZeroStream(0xFFFFFFF8u, 50, 9), 5, -1, 100, BATON_ERR_TRUNCATED, 0},
        Refusal{"destination_a_byte_short", ZeroStream(10, 50, 10), 0, 49, 100, BATON_ERR_BUFFER_TOO_SMALL, 50},
        Refusal{"size_query", ZeroStream(10, 50, 10), 5, 0, 100, BATON_ERR_BUFFER_TOO_SMALL, 50},
        Refusal{"variant_3", ZeroStream(0, 5, 0), 3, -1, 100, BATON_ERR_INVALID_ARGUMENT, 0},
        Refusal{"variant_1", ZeroStream(0, 5, 0), 1, -1, 100, BATON_ERR_INVALID_ARGUMENT, 0}),
    [](const testing::TestParamInfo<Refusal>& info) { return info.param.name; });

// The counterpart of one_above_max_size: 100 bytes pass a limit of 100, where 101 are refused.
TEST(StreamApi, MaxSizeIsInclusive) {
  const Decoded d = Decompress(ZeroStream(0, 100, 0), BATON_VARIANT_5, -1, 100);
  EXPECT_EQ(d.status, BATON_OK);
  EXPECT_EQ(d.written, 100u);
}

TEST(StreamApi, ALargerDestinationGetsTheStreamAndNoMore) {
  const Bytes input = TextLike(1000, 5);
  const Decoded d = Decompress(Compressed(input, 5, BATON_LEVEL_FAST), 0, 1200);
  ASSERT_EQ(d.status, BATON_OK);
  EXPECT_EQ(d.written, 1000u);
  // The destination has 1200 bytes, so the first 1000 are compared with the input and the other
  // 200 must still hold the filler.
  EXPECT_TRUE(std::equal(input.begin(), input.end(), d.output.begin()));
  EXPECT_EQ(Bytes(d.output.begin() + 1000, d.output.end()), Bytes(200, kUntouched));
}

TEST(StreamApi, RefusedStreams) {
  // A 5-bit stream the 4-bit variant refuses, and bytes neither takes.
  const Bytes five = Compressed(FirmwareLike(4000, 8), 5, BATON_LEVEL_BEST);
  EXPECT_EQ(Decompress(five, 4).status, BATON_ERR_CORRUPT);
  Bytes garbage = ZeroStream(64, 1000, 64);
  // Only the bits after the 8-byte header are replaced. The header still promises 64 bytes and
  // holds them, and 1000 is within the limit, so the refusal has to come from decoding.
  std::fill(garbage.begin() + 8, garbage.end(), 0xFF);
  EXPECT_EQ(Decompress(garbage, 4).status, BATON_ERR_CORRUPT);
  EXPECT_EQ(Decompress(garbage, 5).status, BATON_ERR_CORRUPT);
  EXPECT_EQ(Decompress(garbage, 0).status, BATON_ERR_CORRUPT);
  baton_stream_info_t info{};
  // The call succeeds although neither variant decodes the stream; that verdict is in the fields.
  ASSERT_EQ(baton_stream_info(garbage.data(), garbage.size(), 1000, &info), BATON_OK);
  EXPECT_EQ(info.decodes_4 + info.decodes_5, 0);
  EXPECT_EQ(info.auto_variant, 0u);
}

TEST(StreamApi, InfoRefusesWhatItWouldNotDecode) {
  baton_stream_info_t info{};
  const Bytes short_source(5, 0);
  EXPECT_EQ(baton_stream_info(short_source.data(), short_source.size(), 100, &info), BATON_ERR_NOT_A_STREAM);
  // The fields that don't depend on a header are filled in even when the source is too short to
  // have one.
  EXPECT_EQ(info.source_size, 5u);
  EXPECT_EQ(info.scratch_size, 13376u);
  // Above max_size: the header is reported, nothing decoded.
  const Bytes big = ZeroStream(3, 0xFFFFFFFFu, 3);
  EXPECT_EQ(baton_stream_info(big.data(), big.size(), 100, &info), BATON_ERR_TOO_LARGE);
  EXPECT_EQ(info.decompressed_size, 0xFFFFFFFFu);
  EXPECT_EQ(info.compressed_size, 3u);
  EXPECT_EQ(info.decodes_4 + info.decodes_5, 0);
  // Truncated: reported as not whole, decoding with neither.
  const Bytes cut = ZeroStream(10, 20, 9);
  // baton_stream_info describes a truncated stream and returns BATON_OK, whereas baton_decompress
  // refuses one as truncated.
  ASSERT_EQ(baton_stream_info(cut.data(), cut.size(), 100, &info), BATON_OK);
  EXPECT_EQ(info.whole, 0);
  EXPECT_EQ(info.decodes_4 + info.decodes_5, 0);
  EXPECT_EQ(baton_stream_info(cut.data(), cut.size(), 100, nullptr), BATON_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(baton_stream_info(nullptr, 8, 100, &info), BATON_ERR_INVALID_ARGUMENT);
}

TEST(StreamApi, NullBuffersWithLengthsAreRefused) {
  uint8_t byte = 0;
  // A bare header promising one byte, which the last call decodes into `byte`.
  const Bytes stream = ZeroStream(0, 1, 0);
  EXPECT_EQ(baton_decompress(nullptr, 8, 0, 100, &byte, 1, nullptr, nullptr), BATON_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(baton_decompress(stream.data(), stream.size(), 0, 100, nullptr, 1, nullptr, nullptr),
            BATON_ERR_INVALID_ARGUMENT);
  // The outputs are optional.
  EXPECT_EQ(baton_decompress(stream.data(), stream.size(), 0, 100, &byte, 1, nullptr, nullptr), BATON_OK);
}

TEST(CompressApi, StreamsFitTheBound) {
  // Random bytes hardly compress, so they press hardest on the bound; zeros and text cover inputs
  // that shrink.
  const struct {
    const char* name;
    Bytes data;
  } inputs[] = {{"random", RandomBytes(300000, 4)}, {"zeros", Bytes(200000, 0)}, {"text", TextLike(100000, 4)}};
  for (const auto& input : inputs) {
    for (int variant : {BATON_VARIANT_4, BATON_VARIANT_5}) {
      for (int level : {BATON_LEVEL_FAST, BATON_LEVEL_BEST}) {
        SCOPED_TRACE(std::string(input.name) + ", variant " + std::to_string(variant) + ", level " +
                     std::to_string(level));
        EXPECT_LE(Compressed(input.data, variant, level).size(), baton_compress_bound(input.data.size()));
      }
    }
  }
}

TEST(CompressApi, AShortDestinationGetsNothingAndTheLengthNeeded) {
  const Bytes input = TextLike(5000, 6);
  const Bytes stream = Compressed(input, 4, BATON_LEVEL_FAST);
  // One byte less than the same input and settings have just needed. The test relies on the
  // compressor giving the same stream again.
  Bytes dst(stream.size() - 1, kUntouched);
  size_t written = 0;
  EXPECT_EQ(baton_compress(input.data(), input.size(), 4, BATON_LEVEL_FAST, 1, dst.data(), dst.size(), &written),
            BATON_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(written, stream.size());
  EXPECT_EQ(dst, Bytes(dst.size(), kUntouched));
}

TEST(CompressApi, AnyNumberOfThreadsWritesTheSameStream) {
  const Bytes input = TextLike(640 << 10, 9);  // three 256 KiB shares of the best level's work
  const Bytes one = Compressed(input, 5, BATON_LEVEL_BEST, 1);
  // 0 is accepted as a thread count, and 4 is more than there are shares. Neither may change a
  // byte, since the thread count must not affect how the work is split.
  for (unsigned threads : {0u, 3u, 4u}) EXPECT_TRUE(Compressed(input, 5, BATON_LEVEL_BEST, threads) == one) << threads;
  Bytes dst(baton_compress_bound(input.size()));
  // Too many threads are refused rather than lowered to a usable number. The null last argument
  // shows that the written length is optional.
  EXPECT_EQ(baton_compress(input.data(), input.size(), 5, BATON_LEVEL_BEST, 1025, dst.data(), dst.size(), nullptr),
            BATON_ERR_INVALID_ARGUMENT);
}

TEST(CompressApi, RefusesUnknownArgumentsAndHugeInputs) {
  const Bytes input = Text("abc");
  Bytes dst(100);
  // Starts at a value other than 0, so that the refusal has to clear it.
  size_t written = 7;
  const struct {
    int variant;
    // Variant 0, the automatic choice, is for decoding only: a compressor has to be told which one
    // to write. The other rows have a variant other than 4 and 5, or a level of 2 or -1.
    int level;
  } bad[] = {{0, 0}, {3, 0}, {6, 1}, {4, 2}, {5, -1}};
  for (const auto& b : bad) {
    EXPECT_EQ(baton_compress(input.data(), input.size(), b.variant, b.level, 0, dst.data(), dst.size(), &written),
              BATON_ERR_INVALID_ARGUMENT)
        << b.variant << " " << b.level;
    EXPECT_EQ(written, 0u);
  }
  // Refused from its length alone: the bytes behind `input` are never read.
  EXPECT_EQ(baton_compress(input.data(), size_t{1} << 32, 5, 0, 0, dst.data(), dst.size(), &written),
            BATON_ERR_TOO_LARGE);
  EXPECT_EQ(baton_compress(nullptr, 3, 5, 0, 0, dst.data(), dst.size(), &written), BATON_ERR_INVALID_ARGUMENT);
}

TEST(StatusApi, EveryStatusHasItsOwnText) {
  std::vector<std::string> seen;
  // Relies on the statuses being consecutive from BATON_OK to BATON_ERR_INTERNAL. A status added
  // after the last one would not be visited.
  for (int s = BATON_OK; s <= BATON_ERR_INTERNAL; ++s) {
    const std::string text = baton_status_string(static_cast<baton_status>(s));
    EXPECT_NE(text, "unknown status") << s;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), text), 0) << text;
    seen.push_back(text);
  }
  // 11 has to stay outside the range of known statuses; giving it a meaning requires changing this
  // expectation.
  EXPECT_STREQ(baton_status_string(static_cast<baton_status>(11)), "unknown status");
  EXPECT_EQ(baton_version(), BATON_VERSION_NUMBER);
}

}  // namespace
}  // namespace baton::test

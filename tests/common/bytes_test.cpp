// ByteRange: the accessors answer the bytes asked for, or nothing, also
// where an offset plus a length would wrap past 2^64 (a bound formed as that
// sum would take such a request for one inside the range).
#include <gtest/gtest.h>

#include <cstdint>

#include "common/bytes.h"

namespace {

// The tests only compare the pointers they get back and never read through them, so nothing has to
// be mapped at this address.
constexpr uint64_t kBase = 0x10000;
constexpr ByteRange kRange{kBase, 16};
constexpr uint64_t kMax = UINT64_MAX;

struct SubCase {
  const char* name;
  uint64_t offset;
  uint64_t length;
  // False means an empty piece with null data is expected, which also covers a zero length at a
  // valid offset.
  bool inside;
};

class Sub : public testing::TestWithParam<SubCase> {};

TEST_P(Sub, AnswersTheBytesOrNothing) {
  const SubCase& c = GetParam();
  const ByteRange piece = kRange.Sub(c.offset, c.length);
  if (c.inside) {
    EXPECT_EQ(piece.base, kBase + c.offset);
    EXPECT_EQ(piece.size, c.length);
    EXPECT_EQ(piece.data(), reinterpret_cast<uint8_t*>(kBase + c.offset));
  } else {
    EXPECT_TRUE(piece.empty());
    EXPECT_EQ(piece.data(), nullptr);
  }
}

// The wrapping cases have sums that look small: 8 + (kMax - 7) gives 0, kMax + 2 gives 1 and kMax
// + 1 gives 0, all below the size of 16.
INSTANTIATE_TEST_SUITE_P(
    Cases, Sub,
    testing::Values(SubCase{"Whole", 0, 16, true}, SubCase{"LastByte", 15, 1, true},
                    SubCase{"OneBytePastTheEnd", 15, 2, false}, SubCase{"AtTheEnd", 16, 1, false},
                    SubCase{"BeyondTheEnd", 17, 1, false}, SubCase{"NoBytes", 4, 0, false},
                    SubCase{"LengthWrapsTheSum", 8, kMax - 7, false},
                    SubCase{"OffsetWrapsTheSum", kMax, 2, false}, SubCase{"LargestOffset", kMax, 1, false}),
    [](const testing::TestParamInfo<SubCase>& info) { return std::string(info.param.name); });

// Offset 16 leaves no bytes and a null pointer, not one past the end. At kMax, an unchecked 16 -
// kMax would wrap to a size of 17.
TEST(ByteRange, FromAnswersTheBytesUpToTheEnd) {
  for (const auto& [offset, size] : {std::pair<uint64_t, uint64_t>{0, 16}, {15, 1}, {16, 0}, {kMax, 0}}) {
    const ByteRange rest = kRange.From(offset);
    EXPECT_EQ(rest.size, size) << offset;
    EXPECT_EQ(rest.data(), size == 0 ? nullptr : reinterpret_cast<uint8_t*>(kBase + offset)) << offset;
  }
}

// A four-byte record at 12 ends exactly at 16, while one at 13 would need a 17th byte. At kMax - 1
// the end wraps to 2.
TEST(ByteRange, GetAnswersARecordOnlyWhenAllItsBytesLieInside) {
  EXPECT_EQ(kRange.Get<Le32>(12), reinterpret_cast<Le32*>(kBase + 12));
  EXPECT_EQ(kRange.Get<Le32>(13), nullptr);
  EXPECT_EQ(kRange.Get<Le32>(kMax - 1), nullptr);
}

}  // namespace

#include <gtest/gtest.h>

#include <cstring>

#include "common/bytes.h"
#include "handoff/hob.h"
#include "tests/support/hob_list.h"

namespace {

constexpr EFI_GUID kGuidA = {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
constexpr EFI_GUID kGuidB = {{0xB0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
constexpr uint64_t kValue = 0x1122334455667788ULL;

class HandoffTest : public testing::Test {
 protected:
  void Use(HobList& list) {
    HandoffList = list.address();
  }
  void TearDown() override { HandoffList = 0; }
};

TEST_F(HandoffTest, GuidsEqualComparesAllSixteenBytes) {
  EXPECT_TRUE(GuidsEqual(&kGuidA, &kGuidA));
  for (int i = 0; i < 16; ++i) {
    EFI_GUID other = kGuidA;
    other.bytes[i] ^= 0x80;
    EXPECT_FALSE(GuidsEqual(&kGuidA, &other)) << "byte " << i;
  }
}

TEST_F(HandoffTest, AppendsToEmptyListAtPhitPlus56) {
  HobList list({}, 64);
  WriteLe64(list.data(), 0);  // the PHIT's own header is never read
  Use(list);
  ASSERT_EQ(PublishInterface(&kGuidA, kValue), EFI_SUCCESS);

  const uint8_t* p = list.data();
  EXPECT_EQ(ReadLe16(p + 56), 0x0004);
  EXPECT_EQ(ReadLe16(p + 58), 32);
  EXPECT_EQ(ReadLe32(p + 60), 0u);
  EXPECT_EQ(std::memcmp(p + 64, kGuidA.bytes, 16), 0);
  EXPECT_EQ(ReadLe64(p + 80), kValue);
  EXPECT_EQ(ReadLe16(p + 88), 0xFFFF);
  EXPECT_EQ(list.end_of_list(), list.address() + 88);
  EXPECT_EQ(list.free_bottom(), list.address() + 96);
  EXPECT_EQ(list.free_top(), list.address() + list.size());
}

TEST_F(HandoffTest, EndOfListRecordMovesUnchanged) {
  HobList list({}, 32);
  // Odd bytes in the end-of-list record's length and reserved fields travel along.
  WriteLe16(list.data() + 58, 0x1234);
  WriteLe32(list.data() + 60, 0xDEADBEEF);
  Use(list);
  ASSERT_EQ(PublishInterface(&kGuidA, kValue), EFI_SUCCESS);
  EXPECT_EQ(ReadLe16(list.data() + 90), 0x1234);
  EXPECT_EQ(ReadLe32(list.data() + 92), 0xDEADBEEFu);
  // The new record, written where they were, has its own reserved field.
  EXPECT_EQ(ReadLe32(list.data() + 60), 0u);
}

TEST_F(HandoffTest, UpdatesExistingRecordInPlaceEvenWithNoFreeMemory) {
  // In front, passed over by their whole 16-bit HobLength and type: an
  // unused record (0xFFFE) of 301 bytes, neither a multiple of 8 nor below
  // 256, so the record sought is unaligned; then a record whose type has the
  // end-of-list type's low byte.
  HobList list({HobList::Other(0xFFFE, 301), HobList::Other(0x00FF, 8), HobList::Guid(kGuidA, 0)}, 0);
  Use(list);
  auto before = list.Snapshot();
  ASSERT_EQ(PublishInterface(&kGuidA, kValue), EFI_SUCCESS);
  auto after = list.Snapshot();
  const uint64_t value_offset = 56 + 301 + 8 + 24;
  EXPECT_EQ(ReadLe64(after.data() + value_offset), kValue);
  std::memset(after.data() + value_offset, 0, 8);
  EXPECT_EQ(after, before) << "only the value may change";
}

TEST_F(HandoffTest, ExactlyThirtyTwoFreeBytesFitOneRecord) {
  HobList list({}, 32);
  Use(list);
  ASSERT_EQ(PublishInterface(&kGuidA, kValue), EFI_SUCCESS);
  EXPECT_EQ(list.free_bottom(), list.free_top());
  auto before = list.Snapshot();
  EXPECT_EQ(PublishInterface(&kGuidB, kValue), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(list.Snapshot(), before);
}

TEST_F(HandoffTest, ThirtyOneFreeBytesRefuseWithoutWriting) {
  HobList list({HobList::Other(0x0003, 16)}, 31);
  Use(list);
  auto before = list.Snapshot();
  EXPECT_EQ(PublishInterface(&kGuidA, kValue), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(list.Snapshot(), before);
}

TEST_F(HandoffTest, SameGuidTwiceLeavesOneRecord) {
  HobList list({}, 96);
  Use(list);
  ASSERT_EQ(PublishInterface(&kGuidA, 1), EFI_SUCCESS);
  ASSERT_EQ(PublishInterface(&kGuidA, 2), EFI_SUCCESS);
  auto records = ParseHobList(list.data(), list.size());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].value, 2u);
  EXPECT_EQ(records[1].type, 0xFFFF);
}

TEST_F(HandoffTest, DuplicateNamesOnlyNearestToHeadIsUpdated) {
  HobList list({HobList::Guid(kGuidA, 10), HobList::Guid(kGuidA, 20)}, 0);
  Use(list);
  EXPECT_TRUE(UpdateGuidRecord(&kGuidA, kValue));
  auto records = ParseHobList(list.data(), list.size());
  EXPECT_EQ(records[0].value, kValue);
  EXPECT_EQ(records[1].value, 20u);
}

TEST_F(HandoffTest, LookAlikeOfAnotherTypeIsNotMatched) {
  // Type 0x0104 (the GUID type in its low byte) with the GUID at offset 8:
  // passed over, so a new record is appended.
  HobList::Record look_alike = HobList::Guid(kGuidA, 10);
  look_alike.type = 0x0104;
  HobList list({look_alike}, 32);
  Use(list);
  EXPECT_FALSE(UpdateGuidRecord(&kGuidA, kValue));
  ASSERT_EQ(PublishInterface(&kGuidA, kValue), EFI_SUCCESS);
  auto records = ParseHobList(list.data(), list.size());
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(ReadLe64(list.data() + 56 + 24), 10u);
  EXPECT_EQ(records[1].type, 0x0004);
  EXPECT_EQ(records[1].value, kValue);
}

TEST_F(HandoffTest, LongerMatchingRecordKeepsItsLengthAndOtherBytes) {
  HobList::Record longer = HobList::Guid(kGuidA, 0, 48);
  std::memset(longer.bytes.data() + 32, 0x77, 16);
  HobList list({longer}, 0);
  Use(list);
  auto before = list.Snapshot();
  ASSERT_EQ(PublishInterface(&kGuidA, kValue), EFI_SUCCESS);
  auto after = list.Snapshot();
  EXPECT_EQ(ReadLe64(after.data() + 56 + 24), kValue);
  std::memset(after.data() + 56 + 24, 0, 8);
  EXPECT_EQ(after, before);
}

// Malformed lists: the walk must end, nothing may be written outside the
// list and its free memory (the allocation is exactly that size), and the
// list is left as it was.
struct MalformedCase {
  const char* name;
  std::vector<HobList::Record> records;
  void (*damage)(HobList&);
};

class MalformedListTest : public HandoffTest, public testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedListTest, RefusedWithoutWriting) {
  HobList list(GetParam().records, 64);
  GetParam().damage(list);
  Use(list);
  auto before = list.Snapshot();
  EXPECT_FALSE(UpdateGuidRecord(&kGuidA, kValue));
  EXPECT_EQ(PublishInterface(&kGuidA, kValue), EFI_INVALID_PARAMETER);
  EXPECT_EQ(list.Snapshot(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, MalformedListTest,
    testing::Values(
        MalformedCase{"ZeroLengthRecord", {HobList::Other(0x0002, 16)},
                      [](HobList& l) { WriteLe16(l.data() + 58, 0); }},
        MalformedCase{"LengthBelowHeader", {HobList::Other(0x0002, 16)},
                      [](HobList& l) { WriteLe16(l.data() + 58, 7); }},
        // A length of 4 would step onto bytes inside the record that read as
        // a GUID record of the name sought, ending where the record ends.
        MalformedCase{"LengthBelowHeaderOntoALookAlike", {HobList::Other(0x0002, 48)},
                      [](HobList& l) {
                        WriteLe16(l.data() + 58, 4);
                        WriteLe16(l.data() + 60, 0x0004);
                        WriteLe16(l.data() + 62, 44);
                        std::memcpy(l.data() + 68, kGuidA.bytes, 16);
                      }},
        MalformedCase{"NoEndOfListRecord", {HobList::Other(0x0002, 16)},
                      [](HobList& l) { WriteLe16(l.data() + l.end_offset(), 0x0002); }},
        MalformedCase{"RecordRunsPastEndOfList", {HobList::Other(0x0002, 16)},
                      [](HobList& l) { WriteLe16(l.data() + 58, 0xFFF0); }},
        MalformedCase{"EndOfListRecordBeforeEfiEndOfHobList", {HobList::Other(0x0002, 16)},
                      [](HobList& l) { WriteLe16(l.data() + 56, 0xFFFF); }},
        // A walk that did not notice would never find a record past the
        // end, and would update the record of the name sought.
        MalformedCase{"EndOfListBeforeFirstRecord", {HobList::Guid(kGuidA, 0)},
                      [](HobList& l) { l.set_end_of_list(l.address() + 48); }},
        // Below the PHIT itself: a walk bounded by the difference, wrapped,
        // would reach the record of the name sought.
        MalformedCase{"EndOfListBelowThePhit", {HobList::Guid(kGuidA, 0)},
                      [](HobList& l) { l.set_end_of_list(l.address() - 8); }},
        // One byte short in each: the value's last byte would land on the
        // end-of-list record behind it, the name's last byte be read from it.
        MalformedCase{"MatchingRecordShorterThan32", {HobList::Guid(kGuidA, 0, 31)}, [](HobList&) {}},
        MalformedCase{"GuidRecordTooShortForName", {HobList::Guid(kGuidB, 0, 23)}, [](HobList&) {}},
        MalformedCase{"FreeTopBelowBottom", {},
                      [](HobList& l) { l.set_free_top(l.free_bottom() - 1); }},
        // The top still lies 72 bytes above the list's end, room enough for
        // the append were the inverted free memory not noticed.
        MalformedCase{"FreeBottomAboveTop", {},
                      [](HobList& l) { l.set_free_bottom(l.free_top() + 1); }},
        // 39 bytes "free", all below the end-of-list record, where the
        // append would write.
        MalformedCase{"FreeMemoryBelowListEnd", {},
                      [](HobList& l) {
                        l.set_free_bottom(l.end_of_list() - 40);
                        l.set_free_top(l.end_of_list() - 1);
                      }},
        MalformedCase{"FreeMemoryOverlapsListEnd", {},
                      // 32 bytes "free", but the new record and the moved
                      // end-of-list record would end one byte past the top.
                      [](HobList& l) {
                        l.set_free_bottom(l.end_of_list() + 7);
                        l.set_free_top(l.end_of_list() + 39);
                      }}),
    [](const testing::TestParamInfo<MalformedCase>& info) { return info.param.name; });

TEST_F(HandoffTest, GuidRecordWithoutDataIsPassedOver) {
  // A 24-byte GUID record of another name is well formed and not matched.
  HobList list({HobList::Guid(kGuidB, 0, 24)}, 32);
  Use(list);
  EXPECT_EQ(PublishInterface(&kGuidA, kValue), EFI_SUCCESS);
  auto records = ParseHobList(list.data(), list.size());
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].value, kValue);
}

}  // namespace

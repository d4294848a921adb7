/*
 * Runs DriverEntry on hand-off lists built in memory, then parses the list again and checks the
 * records, the list bounds, HandoffList and the recorded port writes. ExpectedItems gives the
 * order and values that the publishing tests compare against. The service tables, HandoffList and
 * the port recorder are globals shared by the tests, so the fixture resets the last two around
 * each test, while the tables keep whatever an earlier run left in them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>

#include "entry/entry.h"
#include "handoff/hob.h"
#include "tests/support/hob_list.h"
#include "tests/support/port_recorder.h"

namespace {

struct Published {
  const EFI_GUID* guid;
  uint64_t value;
};

// T may be an object or a function type, so tables and the bare function AnswerSuccess both turn
// into the 64-bit form a record's value has.
template <typename T>
uint64_t Address(T* p) {
  return reinterpret_cast<uintptr_t>(p);
}

// The seven items in publication order, with the values their records must carry.
std::vector<Published> ExpectedItems() {
  return {
      {&CacheFlushTableGuid, Address(&CacheFlushTable)},
      {&JumpContextTableGuid, Address(&JumpContextTable)},
      {&ImageLoaderTableGuid, Address(&ImageLoaderTable)},
      {&EFI_DECOMPRESS_PROTOCOL_GUID, Address(&DecompressProtocol)},
      {&ExtendedDecompressTableGuid, Address(&ExtendedDecompressTable)},
      {&MachineRelocateTableGuid, Address(&MachineRelocateTable)},
      {&ReportStatusGuid, Address(&AnswerSuccess)},
  };
}

// Compared as a whole vector, so order, port and value must all match. The two bytes for 0x3FB
// differ only in bit 7 (0x87, then 0x07); on a PC serial port that bit switches 0x3F8 and 0x3F9 to
// the divisor, so the writes between them must stay between them.
const std::vector<PortWrite> kDefaultSerialWrites = {
    {0x3FB, 0x87}, {0x3F9, 0x00}, {0x3F8, 0x01}, {0x3FB, 0x07}};

class EntryTest : public testing::Test {
 protected:
  void SetUp() override { RecordedPortWrites().clear(); }
  // The entry leaves the list's address in HandoffList, and each test's HobList is gone once its
  // body ends. Without this reset a stale address would remain, and the null-list test, which
  // expects 0, would depend on test order.
  void TearDown() override { HandoffList = 0; }
};

// Every byte of every name: a consumer finds a record only by all sixteen.
TEST_F(EntryTest, GuidsHaveTheirStoredBytes) {
  // The bytes are spelled out because the other tests compare records with these same constants
  // and would not notice a wrong byte in one. The first four names differ only in their first two
  // bytes.
  const struct {
    const EFI_GUID* guid;
    uint8_t bytes[16];
  } kStored[] = {
      {&CacheFlushTableGuid,
       {0xFC, 0x7C, 0x11, 0xD8, 0xA6, 0x94, 0xD4, 0x11, 0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}},
      {&JumpContextTableGuid,
       {0x02, 0x7D, 0x11, 0xD8, 0xA6, 0x94, 0xD4, 0x11, 0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}},
      {&ImageLoaderTableGuid,
       {0xFF, 0x7C, 0x11, 0xD8, 0xA6, 0x94, 0xD4, 0x11, 0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}},
      {&EFI_DECOMPRESS_PROTOCOL_GUID,
       {0xFE, 0x7C, 0x11, 0xD8, 0xA6, 0x94, 0xD4, 0x11, 0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}},
      {&ExtendedDecompressTableGuid,
       {0x9C, 0xF2, 0x4C, 0xE8, 0x1F, 0x19, 0xAE, 0x4E, 0x96, 0xE1, 0xF4, 0x6A, 0xEC, 0xEA, 0xEA, 0x0B}},
      {&MachineRelocateTableGuid,
       {0x8E, 0x19, 0x44, 0x9A, 0xA2, 0xA4, 0xE6, 0x44, 0x8A, 0x1F, 0x39, 0xBE, 0xFD, 0xAC, 0x89, 0x6F}},
      {&ReportStatusGuid,
       {0x28, 0xB8, 0xB2, 0xD2, 0x26, 0x08, 0xA7, 0x48, 0xB3, 0xDF, 0x98, 0x3C, 0x00, 0x60, 0x24, 0xF0}},
  };
  for (size_t i = 0; i < std::size(kStored); ++i) {
    EXPECT_EQ(std::memcmp(kStored[i].guid->bytes, kStored[i].bytes, 16), 0) << "item " << i + 1;
  }
}

// The two decompression tables share GetInfo and differ only in Decompress, so that slot is what
// tells them apart. The checks are EXPECTs, so one run reports every wrong slot, and the caller's
// trace tells which call failed.
void ExpectTablesHoldTheirServices() {
  EXPECT_EQ(CacheFlushTable.FlushCache, &AnswerSuccess);
  EXPECT_EQ(JumpContextTable.SaveContext, &SaveContext);
  EXPECT_EQ(JumpContextTable.ResumeContext, &ResumeContext);
  EXPECT_EQ(JumpContextTable.ContextSize, 96u);
  EXPECT_EQ(ImageLoaderTable.InspectImage, &InspectImage);
  EXPECT_EQ(ImageLoaderTable.LoadImage, &LoadImage);
  EXPECT_EQ(ImageLoaderTable.RelocateImage, &RelocateImage);
  EXPECT_EQ(ImageLoaderTable.UnloadImage, &AnswerSuccess);
  EXPECT_EQ(DecompressProtocol.GetInfo, &GetInfo);
  EXPECT_EQ(DecompressProtocol.Decompress, &DecompressFourBit);
  EXPECT_EQ(ExtendedDecompressTable.GetInfo, &GetInfo);
  EXPECT_EQ(ExtendedDecompressTable.Decompress, &DecompressFiveBit);
  EXPECT_EQ(MachineRelocateTable.FirstHook, &MachineRelocate);
  EXPECT_EQ(MachineRelocateTable.SecondHook, &MachineRelocate);
}

// As the image holds them (when no earlier test has run the entry), and as
// the entry leaves them after storing some of their slots again.
TEST_F(EntryTest, TablesHoldTheirServices) {
  {
    SCOPED_TRACE("before the entry");
    ExpectTablesHoldTheirServices();
  }
  HobList list({}, 224);
  ASSERT_EQ(DriverEntry(list.data()), EFI_SUCCESS);
  SCOPED_TRACE("after the entry");
  ExpectTablesHoldTheirServices();
}

// The entry stores the function slots of the cache flush, jump context and
// both decompression tables again before publishing them: slots that were
// overwritten after an earlier run hold their services when the records are
// written again.
TEST_F(EntryTest, ARunStoresTheSlotsOfFourTablesAgain) {
  HobList list({}, 224);
  ASSERT_EQ(DriverEntry(list.data()), EFI_SUCCESS);
  // Only slots that the entry stores again are cleared. The tables are global, so a slot cleared
  // in one of the other two would stay null for the tests that follow.
  CacheFlushTable.FlushCache = nullptr;
  JumpContextTable.SaveContext = nullptr;
  JumpContextTable.ResumeContext = nullptr;
  DecompressProtocol = {nullptr, nullptr};
  ExtendedDecompressTable = {nullptr, nullptr};
  // The first run used all 224 free bytes, so this one succeeds by finding its records already
  // present.
  ASSERT_EQ(DriverEntry(list.data()), EFI_SUCCESS);
  ExpectTablesHoldTheirServices();
}

TEST_F(EntryTest, PublishesSevenRecordsInOrder) {
  HobList list({HobList::Other(0x0003, 24)}, 224);
  // Both bounds are read before the run because publishing moves them.
  const uint64_t end = list.end_of_list();
  const uint64_t bottom = list.free_bottom();
  ASSERT_EQ(DriverEntry(list.data()), EFI_SUCCESS);
  EXPECT_EQ(HandoffList, list.address());

  auto records = ParseHobList(list.data(), list.size());
  auto expected = ExpectedItems();
  ASSERT_EQ(records.size(), 1 + expected.size() + 1);
  for (size_t i = 0; i < expected.size(); ++i) {
    const ParsedRecord& r = records[1 + i];
    // The PHIT takes 56 bytes and the existing record 24, so the first new record lies at offset
    // 80, the second at 112 and the seventh at 272. The end-of-list record moves from 80 to 304,
    // which is 7 * 32 = 224 bytes.
    EXPECT_EQ(r.offset, end - list.address() + 32 * i) << "item " << i + 1;
    EXPECT_EQ(r.type, 0x0004);
    EXPECT_EQ(r.length, 32);
    EXPECT_TRUE(GuidsEqual(&r.name, expected[i].guid)) << "item " << i + 1;
    EXPECT_EQ(r.value, expected[i].value) << "item " << i + 1;
  }
  EXPECT_EQ(records.back().type, 0xFFFF);
  EXPECT_EQ(list.end_of_list(), end + 224);
  EXPECT_EQ(list.free_bottom(), bottom + 224);
  EXPECT_EQ(list.free_bottom(), list.free_top());
  EXPECT_EQ(RecordedPortWrites(), kDefaultSerialWrites);
}

class RoomForKTest : public EntryTest, public testing::WithParamInterface<int> {};

TEST_P(RoomForKTest, PublishesTheFirstKAndStillProgramsTheLine) {
  const int k = GetParam();
  // The 31 spare bytes are one too few for another record. With k = 2 there are 95 free bytes: two
  // records take 64 and the third is refused. The entry still answers success, even with k = 0,
  // where only the end-of-list record remains.
  HobList list({}, 32 * k + 31);
  ASSERT_EQ(DriverEntry(list.data()), EFI_SUCCESS);
  auto records = ParseHobList(list.data(), list.size());
  auto expected = ExpectedItems();
  ASSERT_EQ(records.size(), static_cast<size_t>(k) + 1);
  for (int i = 0; i < k; ++i) EXPECT_TRUE(GuidsEqual(&records[i].name, expected[i].guid));
  EXPECT_EQ(records.back().type, 0xFFFF);
  EXPECT_EQ(list.free_top() - list.free_bottom(), 31u);
  EXPECT_EQ(RecordedPortWrites(), kDefaultSerialWrites);
}

// Range excludes its upper bound, so k runs from 0 to 6; room for all seven is covered by the
// tests that pass 224.
INSTANTIATE_TEST_SUITE_P(K, RoomForKTest, testing::Range(0, 7));

TEST_F(EntryTest, SecondRunUpdatesInPlace) {
  HobList list({}, 224);
  ASSERT_EQ(DriverEntry(list.data()), EFI_SUCCESS);
  auto after_first = list.Snapshot();
  ASSERT_EQ(DriverEntry(list.data()), EFI_SUCCESS);
  EXPECT_EQ(list.Snapshot(), after_first);
  // Four writes per run: the recorder is cleared in SetUp, not between the runs, and the line is
  // programmed again each time.
  EXPECT_EQ(RecordedPortWrites().size(), 8u);
}

TEST_F(EntryTest, PreexistingRecordIsUpdatedAndOthersAppended) {
  // Room for exactly the six items that are missing. The image loader's record keeps its place at
  // the head, so the cache flush and jump context records move back to 1 and 2, while the items
  // from the decompress protocol on keep their usual positions 3 to 6.
  HobList list({HobList::Guid(ImageLoaderTableGuid, 0xABCD)}, 6 * 32);
  ASSERT_EQ(DriverEntry(list.data()), EFI_SUCCESS);
  auto records = ParseHobList(list.data(), list.size());
  ASSERT_EQ(records.size(), 8u);
  EXPECT_TRUE(GuidsEqual(&records[0].name, &ImageLoaderTableGuid));
  EXPECT_EQ(records[0].value, Address(&ImageLoaderTable));
  EXPECT_TRUE(GuidsEqual(&records[1].name, &CacheFlushTableGuid));
  EXPECT_TRUE(GuidsEqual(&records[3].name, &EFI_DECOMPRESS_PROTOCOL_GUID));
  EXPECT_TRUE(GuidsEqual(&records[6].name, &ReportStatusGuid));
  EXPECT_EQ(list.free_bottom(), list.free_top());
}

TEST_F(EntryTest, FullListStillUpdatesALaterPresentItem) {
  // No room at all, but the status reporter's record exists: it is updated.
  HobList list({HobList::Guid(ReportStatusGuid, 0)}, 0);
  ASSERT_EQ(DriverEntry(list.data()), EFI_SUCCESS);
  auto records = ParseHobList(list.data(), list.size());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].value, Address(&AnswerSuccess));
}

TEST_F(EntryTest, NullListIsRefusedWithoutTouchingAnything) {
  EXPECT_EQ(DriverEntry(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(HandoffList, 0u);
  EXPECT_TRUE(RecordedPortWrites().empty());
}

TEST_F(EntryTest, GettersReturnTheirTables) {
  // The pointers start null so that a getter answering success without storing its table fails the
  // comparisons below.
  CacheFlushTableLayout* cache_flush = nullptr;
  JumpContextTableLayout* jump = nullptr;
  ImageLoaderTableLayout* loader = nullptr;
  MachineRelocateTableLayout* machine = nullptr;
  EXPECT_EQ(GetCacheFlushTable(&cache_flush), EFI_SUCCESS);
  EXPECT_EQ(GetJumpContextTable(&jump), EFI_SUCCESS);
  EXPECT_EQ(GetImageLoaderTable(0, &loader, 0), EFI_SUCCESS);
  // This getter also accepts a null output pointer and still answers success.
  EXPECT_EQ(GetImageLoaderTable(0, nullptr, 0), EFI_SUCCESS);
  EXPECT_EQ(GetMachineRelocateTable(&machine), EFI_SUCCESS);
  EXPECT_EQ(cache_flush, &CacheFlushTable);
  EXPECT_EQ(jump, &JumpContextTable);
  EXPECT_EQ(loader, &ImageLoaderTable);
  EXPECT_EQ(machine, &MachineRelocateTable);
}

}  // namespace

// RelocateImage: the image base, each entry type, the fixup log, and
// directories, blocks and fields that do not fit (each in exactly sized
// memory and log, so an unbounded walk trips AddressSanitizer).
#include <gtest/gtest.h>

#include <cstring>

#include "host/imagefile/image_file.h"
#include "host/te/te_image.h"
#include "synthetic_image.h"

namespace image_test {
namespace {

using baton::ImageBuffer;

constexpr uint64_t kLinkedBase = 0x10000000;
constexpr uint16_t kHigh = 0x1000, kLow = 0x2000, kHighLow = 0x3000, kHighAdj = 0x4000, kDir64 = 0xA000;

// The page of fields at RVA 0x1000.
std::vector<uint8_t> FieldPage() {
  std::vector<uint8_t> page(0x1000, 0);
  for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<uint8_t>(i * 13);
  Put16(page, 0x10, 0xFFFF);
  Put16(page, 0x20, 0x1234);
  Put32(page, 0x40, 0x11223344);
  Put64(page, 0x80, 0x1122334455667788);
  return page;
}

// Fields at 0x1000, the relocation directory in a section at 0x2000 of
// exactly its size; SizeOfImage 0x3000 unless the fixture says otherwise.
BuiltImage WithDirectory(const std::vector<uint8_t>& directory, PeFixture fixture = {}) {
  fixture.raw_at_rva = true;
  fixture.sections = {{0x1000, std::nullopt, FieldPage()}, {0x2000, std::nullopt, directory}};
  fixture.directories[5] = {0x2000, static_cast<uint32_t>(directory.size())};
  if (!fixture.size_of_image) fixture.size_of_image = 0x3000;
  return BuildPe(fixture);
}

void WriteLe32Bytes(uint8_t* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

struct Loaded {
  ImageContext context;
  ImageBuffer memory;
  uint8_t* At(uint64_t offset) const { return memory.data() + offset; }
};

Loaded Load(const std::vector<uint8_t>& file) {
  Loaded l{baton::ContextForFile(file), {}};
  EXPECT_EQ(InspectImage(nullptr, &l.context), EFI_SUCCESS);
  l.memory = ImageBuffer(l.context.image_size, 0x1000);
  std::memset(l.memory.data(), 0, l.memory.size());
  l.context.base_address = l.memory.address();
  EXPECT_EQ(LoadImage(nullptr, &l.context), EFI_SUCCESS);
  return l;
}

struct EntryCase {
  const char* name;
  uint16_t entry;
  uint64_t adjustment;
  uint32_t offset;
  unsigned width;
  uint64_t expected;
};

class EntryTypes : public testing::TestWithParam<EntryCase> {};

TEST_P(EntryTypes, ChangeOnlyTheirField) {
  const EntryCase& c = GetParam();
  const BuiltImage image = WithDirectory(RelocationBlock(0x1000, {c.entry}));
  Loaded l = Load(image.bytes);
  l.context.relocate_to = kLinkedBase + c.adjustment;
  ASSERT_EQ(RelocateImage(nullptr, &l.context), EFI_SUCCESS);
  EXPECT_EQ(l.context.error_code, IMAGE_ERR_NONE);
  EXPECT_EQ(ReadLe64(l.At(0x40 + 0x30)), kLinkedBase + c.adjustment);  // ImageBase
  std::vector<uint8_t> expected = FieldPage();
  for (unsigned i = 0; i < c.width; ++i) expected[c.offset + i] = static_cast<uint8_t>(c.expected >> (8 * i));
  for (uint32_t i = 0; i < 0x1000; ++i) ASSERT_EQ(*l.At(0x1000 + i), expected[i]) << "at 0x1000 + " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EntryTypes,
    testing::Values(EntryCase{"Absolute", 0x0080, 0x10000, 0x80, 0, 0},
                    EntryCase{"HighAddsBitsSixteenUp", kHigh | 0x20, 0x10000, 0x20, 2, 0x1235},
                    // The low half of the adjustment is dropped, not rounded
                    // into the high half (that is HIGHADJ's business).
                    EntryCase{"HighDropsTheLowHalf", kHigh | 0x20, 0x1FFFF, 0x20, 2, 0x1235},
                    EntryCase{"LowAddsLowBits", kLow | 0x20, 0x10000, 0x20, 2, 0x1234},
                    EntryCase{"LowWrapsWithoutCarry", kLow | 0x10, 1, 0x10, 2, 0x0000},
                    EntryCase{"HighLow", kHighLow | 0x40, 0x10000, 0x40, 4, 0x11233344},
                    EntryCase{"Dir64", kDir64 | 0x80, 0x10000, 0x80, 8, 0x1122334455677788}),
    [](const testing::TestParamInfo<EntryCase>& info) { return std::string(info.param.name); });

TEST(RelocateImageTest, NullContextIsRefused) {
  EXPECT_EQ(RelocateImage(nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST(RelocateImageTest, StrippedRelocationsChangeNothing) {
  const BuiltImage image = WithDirectory(RelocationBlock(0x1000, {kDir64 | 0x80}));
  Loaded l = Load(image.bytes);
  l.context.relocs_stripped = 1;
  l.context.relocate_to = 0x20000000;
  l.context.error_code = IMAGE_ERR_ADDRESS;  // a code left by an earlier call
  const std::vector<uint8_t> before(l.At(0), l.At(l.memory.size()));
  EXPECT_EQ(RelocateImage(nullptr, &l.context), EFI_SUCCESS);
  EXPECT_EQ(l.context.error_code, IMAGE_ERR_NONE);
  EXPECT_EQ(std::memcmp(l.At(0), before.data(), before.size()), 0);
}

TEST(RelocateImageTest, ImageLinkedAtZeroMovesToItsLoadAddress) {
  PeFixture fixture;
  fixture.image_base = 0;
  const BuiltImage image = WithDirectory(RelocationBlock(0x1000, {kDir64 | 0x80}), fixture);
  Loaded l = Load(image.bytes);
  ASSERT_EQ(RelocateImage(nullptr, &l.context), EFI_SUCCESS);
  EXPECT_EQ(ReadLe64(l.At(0x80 + 0x1000)), 0x1122334455667788 + l.memory.address());
  EXPECT_EQ(ReadLe64(l.At(0x40 + 0x30)), l.memory.address());
}

TEST(RelocateImageTest, Pe32AboveFourGigabytesKeepsLowBits) {
  PeFixture fixture;
  fixture.machine = 0x14C;
  fixture.magic = 0x10B;
  const BuiltImage image = WithDirectory(RelocationBlock(0x1000, {kHighLow | 0x40}), fixture);
  Loaded l = Load(image.bytes);
  l.context.relocate_to = 0x120000000;
  ASSERT_EQ(RelocateImage(nullptr, &l.context), EFI_SUCCESS);
  EXPECT_EQ(ReadLe32(l.At(0x40 + 0x34)), 0x20000000u);
  EXPECT_EQ(ReadLe32(l.At(0x1040)), 0x11223344u + 0x10000000u);
}

TEST(RelocateImageTest, Amd64WithPe32MagicUsesPe32PlusLayout) {
  PeFixture fixture;
  fixture.magic = 0x10B;
  fixture.pe32_layout = false;
  const BuiltImage image = WithDirectory(RelocationBlock(0x1000, {kDir64 | 0x80}), fixture);
  Loaded l = Load(image.bytes);
  l.context.relocate_to = 0x123450000;
  ASSERT_EQ(RelocateImage(nullptr, &l.context), EFI_SUCCESS);
  EXPECT_EQ(ReadLe64(l.At(0x40 + 0x30)), 0x123450000u);
  EXPECT_EQ(ReadLe64(l.At(0x1080)), 0x1122334455667788 + 0x123450000 - kLinkedBase);
}

// Directories that are absent, empty or outside: the image base is
// rewritten, no field changes.
struct DirectoryCase {
  const char* name;
  uint32_t rva_count;
  uint32_t directory_rva;
  uint32_t directory_size;
  uint32_t error_code;
};

class Directories : public testing::TestWithParam<DirectoryCase> {};

TEST_P(Directories, WalkNothing) {
  const DirectoryCase& c = GetParam();
  PeFixture fixture;
  fixture.rva_count = c.rva_count;
  BuiltImage image = WithDirectory(RelocationBlock(0x1000, {kDir64 | 0x80}), fixture);
  Put32(image.bytes, 0x40 + 0xB0, c.directory_rva);
  Put32(image.bytes, 0x40 + 0xB4, c.directory_size);
  Loaded l = Load(image.bytes);
  l.context.relocate_to = 0x20000000;
  EXPECT_EQ(RelocateImage(nullptr, &l.context), EFI_SUCCESS);
  EXPECT_EQ(l.context.error_code, c.error_code);
  EXPECT_EQ(ReadLe64(l.At(0x40 + 0x30)), 0x20000000u);
  EXPECT_EQ(ReadLe64(l.At(0x1080)), 0x1122334455667788u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Directories,
    testing::Values(DirectoryCase{"FiveDirectories", 5, 0x2000, 16, IMAGE_ERR_NONE},
                    DirectoryCase{"AtZeroOfSizeZero", 16, 0, 0, IMAGE_ERR_ADDRESS},
                    DirectoryCase{"InsideOfSizeZero", 16, 0x2000, 0, IMAGE_ERR_NONE},
                    DirectoryCase{"StartOutside", 16, 0x3000, 12, IMAGE_ERR_ADDRESS},
                    DirectoryCase{"EndOutside", 16, 0x2FF8, 12, IMAGE_ERR_ADDRESS}),
    [](const testing::TestParamInfo<DirectoryCase>& info) { return std::string(info.param.name); });

// A directory that fills the last page of the image, 0x2000..0x3000.
std::vector<uint8_t> PageFillingDirectory(uint32_t first_block_size) {
  std::vector<uint8_t> directory = RelocationBlock(0x1000, {kDir64 | 0x80}, first_block_size);
  directory.resize(0x1000, 0);
  return directory;
}

struct WalkCase {
  const char* name;
  std::vector<uint8_t> directory;
  EFI_STATUS status;
  uint32_t error_code;
  bool first_field_fixed;
};

class BlockWalk : public testing::TestWithParam<WalkCase> {};

TEST_P(BlockWalk, StaysInsideTheDirectory) {
  const WalkCase& c = GetParam();
  const BuiltImage image = WithDirectory(c.directory);
  Loaded l = Load(image.bytes);
  l.context.relocate_to = kLinkedBase + 0x10000;
  EXPECT_EQ(RelocateImage(nullptr, &l.context), c.status);
  EXPECT_EQ(l.context.error_code, c.error_code);
  EXPECT_EQ(ReadLe64(l.At(0x1080)), 0x1122334455667788u + (c.first_field_fixed ? 0x10000 : 0));
}

std::vector<uint8_t> TwoBlocks(std::vector<uint8_t> first, const std::vector<uint8_t>& second) {
  return Concat(std::move(first), second);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BlockWalk,
    testing::Values(
        WalkCase{"BlockEndingAtImageEnd", PageFillingDirectory(0x1000), EFI_SUCCESS, IMAGE_ERR_NONE, true},
        WalkCase{"BlockOneBytePastImageEnd", PageFillingDirectory(0x1001), EFI_LOAD_ERROR, IMAGE_ERR_RELOC, false},
        WalkCase{"EmptyBlockThenNext",
                 TwoBlocks(RelocationBlock(0x1000, {}), RelocationBlock(0x1000, {kDir64 | 0x80})),
                 EFI_SUCCESS, IMAGE_ERR_NONE, true},
        // A bare 8-byte header is a whole block, also as the directory's last.
        WalkCase{"EmptyBlockLast",
                 TwoBlocks(RelocationBlock(0x1000, {kDir64 | 0x80}), RelocationBlock(0x1000, {})),
                 EFI_SUCCESS, IMAGE_ERR_NONE, true},
        // The walk goes on only while a block starts before the directory's
        // last byte: one byte after the last block is no block.
        WalkCase{"OneByteAfterTheLastBlock", Concat(RelocationBlock(0x1000, {kDir64 | 0x80}), {0}),
                 EFI_SUCCESS, IMAGE_ERR_NONE, true},
        WalkCase{"HighAdjAfterAFixup", RelocationBlock(0x1000, {kDir64 | 0x80, kHighAdj | 0x40}),
                 EFI_UNSUPPORTED, IMAGE_ERR_RELOC, true},
        WalkCase{"MachineSpecificFive", RelocationBlock(0x1000, {0x5000 | 0x40}), EFI_UNSUPPORTED,
                 IMAGE_ERR_RELOC, false},
        WalkCase{"MachineSpecificEleven", RelocationBlock(0x1000, {0xB000 | 0x40}), EFI_UNSUPPORTED,
                 IMAGE_ERR_RELOC, false},
        // Block Size 0 would hold the walk in place for ever.
        WalkCase{"BlockSizeZero", TwoBlocks(RelocationBlock(0x1000, {kDir64 | 0x80}), RelocationBlock(0x1000, {0}, 0)),
                 EFI_LOAD_ERROR, IMAGE_ERR_RELOC, true},
        // The last block header starts 4 bytes before the image's end.
        WalkCase{"BlockHeaderAcrossImageEnd", PageFillingDirectory(0xFFC), EFI_LOAD_ERROR, IMAGE_ERR_RELOC, true},
        // A block whose entries run on past the directory's end.
        WalkCase{"BlockPastDirectoryEnd", RelocationBlock(0x1000, {kDir64 | 0x80}, 0x20), EFI_LOAD_ERROR,
                 IMAGE_ERR_RELOC, false},
        // An odd Block Size: the next block starts right behind it, on the
        // second byte of its last entry (here padding; it reads 0x0000).
        WalkCase{"OddBlockSizeThenNext",
                 TwoBlocks(Concat(RelocationBlock(0x1000, {0}, 11), {0}), RelocationBlock(0x1000, {kDir64 | 0x80})),
                 EFI_SUCCESS, IMAGE_ERR_NONE, true},
        // An odd Block Size at the directory's end: its last entry's second
        // byte lies beyond.
        WalkCase{"OddBlockSizeAtDirectoryEnd",
                 Concat(RelocationBlock(0x1000, {kDir64 | 0x80}, 11), {0}), EFI_LOAD_ERROR,
                 IMAGE_ERR_RELOC, false},
        WalkCase{"PageOutsideTheImage", RelocationBlock(0x3000, {kDir64 | 0x80}), EFI_LOAD_ERROR,
                 IMAGE_ERR_RELOC, false},
        // Refused for its page alone, even with nothing to fix in it.
        WalkCase{"PageOutsideTheImageOnlyPadding", RelocationBlock(0x3000, {0}), EFI_LOAD_ERROR,
                 IMAGE_ERR_RELOC, false},
        // The page at 0x2000 is the image's last; a DIR64 at 0xFFC would
        // write 4 bytes past its end.
        WalkCase{"FieldAcrossImageEnd",
                 RelocationBlock(0x2000, {kDir64 | 0xFF0, kDir64 | 0xFFC}), EFI_LOAD_ERROR, IMAGE_ERR_RELOC,
                 false},
        // A page 0x1004 bytes before the end holds every 2-byte field, but a
        // DIR64 at its last offset, 0xFFF, would run 3 bytes past the end.
        WalkCase{"WideFieldAtLastOffsetAcrossImageEnd", RelocationBlock(0x1FFC, {kDir64 | 0xFFF}),
                 EFI_LOAD_ERROR, IMAGE_ERR_RELOC, false}),
    [](const testing::TestParamInfo<WalkCase>& info) { return std::string(info.param.name); });

TEST(RelocateImageTest, ZeroAdjustmentStillLogsEveryRecord) {
  const BuiltImage image = WithDirectory(
      RelocationBlock(0x1000, {kHigh | 0x20, kLow | 0x10, kHighLow | 0x40, kDir64 | 0x80, 0}));
  Loaded l = Load(image.bytes);
  std::vector<uint8_t> log(l.context.fixup_log_size, 0xEE);
  l.context.fixup_log = log.data();
  l.context.relocate_to = kLinkedBase;
  ASSERT_EQ(RelocateImage(nullptr, &l.context), EFI_SUCCESS);
  EXPECT_EQ(ReadLe16(&log[0]), 0x1234);
  EXPECT_EQ(ReadLe16(&log[2]), 0xFFFF);
  EXPECT_EQ(ReadLe32(&log[4]), 0x11223344u);
  EXPECT_EQ(ReadLe64(&log[8]), 0x1122334455667788u);
  EXPECT_EQ(log[16], 0xEE);
  EXPECT_EQ(l.context.fixup_log, log.data());
}

TEST(RelocateImageTest, LogRecordsAreAlignedByAddress) {
  const BuiltImage image = WithDirectory(RelocationBlock(0x1000, {kLow | 0x20, kDir64 | 0x80}));
  Loaded l = Load(image.bytes);
  alignas(8) uint8_t log[32];
  std::memset(log, 0xEE, sizeof(log));
  l.context.fixup_log = log;
  l.context.relocate_to = kLinkedBase + 0x10001;
  ASSERT_EQ(RelocateImage(nullptr, &l.context), EFI_SUCCESS);
  EXPECT_EQ(ReadLe16(&log[0]), 0x1235);
  for (int i = 2; i < 8; ++i) EXPECT_EQ(log[i], 0xEE) << i;
  EXPECT_EQ(ReadLe64(&log[8]), 0x1122334455667788u + 0x10001);

  // Relocates an image of the one `entry` for its linked base, logging from
  // `start` bytes into a fresh log.
  auto log_one = [&log](uint16_t entry, int start) {
    const BuiltImage image = WithDirectory(RelocationBlock(0x1000, {entry}));
    Loaded m = Load(image.bytes);
    std::memset(log, 0xEE, sizeof(log));
    m.context.fixup_log = log + start;
    m.context.relocate_to = kLinkedBase;
    ASSERT_EQ(RelocateImage(nullptr, &m.context), EFI_SUCCESS);
  };
  // From a start 2 over a multiple of 4, a HIGHLOW record moves 2 bytes on.
  log_one(kHighLow | 0x40, 2);
  EXPECT_EQ(ReadLe16(&log[2]), 0xEEEE);
  EXPECT_EQ(ReadLe32(&log[4]), 0x11223344u);
  // A 2-byte record goes at the cursor, even at an odd address.
  log_one(kLow | 0x20, 1);
  EXPECT_EQ(log[0], 0xEE);
  EXPECT_EQ(ReadLe16(&log[1]), 0x1234);
  EXPECT_EQ(log[3], 0xEE);
}

// A log one byte short of the second record: that record is refused, not
// written over the log's end (the log is exactly sized).
TEST(RelocateImageTest, LogNeverPassesItsSize) {
  const BuiltImage image = WithDirectory(RelocationBlock(0x1000, {kDir64 | 0x80, kDir64 | 0x88}));
  Loaded l = Load(image.bytes);
  std::vector<uint8_t> log(15, 0xEE);
  l.context.fixup_log = log.data();
  l.context.fixup_log_size = log.size();
  l.context.relocate_to = kLinkedBase;
  EXPECT_EQ(RelocateImage(nullptr, &l.context), EFI_LOAD_ERROR);
  EXPECT_EQ(l.context.error_code, IMAGE_ERR_RELOC);
  EXPECT_EQ(ReadLe64(log.data()), 0x1122334455667788u);
  EXPECT_EQ(std::vector<uint8_t>(log.begin() + 8, log.end()), std::vector<uint8_t>(7, 0xEE));
}

// Memory too small for the headers RelocateImage reads or rewrites: the TE
// header, or the PE headers up to Magic, up to NumberOfRvaAndSizes, or up to
// the relocation directory's entry.  The loaded bytes are copied into memory
// of exactly that size, so a read past it is caught.  Only the last finds
// its headers and rewrites ImageBase before it refuses: nothing is undone.
TEST(RelocateImageTest, HeadersBeyondTheImageAreRefused) {
  const BuiltImage pe = WithDirectory(RelocationBlock(0x1000, {kDir64 | 0x80}));
  const baton::TeConversion te = baton::ConvertPeToTe(pe.bytes);
  ASSERT_EQ(te.error, "");
  constexpr uint64_t kTarget = kLinkedBase + 0x10000;
  struct Case {
    const std::vector<uint8_t>* file;
    uint64_t size;
    bool rewrites_image_base;
  };
  for (const Case& c : {Case{&te.image, 40 - 1, false}, Case{&pe.bytes, 0x40 + 0x18 + 2 - 1, false},
                        Case{&pe.bytes, 0x40 + 0x88 - 1, false},
                        Case{&pe.bytes, 0x40 + 0x88 + 6 * 8 - 1, true}}) {
    const Loaded l = Load(*c.file);
    std::vector<uint8_t> memory(l.At(0), l.At(c.size));
    std::vector<uint8_t> expected = memory;
    if (c.rewrites_image_base) Put64(expected, 0x40 + 0x30, kTarget);
    ImageContext context = l.context;
    context.base_address = reinterpret_cast<uintptr_t>(memory.data());
    context.image_size = c.size;
    context.relocate_to = kTarget;
    EXPECT_EQ(RelocateImage(nullptr, &context), EFI_LOAD_ERROR) << c.size;
    EXPECT_EQ(context.error_code, IMAGE_ERR_RELOC) << c.size;
    EXPECT_EQ(memory, expected) << c.size;
  }
}

// TE offsets of RVAs: StrippedSize (the DOS header, PE headers and
// optional header of the synthetic images) is replaced by 40 bytes.  The
// TE image base is the linked base less that shift.
constexpr int64_t kTeShift = 40 - (0x40 + 24 + 240);
constexpr uint64_t kTeLinkedBase = kLinkedBase - kTeShift;

TEST(RelocateImageTest, TeDirectoryAndPagesAreBounded) {
  const BuiltImage pe = WithDirectory(RelocationBlock(0x1000, {kDir64 | 0x80}));
  const baton::TeConversion te = baton::ConvertPeToTe(pe.bytes);
  ASSERT_EQ(te.error, "");
  {
    // The adjustment runs from the TE image base to the target.
    Loaded l = Load(te.image);
    l.context.relocate_to = kTeLinkedBase + 0x10000;
    ASSERT_EQ(RelocateImage(nullptr, &l.context), EFI_SUCCESS);
    EXPECT_EQ(ReadLe64(l.At(16)), kTeLinkedBase + 0x10000);
    EXPECT_EQ(ReadLe64(l.At(0x1080 + kTeShift)), 0x1122334455667788u + 0x10000);
  }
  {
    // A directory of Size 0 walks nothing.
    Loaded l = Load(te.image);
    WriteLe32Bytes(l.At(28), 0);
    l.context.relocate_to = kTeLinkedBase + 0x10000;
    EXPECT_EQ(RelocateImage(nullptr, &l.context), EFI_SUCCESS);
    EXPECT_EQ(l.context.error_code, IMAGE_ERR_NONE);
    EXPECT_EQ(ReadLe64(l.At(0x1080 + kTeShift)), 0x1122334455667788u);
  }
  {
    // The directory's Size runs past the end of the memory: refused before
    // any block is walked.
    Loaded l = Load(te.image);
    WriteLe32Bytes(l.At(28), 0x2000);
    l.context.relocate_to = kTeLinkedBase + 0x10000;
    EXPECT_EQ(RelocateImage(nullptr, &l.context), EFI_LOAD_ERROR);
    EXPECT_EQ(l.context.error_code, IMAGE_ERR_RELOC);
    EXPECT_EQ(ReadLe64(l.At(0x1080 + kTeShift)), 0x1122334455667788u);
  }
  {
    // Page RVA 0 lies StrippedSize - 40 bytes below the base: its fields
    // would be written before the memory.
    const BuiltImage below_pe = WithDirectory(RelocationBlock(0, {kDir64 | 0x10}));
    const baton::TeConversion below = baton::ConvertPeToTe(below_pe.bytes);
    Loaded l = Load(below.image);
    EXPECT_EQ(RelocateImage(nullptr, &l.context), EFI_LOAD_ERROR);
    EXPECT_EQ(l.context.error_code, IMAGE_ERR_RELOC);
  }
}

}  // namespace
}  // namespace image_test

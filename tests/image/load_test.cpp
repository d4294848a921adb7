// LoadImage: the checks before anything is written, section copies and
// tails, the entry point, the fixup log size, the CodeView record, and
// images whose pieces do not fit the memory (each in exactly sized memory,
// so an unbounded copy trips AddressSanitizer).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <tuple>

#include "host/imagefile/image_file.h"
#include "host/te/te_image.h"
#include "synthetic_image.h"

namespace image_test {
namespace {

using baton::ContextForFile;
using baton::ImageBuffer;

constexpr uint8_t kFill = 0xA5;

// An inspected record with exactly `size` bytes of memory (default: the
// inspected image size) filled with kFill.
struct Prepared {
  ImageContext context;
  ImageBuffer memory;
};

Prepared Prepare(const std::vector<uint8_t>& file, uint64_t size = 0) {
  Prepared p{ContextForFile(file), {}};
  EXPECT_EQ(InspectImage(nullptr, &p.context), EFI_SUCCESS);
  if (size == 0) size = p.context.image_size;
  p.memory = ImageBuffer(size, 0x1000);
  std::memset(p.memory.data(), kFill, size);
  p.context.base_address = p.memory.address();
  p.context.image_size = size;
  return p;
}

// One page of code at 0x1000 and one of data at 0x2000; SizeOfImage 0x3000.
PeFixture TwoSections() {
  PeFixture fixture;
  fixture.sections = {{0x1000, 0x180, std::vector<uint8_t>(0x100, 0xC1)},
                   {0x2000, 0x80, std::vector<uint8_t>(0x80, 0xD2)}};
  return fixture;
}

struct CheckCase {
  const char* name;
  std::function<void(PeFixture&)> bend_image;
  std::function<void(ImageContext&)> bend_record;
  EFI_STATUS status;
  uint32_t error_code;
  bool writes_nothing;  // refused before the header read
};

class LoadChecks : public testing::TestWithParam<CheckCase> {};

TEST_P(LoadChecks, AnswerInOrder) {
  const CheckCase& c = GetParam();
  PeFixture fixture = TwoSections();
  if (c.bend_image) c.bend_image(fixture);
  const BuiltImage image = BuildPe(fixture);
  Prepared p = Prepare(image.bytes, 0x3000);
  if (c.bend_record) c.bend_record(p.context);
  EXPECT_EQ(LoadImage(nullptr, &p.context), c.status);
  EXPECT_EQ(p.context.error_code, c.error_code);
  if (c.writes_nothing) {
    for (uint64_t i = 0; i < p.memory.size(); ++i) ASSERT_EQ(p.memory.data()[i], kFill) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoadChecks,
    testing::Values(
        CheckCase{"ExactSizeIsEnough", nullptr, nullptr, EFI_SUCCESS, IMAGE_ERR_NONE, false},
        CheckCase{"OneByteShort", nullptr, [](ImageContext& c) { c.image_size -= 1; },
                  EFI_BUFFER_TOO_SMALL, IMAGE_ERR_SIZE, true},
        CheckCase{"ShortBeforeBaseZero", nullptr,
                  [](ImageContext& c) { c.image_size -= 1; c.base_address = 0; },
                  EFI_BUFFER_TOO_SMALL, IMAGE_ERR_SIZE, true},
        CheckCase{"BaseZero", nullptr, [](ImageContext& c) { c.base_address = 0; },
                  EFI_INVALID_PARAMETER, IMAGE_ERR_ADDRESS, true},
        CheckCase{"StrippedRuntimeDriver",
                  [](PeFixture& s) { s.characteristics |= 1; s.subsystem = 12; }, nullptr,
                  EFI_LOAD_ERROR, IMAGE_ERR_SUBSYSTEM, true},
        CheckCase{"StrippedAwayFromLinkedBase", [](PeFixture& s) { s.characteristics |= 1; }, nullptr,
                  EFI_INVALID_PARAMETER, IMAGE_ERR_ADDRESS, true},
        CheckCase{"SectionAlignmentSixteenPages", [](PeFixture& s) { s.section_alignment = 0x10000; },
                  [](ImageContext& c) { c.base_address |= 0x1000; }, EFI_INVALID_PARAMETER,
                  IMAGE_ERR_ALIGNMENT, true},
        CheckCase{"SectionReadFails",
                  [](PeFixture& s) { s.sections[1].raw_pointer = 0x100000; }, nullptr,
                  baton::EFI_END_OF_FILE, IMAGE_ERR_READ, false},
        // Headers larger than the whole image: the header read would run
        // past the memory.
        CheckCase{"HeadersLargerThanImage",
                  [](PeFixture& s) { s.size_of_headers = 0x3200; s.size_of_image = 0x3000; }, nullptr,
                  EFI_LOAD_ERROR, IMAGE_ERR_SECTION, true},
        CheckCase{"HeadersAsLargeAsImage", [](PeFixture& s) { s.size_of_headers = 0x3000; }, nullptr,
                  EFI_SUCCESS, IMAGE_ERR_NONE, false},
        // No sections, and the header bytes end where the empty table starts.
        CheckCase{"HeadersEndAtAnEmptySectionTable",
                  [](PeFixture& s) { s.sections.clear(); s.size_of_headers = 0x40 + 24 + 240; s.entry_rva = 0x100; },
                  nullptr, EFI_SUCCESS, IMAGE_ERR_NONE, false},
        // The header bytes end one byte into the relocation directory's
        // entry; with an empty section table right behind the file header
        // (SizeOfOptionalHeader 0), only that entry lies beyond them.
        CheckCase{"HeadersEndInsideTheRelocationDirectory",
                  [](PeFixture& s) { s.sections.clear(); s.size_of_optional_header = 0; s.entry_rva = 0x100; },
                  [](ImageContext& c) { c.header_size = 0x40 + 0x88 + 6 * 8 - 1; },
                  EFI_LOAD_ERROR, IMAGE_ERR_SECTION, false},
        // The header bytes (a SizeOfHeaders that small gives the same) end
        // just behind Magic, inside the optional header's fixed part.  The
        // memory behind them holds zeros, which taken for header fields
        // would name no directories and an empty section table right there.
        CheckCase{"HeadersEndInsideTheOptionalHeader",
                  [](PeFixture& s) { s.sections.clear(); s.size_of_optional_header = 0; s.entry_rva = 0x100; },
                  [](ImageContext& c) {
                    c.header_size = 0x40 + 0x18 + 2;
                    std::memset(reinterpret_cast<void*>(c.base_address), 0, c.image_size);
                  },
                  EFI_LOAD_ERROR, IMAGE_ERR_SECTION, false},
        // A section table far beyond the header bytes read, and beyond the
        // memory (six directories: inspection reads no section header).
        CheckCase{"SectionTableBeyondHeaders",
                  [](PeFixture& s) { s.size_of_optional_header = 0xFFFF; s.rva_count = 6; }, nullptr,
                  EFI_LOAD_ERROR, IMAGE_ERR_SECTION, false},
        // The same with no sections: a table of none still starts inside the
        // header bytes.
        CheckCase{"EmptySectionTableBeyondHeaders",
                  [](PeFixture& s) {
                    s.sections.clear();
                    s.size_of_optional_header = 0xFFFF;
                    s.rva_count = 6;
                    s.entry_rva = 0x100;
                  },
                  nullptr, EFI_LOAD_ERROR, IMAGE_ERR_SECTION, false},
        CheckCase{"SectionStartOutside",
                  [](PeFixture& s) { s.sections[1].virtual_address = 0x3000; s.size_of_image = 0x3000; },
                  nullptr, EFI_LOAD_ERROR, IMAGE_ERR_SECTION, false},
        CheckCase{"SectionLastByteAtEnd", [](PeFixture& s) { s.sections[1].virtual_size = 0x1000; },
                  nullptr, EFI_SUCCESS, IMAGE_ERR_NONE, false},
        CheckCase{"SectionOneByteLonger",
                  [](PeFixture& s) { s.sections[1].virtual_size = 0x1001; s.size_of_image = 0x3000; },
                  nullptr, EFI_LOAD_ERROR, IMAGE_ERR_SECTION, false},
        CheckCase{"VirtualSizeZeroAtRvaZero",
                  [](PeFixture& s) { s.sections[0].virtual_address = 0; s.sections[0].virtual_size = 0;
                                  s.sections[1].virtual_address = 0x1000; },
                  nullptr, EFI_LOAD_ERROR, IMAGE_ERR_SECTION, false},
        // VirtualSize 0: SizeOfRawData bytes are read, which here run past
        // the end of the image.
        CheckCase{"VirtualSizeZeroRawDataPastEnd",
                  [](PeFixture& s) { s.sections[1].virtual_size = 0; s.sections[1].data.resize(0x1001);
                                  s.size_of_image = 0x3000; },
                  nullptr, EFI_LOAD_ERROR, IMAGE_ERR_SECTION, false}),
    [](const testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

TEST(LoadImageTest, NullContextIsRefused) { EXPECT_EQ(LoadImage(nullptr, nullptr), EFI_INVALID_PARAMETER); }

TEST(LoadImageTest, FailedReinspectionLeavesCallersCodeClear) {
  const BuiltImage image = BuildPe(TwoSections());
  Prepared p = Prepare(image.bytes);
  const std::vector<uint8_t> broken;  // every read fails
  p.context.read_handle = const_cast<std::vector<uint8_t>*>(&broken);
  p.context.error_code = IMAGE_ERR_SECTION;  // a code left by an earlier call
  EXPECT_EQ(LoadImage(nullptr, &p.context), baton::EFI_END_OF_FILE);
  EXPECT_EQ(p.context.error_code, IMAGE_ERR_NONE);
}

// Fails the header read (offset 0, more than the 64-byte MS-DOS header).
EFI_STATUS EFIAPI FailHeaderRead(void* handle, uint64_t offset, uint64_t* count, void* buffer) {
  if (offset == 0 && *count > 64) {
    *count = 0;
    return baton::EFI_END_OF_FILE;
  }
  return baton::ReadFromBytes(handle, offset, count, buffer);
}

// Answers a warning (a status without the top bit) for every section read.
constexpr EFI_STATUS kWarning = 4;
EFI_STATUS EFIAPI WarnOnSectionReads(void* handle, uint64_t offset, uint64_t* count, void* buffer) {
  const EFI_STATUS status = baton::ReadFromBytes(handle, offset, count, buffer);
  return status == EFI_SUCCESS && offset >= 0x200 ? kWarning : status;
}

// A failed header read answers EFI_LOAD_ERROR; otherwise the answer is the
// status of the last read, a warning included.
TEST(LoadImageTest, AnswersForTheReads) {
  const BuiltImage image = BuildPe(TwoSections());
  for (const auto& [read, status, error_code] :
       {std::tuple{&FailHeaderRead, EFI_LOAD_ERROR, IMAGE_ERR_READ},
        std::tuple{&WarnOnSectionReads, kWarning, IMAGE_ERR_NONE}}) {
    Prepared p = Prepare(image.bytes);
    p.context.read_image = read;
    EXPECT_EQ(LoadImage(nullptr, &p.context), status);
    EXPECT_EQ(p.context.error_code, error_code);
  }
}

TEST(LoadImageTest, StrippedImageLoadsAtItsLinkedBase) {
  ImageBuffer memory(0x3000, 0x1000);
  PeFixture fixture = TwoSections();
  fixture.characteristics |= 1;
  fixture.image_base = memory.address();
  const BuiltImage image = BuildPe(fixture);
  ImageContext context = ContextForFile(image.bytes);
  ASSERT_EQ(InspectImage(nullptr, &context), EFI_SUCCESS);
  EXPECT_EQ(LoadImage(nullptr, &context), EFI_SUCCESS);
  EXPECT_EQ(context.error_code, IMAGE_ERR_NONE);
}

TEST(LoadImageTest, TeImageNeedsNoAlignment) {
  PeFixture fixture = TwoSections();
  fixture.raw_at_rva = true;
  fixture.sections.push_back({0x3000, std::nullopt, RelocationBlock(0x1000, {0})});
  fixture.directories[5] = {0x3000, 10};
  const baton::TeConversion te = baton::ConvertPeToTe(BuildPe(fixture).bytes);
  ImageContext context = ContextForFile(te.image);
  ASSERT_EQ(InspectImage(nullptr, &context), EFI_SUCCESS);
  ImageBuffer memory(0x4000, 0x1000);
  context.base_address = memory.address() + 0x10;
  context.image_size = 0x4000 - 0x10;
  EXPECT_EQ(LoadImage(nullptr, &context), EFI_SUCCESS);
  const uint64_t stripped = 0x40 + 24 + 240;
  EXPECT_EQ(std::memcmp(memory.data() + 0x10 + 0x1000 - stripped + 40, fixture.sections[0].data.data(), 0x100), 0);
}

// Memory after loading one section given by `section` into a 0x2000-byte
// image: the bytes of the page at 0x1000.
struct SectionCase {
  const char* name;
  SectionSpec section;
  uint32_t copied;   // bytes of data expected at the start
  uint32_t zeroed;   // zeros behind them
};

class SectionCopies : public testing::TestWithParam<SectionCase> {};

TEST_P(SectionCopies, FillTheirVirtualSize) {
  const SectionCase& c = GetParam();
  PeFixture fixture;
  fixture.sections = {c.section};
  fixture.size_of_image = 0x2000;
  const BuiltImage image = BuildPe(fixture);
  Prepared p = Prepare(image.bytes);
  ASSERT_EQ(LoadImage(nullptr, &p.context), EFI_SUCCESS);
  const uint8_t* page = p.memory.data() + 0x1000;
  for (uint32_t i = 0; i < 0x1000; ++i) {
    const uint8_t expected = i < c.copied ? c.section.data[i] : i < c.copied + c.zeroed ? 0 : kFill;
    ASSERT_EQ(page[i], expected) << "at 0x1000 + " << i;
  }
}

std::vector<uint8_t> Ramp(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
  return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SectionCopies,
    testing::Values(SectionCase{"RawSizeZeroIsClearedWhole", {0x1000, 0x300, {}}, 0, 0x300},
                    SectionCase{"VirtualSizeZeroReadsRawData", {0x1000, 0, Ramp(0x80)}, 0x80, 0},
                    SectionCase{"VirtualLargerThanRaw", {0x1000, 0x300, Ramp(0x100)}, 0x100, 0x200},
                    SectionCase{"VirtualSmallerThanRaw", {0x1000, 0x40, Ramp(0x100)}, 0x40, 0}),
    [](const testing::TestParamInfo<SectionCase>& info) { return std::string(info.param.name); });

// Places only half of what a section read asks for.
EFI_STATUS EFIAPI ReadHalfOfSections(void* handle, uint64_t offset, uint64_t* count, void* buffer) {
  if (offset >= 0x200) *count /= 2;
  return baton::ReadFromBytes(handle, offset, count, buffer);
}

// Reports twice what a section read asks for.
EFI_STATUS EFIAPI OverReportSections(void* handle, uint64_t offset, uint64_t* count, void* buffer) {
  const EFI_STATUS status = baton::ReadFromBytes(handle, offset, count, buffer);
  if (offset >= 0x200) *count *= 2;
  return status;
}

// The section is cleared from the count the read reports up to VirtualSize.
TEST(LoadImageTest, SectionReadIsClearedToVirtualSizeFromTheReportedCount) {
  PeFixture fixture;
  fixture.sections = {{0x1000, 0x300, Ramp(0x100)}};
  const BuiltImage image = BuildPe(fixture);
  struct Case {
    ImageReadCallback read;
    uint32_t placed;   // data bytes the read placed
    uint32_t reported;  // where the zeros start
  };
  for (const Case& c : {Case{&ReadHalfOfSections, 0x80, 0x80}, Case{&OverReportSections, 0x100, 0x200}}) {
    Prepared p = Prepare(image.bytes);
    p.context.read_image = c.read;
    ASSERT_EQ(LoadImage(nullptr, &p.context), EFI_SUCCESS);
    const uint8_t* page = p.memory.data() + 0x1000;
    EXPECT_EQ(std::memcmp(page, fixture.sections[0].data.data(), c.placed), 0);
    for (uint32_t i = c.placed; i < c.reported; ++i) ASSERT_EQ(page[i], kFill) << i;
    for (uint32_t i = c.reported; i < 0x300; ++i) ASSERT_EQ(page[i], 0) << i;
    EXPECT_EQ(page[0x300], kFill);
  }
}

// Reports that the header read placed fewer bytes than the section table needs.
EFI_STATUS EFIAPI ReadHeadersShort(void* handle, uint64_t offset, uint64_t* count, void* buffer) {
  const EFI_STATUS status = baton::ReadFromBytes(handle, offset, count, buffer);
  if (offset == 0 && *count == 0x200) *count = 0x190;
  return status;
}

// A TE image puts the byte at RVA r at r + 40 - StrippedSize in the memory.
// A section is tested where it lands and against image_size (0x1000 here):
// with StrippedSize 0 every RVA lands 40 bytes further on, so a section
// ending below image_size can still end past the memory; with StrippedSize
// 0x140 every RVA lands 0x118 bytes earlier, so a section at image_size
// would land inside the memory, and is still outside the image.
struct TeSectionCase {
  const char* name;
  uint16_t stripped_size;
  uint32_t virtual_address;
  uint32_t virtual_size;
  bool loads;
  uint32_t lands_at;  // memory offset of the section's first byte
};

class TeSections : public testing::TestWithParam<TeSectionCase> {};

TEST_P(TeSections, AreBoundedWhereTheyLandAndByTheImageSize) {
  const TeSectionCase& c = GetParam();
  std::vector<uint8_t> te(0x50, 0);
  Put16(te, 0, 0x5A56);  // "VZ"
  Put16(te, 2, 0x8664);
  te[4] = 1;   // NumberOfSections
  te[5] = 10;  // Subsystem
  Put16(te, 6, c.stripped_size);
  Put32(te, 12, c.stripped_size + 0x28u);  // BaseOfCode: headers of 0x28 + 40 bytes
  Put32(te, 24, 0x1000);                   // relocation directory at 0x1000 of Size 0:
  Put32(te, 28, 0);                        // image_size 0x1000
  Put32(te, 40 + 8, c.virtual_size);
  Put32(te, 40 + 12, c.virtual_address);
  Prepared p = Prepare(te);
  ASSERT_EQ(p.context.image_size, 0x1000u);
  if (c.loads) {
    EXPECT_EQ(LoadImage(nullptr, &p.context), EFI_SUCCESS);
    EXPECT_EQ(p.memory.data()[c.lands_at], 0);
    EXPECT_EQ(p.memory.data()[c.lands_at + c.virtual_size - 1], 0);
  } else {
    EXPECT_EQ(LoadImage(nullptr, &p.context), EFI_LOAD_ERROR);
    EXPECT_EQ(p.context.error_code, IMAGE_ERR_SECTION);
    EXPECT_EQ(p.memory.data()[c.lands_at], kFill);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TeSections,
    testing::Values(TeSectionCase{"LastByteAtTheMemorysEnd", 0, 0x100, 0xED8, true, 0x128},
                    TeSectionCase{"LastBytePastTheMemorysEnd", 0, 0x100, 0xED9, false, 0x128},
                    TeSectionCase{"LastByteBelowTheImageSize", 0x140, 0xFF0, 0x10, true, 0xED8},
                    TeSectionCase{"AtTheImageSize", 0x140, 0x1000, 0x10, false, 0xEE8}),
    [](const testing::TestParamInfo<TeSectionCase>& info) { return std::string(info.param.name); });

TEST(LoadImageTest, SectionTableBeyondTheHeaderBytesReadIsRefused) {
  const BuiltImage image = BuildPe(TwoSections());
  Prepared p = Prepare(image.bytes);
  p.context.read_image = &ReadHeadersShort;
  EXPECT_EQ(LoadImage(nullptr, &p.context), EFI_LOAD_ERROR);
  EXPECT_EQ(p.context.error_code, IMAGE_ERR_SECTION);
  EXPECT_EQ(p.context.header_size, 0x190u);
}

// Reports far more than the header read asks for.
EFI_STATUS EFIAPI ReadHeadersLong(void* handle, uint64_t offset, uint64_t* count, void* buffer) {
  const EFI_STATUS status = baton::ReadFromBytes(handle, offset, count, buffer);
  if (offset == 0 && *count == 0x200) *count = 0x100000;
  return status;
}

// The header bytes are those asked for, whatever count comes back: a table
// beyond them (and beyond the memory) stays refused.
TEST(LoadImageTest, OverReportedHeaderReadDoesNotWidenTheHeaders) {
  PeFixture fixture = TwoSections();
  fixture.size_of_optional_header = 0xFFFF;
  fixture.rva_count = 6;
  const BuiltImage image = BuildPe(fixture);
  Prepared p = Prepare(image.bytes, 0x3000);
  p.context.read_image = &ReadHeadersLong;
  EXPECT_EQ(LoadImage(nullptr, &p.context), EFI_LOAD_ERROR);
  EXPECT_EQ(p.context.error_code, IMAGE_ERR_SECTION);
  EXPECT_EQ(p.context.header_size, 0x100000u);
}

TEST(LoadImageTest, RecordsEntryPointAndFixupLogSize) {
  PeFixture fixture = TwoSections();
  fixture.entry_rva = 0x1010;
  fixture.directories[5] = {0x2000, 0x1F};
  const BuiltImage image = BuildPe(fixture);
  Prepared p = Prepare(image.bytes);
  p.context.fixup_log = reinterpret_cast<uint8_t*>(&p);
  ASSERT_EQ(LoadImage(nullptr, &p.context), EFI_SUCCESS);
  EXPECT_EQ(p.context.entry_point, p.memory.address() + 0x1010);
  EXPECT_EQ(p.context.fixup_log_size, 120u);
  EXPECT_EQ(p.context.fixup_log, nullptr);
  EXPECT_EQ(p.context.codeview_record, nullptr);
  EXPECT_EQ(p.context.pdb_name, nullptr);
  EXPECT_EQ(p.context.header_size, 0x200u);

  fixture.rva_count = 5;
  fixture.entry_rva = 0x3000;
  const BuiltImage five = BuildPe(fixture);
  Prepared q = Prepare(five.bytes);
  ASSERT_EQ(LoadImage(nullptr, &q.context), EFI_SUCCESS);
  EXPECT_EQ(q.context.fixup_log_size, 0u);
  EXPECT_EQ(q.context.entry_point, 0u);
  EXPECT_EQ(q.context.error_code, IMAGE_ERR_ADDRESS);
}

// A section at RVA 0 overlaps the headers: the fields read after the
// sections are those it wrote.  Here the file's headers count 5 data
// directories and the section's copy of them 16, so the relocation
// directory that RelocateImage will walk is there, and the fixup log must
// be sized for it.
TEST(LoadImageTest, FixupLogSizeFollowsTheHeadersASectionRewrote) {
  PeFixture fixture;
  fixture.rva_count = 5;
  std::vector<uint8_t> fields(0x100, 0);
  Put64(fields, 0x80, 0x1122334455667788);
  const std::vector<uint8_t> directory = RelocationBlock(0x1000, {0xA000 | 0x80});  // DIR64 at 0x1080
  fixture.sections = {{0, std::nullopt, std::vector<uint8_t>(0x200, 0)},
                      {0x1000, std::nullopt, fields},
                      {0x2000, std::nullopt, directory}};
  fixture.directories[5] = {0x2000, static_cast<uint32_t>(directory.size())};
  std::vector<uint8_t> headers = BuildPe(fixture).bytes;
  headers.resize(0x200);
  Put32(headers, 0x40 + 0x84, 16);  // NumberOfRvaAndSizes
  fixture.sections[0].data = headers;
  const BuiltImage image = BuildPe(fixture);

  Prepared p = Prepare(image.bytes);
  ASSERT_EQ(LoadImage(nullptr, &p.context), EFI_SUCCESS);
  EXPECT_EQ(p.context.fixup_log_size, 8 * (directory.size() / 2));

  std::vector<uint8_t> log(p.context.fixup_log_size);
  p.context.fixup_log = log.data();
  p.context.relocate_to = fixture.image_base + 0x10000;
  ASSERT_EQ(RelocateImage(nullptr, &p.context), EFI_SUCCESS);
  ASSERT_GE(log.size(), 8u);
  EXPECT_EQ(ReadLe64(log.data()), 0x1122334455667788u + 0x10000);
}

// The optional header is its fixed part alone, with the one-entry section
// table right behind it at 0xC8, and the header bytes read end at 0xF4 (as
// with a SizeOfHeaders of 0xF4): inside where the relocation directory's
// entry (0xF0..0xF8) would lie.  The section at RVA 0 rewrites the headers
// with 16 directories and a relocation directory of 0x10 bytes, but that
// entry's Size lies beyond the header bytes, so it sizes no log.
TEST(LoadImageTest, FixupLogSizeReadsNoDirectoryBeyondTheHeaderBytes) {
  PeFixture fixture;
  fixture.rva_count = 0;
  fixture.size_of_optional_header = 112;
  fixture.entry_rva = 0x100;
  fixture.sections = {{0, std::nullopt, std::vector<uint8_t>(0x200, 0)}};
  const auto build = [&fixture] {
    BuiltImage image = BuildPe(fixture);
    std::copy_n(image.bytes.begin() + 0x148, 40, image.bytes.begin() + 0xC8);
    return image;
  };
  std::vector<uint8_t> headers = build().bytes;
  headers.resize(0x200);
  Put32(headers, 0x40 + 0x84, 16);  // NumberOfRvaAndSizes
  Put32(headers, 0xF0, 0x100);      // the relocation directory's VirtualAddress
  Put32(headers, 0xF4, 0x10);       // and Size
  fixture.sections[0].data = headers;
  const BuiltImage image = build();

  Prepared p = Prepare(image.bytes);
  p.context.header_size = 0xF4;
  ASSERT_EQ(LoadImage(nullptr, &p.context), EFI_SUCCESS);
  EXPECT_EQ(ReadLe32(p.memory.data() + 0xF4), 0x10u);  // the section was loaded
  EXPECT_EQ(p.context.fixup_log_size, 0u);
}

// An image whose only section, at 0x1000, holds a debug directory with one
// CodeView entry; the record is in the section at 0x1020 or in the file's
// trailer.
struct CodeViewImage {
  BuiltImage image;
  std::vector<uint8_t> record;
};

CodeViewImage WithCodeView(const char signature[4], bool in_section, uint32_t size_of_data = 0) {
  CodeViewImage cv;
  cv.record = CodeViewRecord(signature, "symbols.pdb");
  const uint32_t size = size_of_data ? size_of_data : static_cast<uint32_t>(cv.record.size());
  std::vector<uint8_t> data = DebugEntry(2, size, in_section ? 0x1020 : 0, 0x220);
  data.resize(0x20);
  PeFixture fixture;
  fixture.sections = {{0x1000, std::nullopt, in_section ? Concat(data, cv.record) : data}};
  fixture.directories[6] = {0x1000, 28};
  if (!in_section) fixture.trailer = cv.record;
  cv.image = BuildPe(fixture);
  return cv;
}

TEST(LoadImageTest, FindsRsdsAndNb10Names) {
  for (const char* signature : {"RSDS", "NB10"}) {
    const CodeViewImage cv = WithCodeView(signature, true);
    Prepared p = Prepare(cv.image.bytes);
    ASSERT_EQ(LoadImage(nullptr, &p.context), EFI_SUCCESS) << signature;
    EXPECT_EQ(p.context.debug_dir_rva, 0x1000u);
    EXPECT_EQ(p.context.codeview_record, p.memory.data() + 0x1020);
    EXPECT_STREQ(p.context.pdb_name, "symbols.pdb") << signature;
  }
}

TEST(LoadImageTest, UnknownCodeViewSignatureGivesNoName) {
  const CodeViewImage cv = WithCodeView("XXXX", true);
  Prepared p = Prepare(cv.image.bytes);
  ASSERT_EQ(LoadImage(nullptr, &p.context), EFI_SUCCESS);
  EXPECT_EQ(p.context.codeview_record, p.memory.data() + 0x1020);
  EXPECT_EQ(p.context.pdb_name, nullptr);
}

// The name lies at its fixed place behind the signature whatever SizeOfData
// says, but only where it starts inside the image; a signature is read only
// where its 4 bytes lie inside.
TEST(LoadImageTest, NameIsAtItsFixedPlaceInsideTheImage) {
  for (const auto& [signature, size] : {std::pair{"RSDS", 24u}, std::pair{"NB10", 16u}}) {
    const CodeViewImage cv = WithCodeView(signature, true, size);
    Prepared p = Prepare(cv.image.bytes);
    ASSERT_EQ(LoadImage(nullptr, &p.context), EFI_SUCCESS) << signature;
    EXPECT_EQ(p.context.codeview_record, p.memory.data() + 0x1020) << signature;
    EXPECT_STREQ(p.context.pdb_name, "symbols.pdb") << signature;
  }
  // An RSDS record that ends the image, whose name would start at its end;
  // and one of which only "RS" lies inside.
  for (const auto& [at, size] : {std::pair{0x2000u - 24, 24u}, std::pair{0x2000u - 2, 2u}}) {
    std::vector<uint8_t> data(0x1000, 0);
    const std::vector<uint8_t> entry = DebugEntry(2, size, at, 0x200);
    std::copy(entry.begin(), entry.end(), data.begin());
    std::memcpy(&data[at - 0x1000], "RSDS", std::min(4u, 0x2000 - at));
    PeFixture fixture;
    fixture.sections = {{0x1000, std::nullopt, data}};
    fixture.directories[6] = {0x1000, 28};
    const BuiltImage image = BuildPe(fixture);
    Prepared p = Prepare(image.bytes);
    ASSERT_EQ(p.context.image_size, 0x2000u);
    ASSERT_EQ(LoadImage(nullptr, &p.context), EFI_SUCCESS) << at;
    EXPECT_EQ(p.context.codeview_record, p.memory.data() + at);
    EXPECT_EQ(p.context.pdb_name, nullptr) << at;
  }
}

TEST(LoadImageTest, CodeViewInNoSectionIsReadBehindTheLastSection) {
  const CodeViewImage cv = WithCodeView("RSDS", false);
  Prepared p = Prepare(cv.image.bytes);
  EXPECT_EQ(p.context.image_size, 0x2000u + cv.record.size());
  ASSERT_EQ(LoadImage(nullptr, &p.context), EFI_SUCCESS);
  // Behind the section's 0x20 bytes of raw data.
  uint8_t* record = p.memory.data() + 0x1020;
  EXPECT_EQ(p.context.codeview_record, record);
  EXPECT_EQ(std::memcmp(record, cv.record.data(), cv.record.size()), 0);
  EXPECT_STREQ(p.context.pdb_name, "symbols.pdb");
  EXPECT_EQ(ReadLe32(p.memory.data() + 0x1000 + 20), 0x1020u);
}

// CodeView data in no section that the file cannot supply: the read's
// failure answers EFI_LOAD_ERROR, and the record's place stays recorded.
TEST(LoadImageTest, FailedCodeViewReadAnswersLoadError) {
  CodeViewImage cv = WithCodeView("RSDS", false);
  cv.image.bytes.resize(0x220);  // ends where the record would start
  Prepared p = Prepare(cv.image.bytes);
  EXPECT_EQ(LoadImage(nullptr, &p.context), EFI_LOAD_ERROR);
  EXPECT_EQ(p.context.error_code, IMAGE_ERR_READ);
  EXPECT_EQ(p.context.codeview_record, p.memory.data() + 0x1020);
  EXPECT_EQ(p.context.pdb_name, nullptr);
}

// A record whose debug_dir_rva names an entry in the headers of an image
// without sections (its own inspection, which looks in sections only, finds
// none).  CodeView data in no section goes behind the last section; with no
// section there is no such place, so nothing is read or placed.
TEST(LoadImageTest, CodeViewInNoSectionOfAnImageWithoutSectionsIsNotPlaced) {
  PeFixture fixture;
  fixture.entry_rva = 0x100;
  BuiltImage image = BuildPe(fixture);
  const std::vector<uint8_t> entry = DebugEntry(2, 0x20, 0, 0x1C0);
  std::copy(entry.begin(), entry.end(), image.bytes.begin() + 0x180);
  Prepared p = Prepare(image.bytes);
  ASSERT_EQ(p.context.debug_dir_rva, 0u);
  p.context.debug_dir_rva = 0x180;
  ASSERT_EQ(LoadImage(nullptr, &p.context), EFI_SUCCESS);
  EXPECT_EQ(p.context.error_code, IMAGE_ERR_NONE);
  EXPECT_EQ(p.context.codeview_record, nullptr);
  EXPECT_EQ(ReadLe32(p.memory.data() + 0x180 + 20), 0u);  // AddressOfRawData
}

TEST(LoadImageTest, DebugDirRvaZeroMeansNoCodeView) {
  const CodeViewImage cv = WithCodeView("RSDS", true);
  Prepared p = Prepare(cv.image.bytes);
  p.context.debug_dir_rva = 0;
  ASSERT_EQ(LoadImage(nullptr, &p.context), EFI_SUCCESS);
  EXPECT_EQ(p.context.codeview_record, nullptr);
}

// Debug entries and CodeView data that do not fit the image.
TEST(LoadImageTest, DebugEntryAcrossTheImageEndGivesNoRecord) {
  const CodeViewImage cv = WithCodeView("RSDS", true);
  Prepared p = Prepare(cv.image.bytes);
  p.context.debug_dir_rva = 0x2000 - 4;  // inside, but the entry's 28 bytes are not
  EXPECT_EQ(LoadImage(nullptr, &p.context), EFI_SUCCESS);
  EXPECT_EQ(p.context.error_code, IMAGE_ERR_ADDRESS);
  EXPECT_EQ(p.context.codeview_record, nullptr);

  p.context.debug_dir_rva = 0x2000;
  EXPECT_EQ(LoadImage(nullptr, &p.context), EFI_SUCCESS);
  EXPECT_EQ(p.context.error_code, IMAGE_ERR_ADDRESS);
}

TEST(LoadImageTest, CodeViewDataPastTheEndIsRefused) {
  // In a section: SizeOfData reaches far past the end of the memory.
  const CodeViewImage in_section = WithCodeView("RSDS", true, 0x1800);
  Prepared p = Prepare(in_section.image.bytes);
  EXPECT_EQ(LoadImage(nullptr, &p.context), EFI_LOAD_ERROR);
  EXPECT_EQ(p.context.error_code, IMAGE_ERR_READ);

  // In no section: the last section's SizeOfRawData (never read, as its
  // VirtualSize is smaller) puts the record at 0x2080, and its 0x100 bytes
  // would run 0x80 bytes past the 0x2100 the image needs.
  CodeViewImage cv = WithCodeView("RSDS", false, 0x100);
  std::vector<uint8_t>& file = cv.image.bytes;
  file.resize(0x220 + 0x100);
  Put32(file, 0x40 + 24 + 240 + 16, 0x1080);  // the section's SizeOfRawData
  Prepared q = Prepare(file);
  ASSERT_EQ(q.context.image_size, 0x2100u);
  EXPECT_EQ(LoadImage(nullptr, &q.context), EFI_LOAD_ERROR);
  EXPECT_EQ(q.context.error_code, IMAGE_ERR_READ);

  // A record of SizeOfData 0 must still start inside: at the image's end it
  // does not.
  CodeViewImage empty = WithCodeView("RSDS", true);
  Put32(empty.image.bytes, 0x200 + 16, 0);       // SizeOfData
  Put32(empty.image.bytes, 0x200 + 20, 0x2000);  // AddressOfRawData
  Prepared r = Prepare(empty.image.bytes);
  ASSERT_EQ(r.context.image_size, 0x2000u);
  EXPECT_EQ(LoadImage(nullptr, &r.context), EFI_LOAD_ERROR);
  EXPECT_EQ(r.context.error_code, IMAGE_ERR_READ);
}

TEST(LoadImageTest, TeDebugEntryAndCodeViewAreBounded) {
  PeFixture fixture;
  fixture.raw_at_rva = true;
  std::vector<uint8_t> data = DebugEntry(2, 40, 0x1020, 0x1020);
  data.resize(0x20);
  data = Concat(data, CodeViewRecord("RSDS", "te.pdb"));
  fixture.sections = {{0x1000, std::nullopt, data},
                   {0x2000, std::nullopt, RelocationBlock(0x1000, {0})}};
  fixture.directories[5] = {0x2000, 10};
  fixture.directories[6] = {0x1000, 28};
  const baton::TeConversion te = baton::ConvertPeToTe(BuildPe(fixture).bytes);
  ASSERT_EQ(te.error, "");
  const int64_t shift = 40 - (0x40 + 24 + 240);

  Prepared p = Prepare(te.image);
  ASSERT_EQ(LoadImage(nullptr, &p.context), EFI_SUCCESS);
  EXPECT_EQ(p.context.codeview_record, p.memory.data() + 0x1020 + shift);
  EXPECT_STREQ(p.context.pdb_name, "te.pdb");

  // The entry beyond the memory (0x200A bytes: up to the relocation
  // directory's end).
  p.context.debug_dir_rva = 0x2200;
  p.context.codeview_record = nullptr;
  EXPECT_EQ(LoadImage(nullptr, &p.context), EFI_SUCCESS);
  EXPECT_EQ(p.context.error_code, IMAGE_ERR_ADDRESS);
  EXPECT_EQ(p.context.codeview_record, nullptr);

  // The record's 40 bytes placed across the end of the memory: the TE
  // entry's AddressOfRawData (TE file offset 0x1000 - StrippedSize + 40 + 20).
  std::vector<uint8_t> far = te.image;
  Put32(far, 0x1000 + shift + 20, 0x2110);
  Prepared q = Prepare(far);
  EXPECT_EQ(LoadImage(nullptr, &q.context), EFI_LOAD_ERROR);
  EXPECT_EQ(q.context.error_code, IMAGE_ERR_READ);
}

}  // namespace
}  // namespace image_test

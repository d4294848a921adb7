// InspectImage: format and machine acceptance, layouts, subsystems, the
// debug directory search and reads that come back short.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "host/imagefile/image_file.h"
#include "host/te/te_image.h"
#include "synthetic_image.h"

namespace image_test {
namespace {

using baton::ContextForFile;

struct MachineCase {
  uint16_t machine;
  uint16_t magic;
  bool pe32_layout;  // the layout the image's fields are written in
  EFI_STATUS status;
  uint32_t error_code;
};

class MachineAndMagic : public testing::TestWithParam<MachineCase> {};

TEST_P(MachineAndMagic, DecideAcceptanceAndLayout) {
  const MachineCase& c = GetParam();
  PeFixture fixture;
  fixture.machine = c.machine;
  fixture.magic = c.magic;
  fixture.pe32_layout = c.pe32_layout;
  fixture.image_base = 0x12340000;
  const BuiltImage image = BuildPe(fixture);
  ImageContext context = ContextForFile(image.bytes);
  context.error_code = IMAGE_ERR_RELOC;  // a code left by an earlier call
  EXPECT_EQ(InspectImage(nullptr, &context), c.status);
  EXPECT_EQ(context.error_code, c.error_code);
  EXPECT_EQ(context.machine, c.machine);
  EXPECT_EQ(context.pe_header_offset, 0x40u);
  EXPECT_EQ(context.is_te, 0);
  // The image base is found only where the chosen layout puts it.
  if (c.status == EFI_SUCCESS) {
    EXPECT_EQ(context.base_address, 0x12340000u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MachineAndMagic,
    testing::Values(MachineCase{0x14C, 0x10B, true, EFI_SUCCESS, IMAGE_ERR_NONE},
                    MachineCase{0x14C, 0x20B, true, EFI_SUCCESS, IMAGE_ERR_NONE},
                    MachineCase{0x8664, 0x10B, false, EFI_SUCCESS, IMAGE_ERR_NONE},
                    MachineCase{0x8664, 0x20B, false, EFI_SUCCESS, IMAGE_ERR_NONE},
                    MachineCase{0xEBC, 0x10B, true, EFI_SUCCESS, IMAGE_ERR_NONE},
                    MachineCase{0xEBC, 0x20B, false, EFI_SUCCESS, IMAGE_ERR_NONE},
                    MachineCase{0xEBC, 0x30B, false, EFI_UNSUPPORTED, IMAGE_ERR_HEADER},
                    MachineCase{0x200, 0x20B, false, EFI_UNSUPPORTED, IMAGE_ERR_NONE},
                    MachineCase{0x200, 0x999, false, EFI_UNSUPPORTED, IMAGE_ERR_NONE},
                    MachineCase{0xAA64, 0x20B, false, EFI_UNSUPPORTED, IMAGE_ERR_NONE},
                    MachineCase{0xAA64, 0x999, false, EFI_UNSUPPORTED, IMAGE_ERR_HEADER}));

TEST(InspectImageTest, ReadsHeadersAtOffsetZeroWithoutMsDosHeader) {
  PeFixture fixture;
  fixture.dos_header = false;
  const BuiltImage image = BuildPe(fixture);
  ImageContext context = ContextForFile(image.bytes);
  context.pe_header_offset = 0x77;
  ASSERT_EQ(InspectImage(nullptr, &context), EFI_SUCCESS);
  EXPECT_EQ(context.pe_header_offset, 0u);
  EXPECT_EQ(context.base_address, fixture.image_base);
}

TEST(InspectImageTest, RefusesFileWithoutSignature) {
  BuiltImage image = BuildPe({});
  image.bytes[image.pe_offset + 1] = 'X';
  ImageContext context = ContextForFile(image.bytes);
  EXPECT_EQ(InspectImage(nullptr, &context), EFI_UNSUPPORTED);
  EXPECT_EQ(context.error_code, IMAGE_ERR_HEADER);
}

TEST(InspectImageTest, NullContextIsRefused) {
  EXPECT_EQ(InspectImage(nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST(InspectImageTest, FailedReadAnswersTheCallbacksStatus) {
  const std::vector<uint8_t> file;  // the callback refuses a read from the end
  ImageContext context = ContextForFile(file);
  EXPECT_EQ(InspectImage(nullptr, &context), baton::EFI_END_OF_FILE);
  EXPECT_EQ(context.error_code, IMAGE_ERR_READ);
}

TEST(InspectImageTest, DescribesTheImageAndGivesTheSameResultsWhenRunAgain) {
  PeFixture fixture;
  fixture.characteristics = 0x0023;  // relocations stripped
  fixture.sections = {{0x1000, 0x1800, std::vector<uint8_t>(0x200, 1)}};
  const BuiltImage image = BuildPe(fixture);
  ImageContext context = ContextForFile(image.bytes);
  ASSERT_EQ(InspectImage(nullptr, &context), EFI_SUCCESS);
  ImageContext first = context;
  EXPECT_EQ(context.image_size, 0x3000u);
  EXPECT_EQ(context.header_size, 0x200u);
  EXPECT_EQ(context.section_alignment, 0x1000u);
  EXPECT_EQ(context.relocs_stripped, 1);
  // A record already given a load address and a target is described anew.
  context.base_address = 0x777000;
  context.relocate_to = 0x999000;
  context.pdb_name = reinterpret_cast<char*>(&first);
  ASSERT_EQ(InspectImage(nullptr, &context), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(&context, &first, sizeof(context)), 0);
}

struct SubsystemCase {
  uint16_t subsystem;
  EFI_STATUS status;
  uint32_t code_type;  // 0x77 when left unchanged
  uint32_t data_type;
};

class Subsystems : public testing::TestWithParam<SubsystemCase> {};

TEST_P(Subsystems, ChooseMemoryTypes) {
  const SubsystemCase& c = GetParam();
  PeFixture fixture;
  fixture.subsystem = c.subsystem;
  const BuiltImage image = BuildPe(fixture);
  ImageContext context = ContextForFile(image.bytes);
  context.code_memory_type = context.data_memory_type = 0x77;
  EXPECT_EQ(InspectImage(nullptr, &context), c.status);
  EXPECT_EQ(context.error_code, c.status == EFI_SUCCESS ? IMAGE_ERR_NONE : IMAGE_ERR_SUBSYSTEM);
  EXPECT_EQ(context.subsystem, c.subsystem);
  EXPECT_EQ(context.code_memory_type, c.code_type);
  EXPECT_EQ(context.data_memory_type, c.data_type);
}

INSTANTIATE_TEST_SUITE_P(Cases, Subsystems,
                         testing::Values(SubsystemCase{9, EFI_UNSUPPORTED, 0x77, 0x77},
                                         SubsystemCase{10, EFI_SUCCESS, 1, 2},
                                         SubsystemCase{11, EFI_SUCCESS, 3, 4},
                                         SubsystemCase{12, EFI_SUCCESS, 5, 6},
                                         SubsystemCase{13, EFI_SUCCESS, 5, 6},
                                         SubsystemCase{14, EFI_UNSUPPORTED, 0x77, 0x77}));

// PE section alignment is a power of two.  Any other value is refused, so
// that LoadImage's mask test never answers by where the memory happens to
// lie; the value read stays in the record.
struct AlignmentCase {
  uint32_t alignment;
  EFI_STATUS status;
  uint32_t error_code;
};

class SectionAlignments : public testing::TestWithParam<AlignmentCase> {};

TEST_P(SectionAlignments, OnlyPowersOfTwoAreTaken) {
  const AlignmentCase& c = GetParam();
  PeFixture fixture;
  fixture.section_alignment = c.alignment;
  const BuiltImage image = BuildPe(fixture);
  ImageContext context = ContextForFile(image.bytes);
  EXPECT_EQ(InspectImage(nullptr, &context), c.status);
  EXPECT_EQ(context.error_code, c.error_code);
  EXPECT_EQ(context.section_alignment, c.alignment);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SectionAlignments,
    testing::Values(AlignmentCase{1, EFI_SUCCESS, IMAGE_ERR_NONE},
                    AlignmentCase{0x1000, EFI_SUCCESS, IMAGE_ERR_NONE},
                    AlignmentCase{0x80000000, EFI_SUCCESS, IMAGE_ERR_NONE},
                    AlignmentCase{0, EFI_UNSUPPORTED, IMAGE_ERR_HEADER},
                    AlignmentCase{3, EFI_UNSUPPORTED, IMAGE_ERR_HEADER},
                    AlignmentCase{0x1001, EFI_UNSUPPORTED, IMAGE_ERR_HEADER},
                    AlignmentCase{0x3000, EFI_UNSUPPORTED, IMAGE_ERR_HEADER},
                    AlignmentCase{0xFFFFFFFF, EFI_UNSUPPORTED, IMAGE_ERR_HEADER}),
    [](const testing::TestParamInfo<AlignmentCase>& info) {
      char name[16];
      std::snprintf(name, sizeof name, "Ox%X", info.param.alignment);
      return std::string(name);
    });

// The debug directory lies at RVA 0x1000, at the start of the only section;
// a CodeView record follows the entries.
struct DebugCase {
  const char* name;
  uint32_t rva_count;
  std::vector<std::vector<uint8_t>> entries;
  uint32_t directory_rva;
  uint32_t directory_size;  // 0: 28 per entry
  uint32_t debug_dir_rva;   // expected; 0xDEAD when unchanged
  uint32_t size_added;      // to SizeOfImage
  std::optional<uint32_t> virtual_size = std::nullopt;  // the section's; default: its data size
};

class DebugSearch : public testing::TestWithParam<DebugCase> {};

// A PointerToRawData that the test replaces with the trailer's file offset.
const uint32_t kInTrailer = 0xFFFFFFFF;

TEST_P(DebugSearch, FindsTheFirstCodeViewEntry) {
  const DebugCase& c = GetParam();
  std::vector<uint8_t> directory;
  for (const auto& entry : c.entries) directory = Concat(directory, entry);
  const std::vector<uint8_t> section = Concat(directory, CodeViewRecord("RSDS", "x.pdb"));
  // The trailer lies behind the headers and the section's data.
  for (size_t at = 24; at < directory.size(); at += 28) {
    if (ReadLe32(&directory[at]) == kInTrailer) Put32(directory, at, 0x200 + static_cast<uint32_t>(section.size()));
  }
  PeFixture fixture;
  fixture.rva_count = c.rva_count;
  fixture.sections = {{0x1000, c.virtual_size, Concat(directory, CodeViewRecord("RSDS", "x.pdb"))}};
  fixture.directories[6] = {c.directory_rva,
                         c.directory_size ? c.directory_size : static_cast<uint32_t>(directory.size())};
  fixture.trailer = CodeViewRecord("RSDS", "trailer.pdb");
  const BuiltImage image = BuildPe(fixture);
  ImageContext context = ContextForFile(image.bytes);
  context.debug_dir_rva = 0xDEAD;
  ASSERT_EQ(InspectImage(nullptr, &context), EFI_SUCCESS);
  EXPECT_EQ(context.debug_dir_rva, c.debug_dir_rva);
  EXPECT_EQ(context.image_size, 0x2000u + c.size_added);
}

const uint32_t kCodeView = 2;

INSTANTIATE_TEST_SUITE_P(
    Cases, DebugSearch,
    testing::Values(
        DebugCase{"SixDirectoriesMeanNoSearch", 6, {DebugEntry(kCodeView, 29, 0x1038, 0)}, 0x1000, 0, 0xDEAD, 0},
        DebugCase{"SevenDirectoriesSearch", 7, {DebugEntry(kCodeView, 29, 0x1038, 0)}, 0x1000, 0, 0x1000, 0},
        DebugCase{"SecondEntry", 16, {DebugEntry(1, 0, 0, 0), DebugEntry(kCodeView, 29, 0x1038, 0)}, 0x1000, 0, 0x101C, 0},
        DebugCase{"DirectoryInNoSection", 16, {DebugEntry(kCodeView, 29, 0x1038, 0)}, 0x5000, 0, 0xDEAD, 0},
        // The section ends (VirtualSize 28) where the directory starts, on
        // a CodeView entry that its raw data holds: still in no section.
        DebugCase{"DirectoryAtTheSectionsEnd", 16, {DebugEntry(1, 0, 0, 0), DebugEntry(kCodeView, 29, 0x1038, 0)},
                  0x101C, 28, 0xDEAD, 0, 28},
        DebugCase{"DirectoryShorterThanAnEntry", 16, {DebugEntry(kCodeView, 29, 0x1038, 0)}, 0x1000, 27, 0xDEAD, 0},
        DebugCase{"NoCodeViewEntry", 16, {DebugEntry(1, 0, 0, 0), DebugEntry(4, 0, 0, 0)}, 0x1000, 0, 0xDEAD, 0},
        DebugCase{"CodeViewInNoSection", 16, {DebugEntry(kCodeView, 36, 0, kInTrailer)}, 0x1000, 0, 0x1000, 36},
        DebugCase{"CodeViewNowhere", 16, {DebugEntry(kCodeView, 36, 0, 0)}, 0x1000, 0, 0x1000, 0}),
    [](const testing::TestParamInfo<DebugCase>& info) { return std::string(info.param.name); });

// A section without file data (PointerToRawData 0) puts the directory at
// file offset 0, where the MS-DOS header lies: it is not read as entries,
// even when the bytes at the Type field's place read as CodeView.
TEST(InspectImageTest, DirectoryAtFileOffsetZeroIsNotSearched) {
  PeFixture fixture;
  SectionSpec section{0x1000, 0x100, {}};
  section.raw_pointer = 0;
  fixture.sections = {section};
  fixture.directories[6] = {0x1000, 28};
  BuiltImage image = BuildPe(fixture);
  Put32(image.bytes, 12, kCodeView);
  ImageContext context = ContextForFile(image.bytes);
  context.debug_dir_rva = 0xDEAD;
  ASSERT_EQ(InspectImage(nullptr, &context), EFI_SUCCESS);
  EXPECT_EQ(context.debug_dir_rva, 0xDEADu);
}

// A callback that reports success but places only the first 24 bytes of
// each piece: every decision must rest on zeros beyond them.
EFI_STATUS EFIAPI ReadShort(void* handle, uint64_t offset, uint64_t* count, void* buffer) {
  const auto& file = *static_cast<const std::vector<uint8_t>*>(handle);
  const uint64_t placed = std::min<uint64_t>({*count, 24, file.size() - std::min<uint64_t>(offset, file.size())});
  if (placed != 0) std::memcpy(buffer, file.data() + offset, placed);
  return EFI_SUCCESS;
}

// Leaves stack bytes that would read as a valid subsystem and sizes.
__attribute__((noinline)) void DirtyTheStack() {
  volatile uint8_t junk[4096];
  for (auto& byte : junk) byte = 0x0B;
}

TEST(InspectImageTest, ShortReadsLeaveZerosNotStaleBytes) {
  const BuiltImage image = BuildPe({});
  ImageContext context = ContextForFile(image.bytes);
  context.read_image = &ReadShort;
  DirtyTheStack();
  // The DOS header's 0x3C lies beyond 24 bytes: the headers are taken at 0;
  // and there the window holds "MZ", neither signature.
  EXPECT_EQ(InspectImage(nullptr, &context), EFI_UNSUPPORTED);
  EXPECT_EQ(context.error_code, IMAGE_ERR_HEADER);
  EXPECT_EQ(context.pe_header_offset, 0u);

  // Without an MS-DOS header the file header arrives, the optional header
  // does not: Magic and Subsystem read 0.
  PeFixture bare;
  bare.dos_header = false;
  const BuiltImage headers_at_zero = BuildPe(bare);
  context = ContextForFile(headers_at_zero.bytes);
  context.read_image = &ReadShort;
  DirtyTheStack();
  EXPECT_EQ(InspectImage(nullptr, &context), EFI_UNSUPPORTED);
  EXPECT_EQ(context.error_code, IMAGE_ERR_SUBSYSTEM);
  EXPECT_EQ(context.subsystem, 0);
  EXPECT_EQ(context.image_size, 0u);
  EXPECT_EQ(context.header_size, 0u);
}

TEST(InspectImageTest, TeImageIsDescribedFromItsHeader) {
  PeFixture fixture;
  fixture.subsystem = 11;
  fixture.raw_at_rva = true;
  fixture.directories[5] = {0x3000, 0x1C};
  fixture.sections = {{0x1000, std::nullopt, std::vector<uint8_t>(0x100, 1)},
                   {0x3000, std::nullopt, RelocationBlock(0x1000, {0xA000, 0})}};
  const BuiltImage pe = BuildPe(fixture);
  baton::TeConversion te = baton::ConvertPeToTe(pe.bytes);
  ASSERT_EQ(te.error, "");
  // The TE ImageBase covers the byte where a PE window holds Characteristics
  // (0x16); with its stripped bit set there, the image still has relocations.
  te.image[0x16] |= 1;
  ImageContext context = ContextForFile(te.image);
  ASSERT_EQ(InspectImage(nullptr, &context), EFI_SUCCESS);
  EXPECT_EQ(context.is_te, 1);
  EXPECT_EQ(context.pe_header_offset, 0u);
  EXPECT_EQ(context.relocs_stripped, 0);
  EXPECT_EQ(context.base_address, ReadLe64(te.image.data() + 16));
  EXPECT_EQ(context.section_alignment, 0x1000u);
  EXPECT_EQ(context.image_size, 0x301Cu);
  const uint32_t stripped = 0x40 + 24 + 240;
  EXPECT_EQ(context.header_size, 0x1000u - stripped + 40);
  EXPECT_EQ(context.code_memory_type, 3u);

  // A TE image with a machine the loader does not take.
  std::vector<uint8_t> arm = te.image;
  Put16(arm, 2, 0xAA64);
  context = ContextForFile(arm);
  EXPECT_EQ(InspectImage(nullptr, &context), EFI_UNSUPPORTED);
  EXPECT_EQ(context.error_code, IMAGE_ERR_NONE);
}

}  // namespace
}  // namespace image_test

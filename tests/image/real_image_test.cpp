// Real EFI images, built here and from Debian's packages, loaded away from
// their linked base, relocated, and held against llvm-readobj's reading of
// the same file; then turned into TE images that must give the same bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host/imagefile/image_file.h"
#include "host/te/te_image.h"
#include "readobj_reader.h"
#include "synthetic_image.h"

namespace image_test {
namespace {

constexpr uint8_t kFill = 0x5A;

struct RealImage {
  const char* name;
  std::string path;
};

std::string Built(const char* file) { return std::string(BATON_TEST_IMAGE_DIR) + "/" + file; }

// A target far from the linked base, and for PE32 below 4 GiB.
uint64_t TargetFor(const ReadobjImage& info) {
  return info.magic == 0x10B ? info.image_base + 0x23450000 : info.image_base + 0x7654321000;
}

uint64_t Le(const uint8_t* p, unsigned width) {
  uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) value |= uint64_t{p[i]} << (8 * i);
  return value;
}

// Every record of `log`, placed as the relocation types say, must hold the
// relocated field's value from `expected`.
void ExpectLogMatches(const std::vector<uint8_t>& log, const ReadobjImage& info,
                      const std::vector<uint8_t>& expected) {
  const uintptr_t start = reinterpret_cast<uintptr_t>(log.data());
  uintptr_t cursor = start;
  for (const ReadobjRelocation& relocation : info.relocations) {
    const unsigned width = FieldWidth(relocation.type);
    if (width == 0) continue;
    const unsigned alignment = width == 2 ? 1 : width;
    cursor = (cursor + alignment - 1) & ~uintptr_t{alignment - 1};
    ASSERT_LE(cursor - start + width, log.size());
    EXPECT_EQ(Le(log.data() + (cursor - start), width), Le(expected.data() + relocation.rva, width))
        << relocation.type << " at 0x" << std::hex << relocation.rva;
    cursor += width;
  }
}

class RealImages : public testing::TestWithParam<RealImage> {};

TEST_P(RealImages, LoadAndRelocateAsReadobjReadsThem) {
  const RealImage& c = GetParam();
  std::vector<uint8_t> file;
  ASSERT_TRUE(baton::ReadFileBytes(c.path, &file))
      << c.path << " is missing: scripts/install-deps installs the packages the tests read";
  const ReadobjImage info = ReadWithReadobj(c.path);
  ASSERT_FALSE(info.sections.empty());
  const uint64_t target = TargetFor(info);

  baton::LoadOptions options;
  options.relocate_to = target;
  options.fixup_log = true;
  options.fill = kFill;
  const baton::LoadedImage pe = baton::LoadFile(file, options);
  ASSERT_EQ(pe.failed_step, baton::LoadStep::kDone) << "status 0x" << std::hex << pe.status;
  const ImageContext& context = pe.context;
  const uint64_t base = pe.memory.address();
  EXPECT_NE(base, info.image_base);
  EXPECT_EQ(context.error_code, IMAGE_ERR_NONE);
  EXPECT_EQ(context.image_size, info.size_of_image);
  EXPECT_EQ(context.entry_point, base + info.entry_rva);

  const std::vector<uint8_t> expected = ExpectedImage(file, info, context.image_size, kFill, target);
  EXPECT_EQ(FirstDifference(pe.memory.data(), expected), -1);
  ExpectLogMatches(pe.fixup_log, info, expected);

  if (info.codeview.present) {
    EXPECT_EQ(context.debug_dir_rva, info.debug_rva);
    EXPECT_EQ(context.codeview_record, pe.memory.data() + info.codeview.address_of_raw_data);
    EXPECT_EQ(Le(static_cast<const uint8_t*>(context.codeview_record), 4), info.codeview.signature);
    ASSERT_NE(context.pdb_name, nullptr);
    EXPECT_EQ(std::string(context.pdb_name), info.codeview.pdb_file_name);
  } else {
    EXPECT_EQ(context.codeview_record, nullptr);
  }

  // The TE image: RVA r lies at r + 40 - StrippedSize, StrippedSize being
  // everything before the section table.  Relocated so that its RVAs lie
  // where the PE image's do, at `target` + r, it must hold the same bytes,
  // the same absolute addresses included.  (Its header read reaches up to
  // BaseOfCode, past the end of the smaller files: a short read.)
  const baton::TeConversion te_file = baton::ConvertPeToTe(file);
  ASSERT_EQ(te_file.error, "");
  const int64_t shift = 40 - static_cast<int64_t>(Le(file.data() + 0x3C, 4) + 24 + info.optional_header_size);
  options.minimum_size = info.size_of_image;  // sections may lie behind the relocation directory
  options.relocate_to = target - shift;
  const baton::LoadedImage te = baton::LoadFile(te_file.image, options);
  ASSERT_EQ(te.failed_step, baton::LoadStep::kDone) << "status 0x" << std::hex << te.status;
  EXPECT_EQ(te.context.error_code, IMAGE_ERR_NONE);
  EXPECT_EQ(te.context.entry_point, te.memory.address() + info.entry_rva + shift);
  EXPECT_EQ(Le(te.memory.data() + 16, 8), target - shift);
  for (const ReadobjSection& section : info.sections) {
    const uint8_t* te_bytes = te.memory.data() + section.virtual_address + shift;
    EXPECT_EQ(std::memcmp(te_bytes, pe.memory.data() + section.virtual_address, section.virtual_size), 0)
        << "section at 0x" << std::hex << section.virtual_address;
  }
  EXPECT_EQ(te.fixup_log, pe.fixup_log);
  if (info.codeview.present) {
    EXPECT_EQ(te.context.codeview_record, te.memory.data() + info.codeview.address_of_raw_data + shift);
    ASSERT_NE(te.context.pdb_name, nullptr);
    EXPECT_EQ(std::string(te.context.pdb_name), info.codeview.pdb_file_name);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Built, RealImages,
    testing::Values(RealImage{"baton", BATON_EFI_PATH},
                    RealImage{"app", Built("fixture_app.efi")},
                    RealImage{"driver", Built("fixture_driver.efi")},
                    RealImage{"runtime", Built("fixture_runtime.efi")},
                    RealImage{"ia32", Built("fixture_ia32.efi")}),
    [](const testing::TestParamInfo<RealImage>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Debian, RealImages,
    testing::Values(RealImage{"systemd_boot", "/usr/lib/systemd/boot/efi/systemd-bootx64.efi"},
                    RealImage{"linux_stub", "/usr/lib/systemd/boot/efi/linuxx64.efi.stub"},
                    RealImage{"shim", "/usr/lib/shim/shimx64.efi"},
                    RealImage{"mok_manager", "/usr/lib/shim/mmx64.efi"},
                    RealImage{"fallback", "/usr/lib/shim/fbx64.efi"}),
    [](const testing::TestParamInfo<RealImage>& info) { return std::string(info.param.name); });

TEST(BatonImageTest, FindsItsOwnRsdsRecordAndSymbolsFileName) {
  std::vector<uint8_t> file;
  ASSERT_TRUE(baton::ReadFileBytes(BATON_EFI_PATH, &file));
  const baton::LoadedImage image = baton::LoadFile(file, {});
  ASSERT_EQ(image.failed_step, baton::LoadStep::kDone);
  ASSERT_NE(image.context.codeview_record, nullptr);
  EXPECT_EQ(std::memcmp(image.context.codeview_record, "RSDS", 4), 0);
  ASSERT_NE(image.context.pdb_name, nullptr);
  EXPECT_EQ(std::string(image.context.pdb_name), "baton_efi.pdb");
}

// The fixup log is memory LoadFile provides too: a relocation directory
// Size that asks for more than `size_limit` gets none.
TEST(LoadFileTest, ProvidesNoFixupLogAboveItsSizeLimit) {
  std::vector<uint8_t> file;
  ASSERT_TRUE(baton::ReadFileBytes(Built("fixture_app.efi"), &file));
  Put32(file, ReadLe32(file.data() + 0x3C) + 0xB4, 0x100000);  // Size of the PE32+ relocation directory
  baton::LoadOptions options;
  options.fixup_log = true;
  options.size_limit = 0x100000;
  const baton::LoadedImage image = baton::LoadFile(file, options);
  EXPECT_EQ(image.context.fixup_log_size, 0x400000u);
  EXPECT_EQ(image.failed_step, baton::LoadStep::kProvideMemory);
  EXPECT_EQ(image.status, EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(image.fixup_log.empty());
}

TEST(StrippedImageTest, RuntimeDriverWithoutRelocationsIsNotLoaded) {
  const std::string path = Built("fixture_runtime_fixed.efi");
  std::vector<uint8_t> file;
  ASSERT_TRUE(baton::ReadFileBytes(path, &file));
  ASSERT_TRUE(ReadWithReadobj(path).relocs_stripped);
  const baton::LoadedImage image = baton::LoadFile(file, {});
  EXPECT_EQ(image.context.relocs_stripped, 1);
  EXPECT_EQ(image.failed_step, baton::LoadStep::kLoad);
  EXPECT_EQ(image.status, EFI_LOAD_ERROR);
  EXPECT_EQ(image.context.error_code, IMAGE_ERR_SUBSYSTEM);
}

}  // namespace
}  // namespace image_test

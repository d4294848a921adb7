// libbaton's image functions through its C API, held against the loader's
// own operations run on the same files by the host tools' path
// (host/imagefile): the facts must be the record's fields, the loaded bytes
// and the fixup log the same, and every refusal must say where it stopped.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "baton/baton.h"
#include "host/imagefile/image_file.h"
#include "image/image_loader.h"

namespace baton::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Lies above 4 GiB, so an address cut to 32 bits on its way through the C API would not compare
// equal.
constexpr uint64_t kAddress = 0x7654320000;

// Uses EXPECT because gtest's ASSERT macros can't be used in a function that returns a value.
// After a failed read the test goes on with whatever `file` holds.
Bytes ReadImage(const std::string& path) {
  Bytes file;
  EXPECT_TRUE(ReadFileBytes(path, &file)) << path << " is missing: scripts/install-deps installs it";
  return file;
}

// Compares the fields that stay the same wherever the image lies. Address fields such as
// base_address and entry_point are left to the tests, since the C API gives them as at the
// requested address while the loader's record has them in its own buffer.
void ExpectRecordFields(const baton_image_facts_t& facts, const ImageContext& context) {
  EXPECT_EQ(facts.error_code, context.error_code);
  EXPECT_EQ(facts.image_size, context.image_size);
  EXPECT_EQ(facts.section_alignment, context.section_alignment);
  EXPECT_EQ(facts.pe_header_offset, context.pe_header_offset);
  EXPECT_EQ(facts.debug_dir_rva, context.debug_dir_rva);
  EXPECT_EQ(facts.header_size, context.header_size);
  EXPECT_EQ(facts.code_memory_type, context.code_memory_type);
  EXPECT_EQ(facts.data_memory_type, context.data_memory_type);
  EXPECT_EQ(facts.fixup_log_size, context.fixup_log_size);
  EXPECT_EQ(facts.machine, context.machine);
  EXPECT_EQ(facts.subsystem, context.subsystem);
  EXPECT_EQ(facts.relocs_stripped, context.relocs_stripped);
  EXPECT_EQ(facts.is_te, context.is_te);
}

class DebianImages : public testing::TestWithParam<const char*> {};

// Runs the loader's own inspection first and takes its record as the expected answer, base_address
// included, because nothing has been moved yet.
TEST_P(DebianImages, InspectGivesTheRecordOfInspectImage) {
  const Bytes file = ReadImage(GetParam());
  ImageContext context = ContextForFile(file);
  ASSERT_EQ(InspectImage(nullptr, &context), EFI_SUCCESS);
  baton_image_facts_t facts{};
  ASSERT_EQ(baton_image_inspect(file.data(), file.size(), &facts), BATON_OK);
  EXPECT_EQ(facts.status, EFI_SUCCESS);
  EXPECT_EQ(facts.step, uint32_t{BATON_STEP_INSPECT});
  EXPECT_EQ(facts.base_address, context.base_address);
  ExpectRecordFields(facts, context);
}

TEST_P(DebianImages, LoadGivesTheBytesAndLogOfTheLoader) {
  const Bytes file = ReadImage(GetParam());
  LoadOptions options;
  // Both sides relocate to the same address; otherwise the fixed-up fields would differ and the
  // byte comparison below could not hold.
  options.relocate_to = kAddress;
  options.fixup_log = true;
  const LoadedImage expected = LoadFile(file, options);
  // The record and bytes serve as the expected values only if the loader went through all its
  // steps, so the test stops here otherwise.
  ASSERT_EQ(expected.failed_step, LoadStep::kDone);
  const ImageContext& context = expected.context;

  baton_image_facts_t facts{};
  ASSERT_EQ(baton_image_inspect(file.data(), file.size(), &facts), BATON_OK);
  const ImageBuffer memory(facts.image_size, facts.section_alignment);
  // Sized to exactly what the loader recorded, so a C API that needed even one byte more would
  // answer that the buffer is too small.
  Bytes log(context.fixup_log_size);
  ASSERT_EQ(baton_image_load(file.data(), file.size(), kAddress, memory.data(), facts.image_size, log.data(),
                             log.size(), &facts),
            BATON_OK);
  EXPECT_EQ(facts.step, uint32_t{BATON_STEP_RELOCATE});
  EXPECT_EQ(facts.status, EFI_SUCCESS);
  ExpectRecordFields(facts, context);
  EXPECT_EQ(0, std::memcmp(memory.data(), expected.memory.data(), context.image_size));
  EXPECT_EQ(log, expected.fixup_log);
  // Addresses inside the image as at kAddress.
  const uint64_t real = expected.memory.address();
  EXPECT_EQ(facts.base_address, kAddress);
  EXPECT_EQ(facts.relocate_to, kAddress);
  // The record's entry point lies in the loader's buffer, so the buffer's address is swapped for
  // kAddress. With a buffer at 0x7F0000000000, an entry point of 0x7F0000001234 is expected as
  // 0x7654321234.
  EXPECT_EQ(facts.entry_point, context.entry_point - real + kAddress);
  // An image may carry no debug name; the C API then reports address 0 and length 0 instead of a
  // moved null pointer.
  if (context.pdb_name != nullptr) {
    EXPECT_EQ(facts.pdb_name, reinterpret_cast<uintptr_t>(context.pdb_name) - real + kAddress);
    EXPECT_EQ(facts.pdb_name_length, std::strlen(context.pdb_name));
    EXPECT_EQ(facts.codeview_record, reinterpret_cast<uintptr_t>(context.codeview_record) - real + kAddress);
  } else {
    EXPECT_EQ(facts.pdb_name, 0u);
    EXPECT_EQ(facts.pdb_name_length, 0u);
  }
}

TEST_P(DebianImages, ShortBuffersAreRefusedUntouched) {
  const Bytes file = ReadImage(GetParam());
  baton_image_facts_t facts{};
  ASSERT_EQ(baton_image_inspect(file.data(), file.size(), &facts), BATON_OK);
  const uint64_t size = facts.image_size;
  const ImageBuffer memory(size, facts.section_alignment);
  // A known pattern makes a write to the memory visible. The first and last bytes are sampled
  // after the refusal.
  std::memset(memory.data(), 0xA5, size);
  EXPECT_EQ(baton_image_load(file.data(), file.size(), kAddress, memory.data(), size - 1, nullptr, 0, &facts),
            BATON_ERR_BUFFER_TOO_SMALL);
  // The refusal still reports the size needed, and the step shows that it came after inspection
  // and before loading.
  EXPECT_EQ(facts.image_size, size);
  EXPECT_EQ(facts.step, uint32_t{BATON_STEP_INSPECT});
  EXPECT_EQ(memory.data()[0], 0xA5);
  EXPECT_EQ(memory.data()[size - 1], 0xA5);

  // The image is loaded, but not relocated into a log that cannot hold it.
  Bytes log(1);
  EXPECT_EQ(baton_image_load(file.data(), file.size(), kAddress, memory.data(), size, log.data(), log.size(),
                             &facts),
            BATON_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(facts.step, uint32_t{BATON_STEP_LOAD});
  // Confirms that the one-byte log really was too small for this image, and that the needed size
  // is reported.
  EXPECT_GT(facts.fixup_log_size, log.size());
}

TEST_P(DebianImages, EveryCutOfTheFileIsSafe) {
  const Bytes whole = ReadImage(GetParam());
  // Cuts start at the empty file and never reach the whole one. The + 1 keeps the step above zero
  // and the count at 61 or fewer: a file of 61000 bytes is cut at 0, 1001, 2002 and so on up to
  // 60060.
  for (size_t len = 0; len < whole.size(); len += whole.size() / 61 + 1) {
    const Bytes file(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(len));  // exactly sized
    baton_image_facts_t facts{};
    const baton_status status = baton_image_inspect(file.data(), file.size(), &facts);
    // A cut may fail inspection, but only with the image error; there are then no facts to size a
    // buffer from, so the loop moves on.
    if (status != BATON_OK) {
      EXPECT_EQ(status, BATON_ERR_IMAGE) << len;
      continue;
    }
    const ImageBuffer memory(facts.image_size, facts.section_alignment);
    const baton_status load =
        baton_image_load(file.data(), file.size(), kAddress, memory.data(), facts.image_size, nullptr, 0, &facts);
    // Both answers are accepted, since a cut that keeps the headers can pass inspection and still
    // lack section data.
    EXPECT_TRUE(load == BATON_OK || load == BATON_ERR_IMAGE) << len << ": " << baton_status_string(load);
  }
}

// Runs each DebianImages test once for each of these installed files.
INSTANTIATE_TEST_SUITE_P(ImageApi, DebianImages,
                         testing::Values("/usr/lib/systemd/boot/efi/systemd-bootx64.efi",
                                         "/usr/lib/systemd/boot/efi/linuxx64.efi.stub", "/usr/lib/shim/shimx64.efi",
                                         "/usr/lib/shim/mmx64.efi", "/usr/lib/shim/fbx64.efi"));

TEST(ImageApi, RefusalsSayWhereTheLoaderStopped) {
  const Bytes shim = ReadImage("/usr/lib/shim/fbx64.efi");
  baton_image_facts_t facts{};
  ASSERT_EQ(baton_image_inspect(shim.data(), shim.size(), &facts), BATON_OK);
  const uint64_t size = facts.image_size;
  // The 64 spare bytes keep the misaligned case, which starts 16 bytes in, within the buffer, so
  // that alignment is the only thing wrong with it.
  const ImageBuffer memory(size + 64, facts.section_alignment);
  const struct {
    const char* name;
    Bytes file;
    uint8_t* dst;
    uint32_t step;
    uint64_t status;
    uint32_t error_code;
  } cases[] = {
      {"not an image", Bytes(300, 0x11), memory.data(), BATON_STEP_INSPECT, EFI_UNSUPPORTED, IMAGE_ERR_HEADER},
      {"an empty file", Bytes(), memory.data(), BATON_STEP_INSPECT, EFI_END_OF_FILE, IMAGE_ERR_READ},
      {"memory off its alignment", shim, memory.data() + 16, BATON_STEP_LOAD, EFI_INVALID_PARAMETER,
       IMAGE_ERR_ALIGNMENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(baton_image_load(c.file.data(), c.file.size(), kAddress, c.dst, size, nullptr, 0, &facts),
              BATON_ERR_IMAGE);
    // The first two cases stop while the file is inspected. The misaligned one has a good file and
    // gets as far as the load step. facts is shared by the cases, so each call has to overwrite
    // what the last one left.
    EXPECT_EQ(facts.step, c.step);
    EXPECT_EQ(facts.status, c.status);
    EXPECT_EQ(facts.error_code, c.error_code);
  }
}

TEST(ImageApi, ArgumentsAreChecked) {
  const Bytes file = ReadImage("/usr/lib/shim/fbx64.efi");
  baton_image_facts_t facts{};
  uint8_t byte = 0;
  EXPECT_EQ(baton_image_inspect(nullptr, 10, &facts), BATON_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(baton_image_inspect(file.data(), file.size(), nullptr), BATON_ERR_INVALID_ARGUMENT);
  // One byte is far too little for this image, yet the zero address is what gets reported:
  // arguments are checked before sizes are compared.
  EXPECT_EQ(baton_image_load(file.data(), file.size(), 0, &byte, 1, nullptr, 0, &facts), BATON_ERR_INVALID_ARGUMENT);
  // Null memory is refused as an argument even with length 0, not answered as a buffer that is too
  // small.
  EXPECT_EQ(baton_image_load(file.data(), file.size(), kAddress, nullptr, 0, nullptr, 0, &facts),
            BATON_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(baton_image_load(file.data(), file.size(), kAddress, &byte, 1, nullptr, 8, &facts),
            BATON_ERR_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace baton::test

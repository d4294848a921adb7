// baton.efi's image loader against the host build's, on hostile and on
// real images, each also in its TE form when it converts.  Both builds read
// the file through the same memory-backed callback and run the consumer's
// steps on the same memory: InspectImage; then, when that succeeded for an
// image of at most 16 MiB, LoadImage into memory filled with a pattern at
// one address (a fixed one where it is free, so that runs are alike; for
// a TE form, `image_size` raised to its PE form's, as a caller may);
// then, from the loaded bytes, RelocateImage to another address without a
// fixup log and again with a log of exactly `fixup_log_size` bytes right
// before a guard page.  Each step must give the same status, the same
// record (every field, `error_code` and the gaps included), the same bytes
// in every page of the memory and the same log.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "consumer_steps.h"
#include "host/imagefile/image_file.h"
#include "host/te/te_image.h"

namespace image_code {
namespace {

constexpr uint64_t kLargestImage = uint64_t{1} << 24;

void CompareEveryStep(const Image& image, Survey& survey) { CompareImage(image, survey, {kLargestImage, true}); }

// Each file, and its TE form where it converts.
std::vector<Image> WithTeForms(const std::vector<std::string>& paths) {
  std::vector<Image> images;
  for (const std::string& path : paths) {
    images.push_back({{path, ReadBytes(path)}});
    baton::TeConversion te = baton::ConvertPeToTe(images.back().bytes);
    if (!te.error.empty()) continue;
    ImageContext pe = baton::ContextForFile(images.back().bytes);
    const uint64_t pe_size = EfiError(InspectImage(nullptr, &pe)) ? 0 : pe.image_size;
    images.push_back({{path + " as TE", std::move(te.image)}, pe_size <= kLargestImage ? pe_size : 0});
  }
  return images;
}

std::string Built(const char* file) { return std::string(BATON_TEST_IMAGE_DIR) + "/" + file; }

TEST(ShippedLoader, RegressionImagesLoadAsInTheHostBuild) {
  CompareAll(WithTeForms(FilesIn(BATON_IMAGE_LOADER_REGRESSION)), "images", CompareEveryStep);
}

// The images the loader's tests read: the project's own and Debian's.
TEST(ShippedLoader, RealImagesLoadAsInTheHostBuild) {
  const std::vector<std::string> paths = {BATON_EFI_PATH,
                                          Built("fixture_app.efi"),
                                          Built("fixture_driver.efi"),
                                          Built("fixture_runtime.efi"),
                                          Built("fixture_runtime_fixed.efi"),
                                          Built("fixture_ia32.efi"),
                                          "/usr/lib/systemd/boot/efi/systemd-bootx64.efi",
                                          "/usr/lib/systemd/boot/efi/linuxx64.efi.stub",
                                          "/usr/lib/shim/shimx64.efi",
                                          "/usr/lib/shim/mmx64.efi",
                                          "/usr/lib/shim/fbx64.efi"};
  CompareAll(WithTeForms(paths), "images", CompareEveryStep);
}

}  // namespace
}  // namespace image_code

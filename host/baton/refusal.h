// What an image file shows that explains a refusal of the image loader, in
// words: "the file ends at byte 50000, but section .text needs 4608 bytes
// at 0xC000".  The loader itself has only a status and an `error_code`; the
// words come from the file's own layout, read apart from the loader, for
// the refusals real files meet.  Empty when the file shows nothing more.
#pragma once

#include <cstdint>
#include <string>

#include "host/imagefile/image_layout.h"
#include "image/image_loader.h"

namespace baton::cli {

enum class LoaderStep { kInspect, kLoad, kRelocate };

// `layout` is the file's (null when it holds no PE or TE headers, with
// `not_image` saying why); `context` the record the failing step left;
// `file_size` the file's length.
std::string RefusalWords(LoaderStep step, const ImageLayout* layout, const std::string& not_image,
                         const ImageContext& context, uint64_t file_size);

}  // namespace baton::cli

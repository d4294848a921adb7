// What `baton inspect` shows of an image file's own headers, beside the
// loader's record: text in columns and a JSON object.  Addresses, RVAs,
// offsets and flags are hex in the text, sizes and counts decimal; in the
// JSON every number is an integer and each name is a field of its own.
#pragma once

#include <string>

#include "host/baton/json.h"
#include "host/imagefile/image_layout.h"

namespace baton::cli {

std::string LayoutText(const ImageLayout& layout);
Json LayoutJson(const ImageLayout& layout);

}  // namespace baton::cli

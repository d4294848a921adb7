// The built-in image of `baton run`: the test application of
// host/baton/payload/, and its streams in both variants, made by the
// project's own compressor when `baton` is built.
#pragma once

#include <cstdint>
#include <span>

namespace baton::cli {

std::span<const uint8_t> BuiltinImage();
// `variant` is 4 or 5.
std::span<const uint8_t> BuiltinStream(int variant);

inline constexpr const char* kBuiltinImageName = "baton-payload.efi";

}  // namespace baton::cli

// baton_stream_info and baton_decompress: the host build of the driver's
// decoder, with the checks a program needs before it trusts a header, and
// the choice of variant for streams that do not say theirs.
#include <algorithm>
#include <cstring>
#include <memory>

#include "baton/baton.h"
#include "common/bytes.h"
#include "decompress/decompress.h"
#include "lib/boundary.h"

namespace baton::library {
namespace {

struct Header {
  uint32_t compressed_size;
  uint32_t decompressed_size;
  bool whole;  // the source holds the compressed_size bytes the header promises
};

// `len` >= kStreamHeaderSize.
Header ReadHeader(const void* src, size_t len) {
  const auto* bytes = static_cast<const uint8_t*>(src);
  const uint32_t compressed_size = ReadLe32(bytes);
  return {compressed_size, ReadLe32(bytes + 4), len - kStreamHeaderSize >= compressed_size};
}

// One variant's decoding of the whole `decompressed_size` into `dst`.
bool Decodes(int variant, const void* src, size_t len, const Header& header, void* dst) {
  alignas(8) uint8_t scratch[kDecompressScratchSize];
  // The decoder never reads beyond the stream, so a source of 4 GiB or more
  // is passed as its first 2^32 - 1 bytes.
  const auto source_size = static_cast<uint32_t>(std::min<size_t>(len, UINT32_MAX));
  const auto decompress = variant == BATON_VARIANT_4 ? &DecompressFourBit : &DecompressFiveBit;
  return !EfiError(decompress(nullptr, src, source_size, dst, header.decompressed_size, scratch, sizeof scratch));
}

struct Trials {
  bool four = false;
  bool five = false;
  bool agree = false;  // both decode it, to the same bytes
};

// Both variants, the 4-bit one into `dst`; the 5-bit one goes to a buffer of
// its own only when the 4-bit one succeeded, to be compared with it.
baton_status TryBoth(const void* src, size_t len, const Header& header, uint8_t* dst, Trials* trials) {
  trials->four = Decodes(BATON_VARIANT_4, src, len, header, dst);
  if (!trials->four) {
    trials->five = Decodes(BATON_VARIANT_5, src, len, header, dst);
    return BATON_OK;
  }
  const std::unique_ptr<uint8_t[]> spare(new (std::nothrow) uint8_t[header.decompressed_size]);
  if (spare == nullptr) return BATON_ERR_OUT_OF_MEMORY;
  trials->five = Decodes(BATON_VARIANT_5, src, len, header, spare.get());
  trials->agree = trials->five && std::memcmp(dst, spare.get(), header.decompressed_size) == 0;
  return BATON_OK;
}

// What auto decodes with, or 0 when it refuses the stream.
int AutoVariant(const Trials& trials) {
  if (trials.four && (!trials.five || trials.agree)) return BATON_VARIANT_4;
  if (trials.five && !trials.four) return BATON_VARIANT_5;
  return 0;
}

baton_status Info(const void* src, size_t len, uint64_t max_size, baton_stream_info_t* info) {
  if (!Usable(src, len) || info == nullptr) return BATON_ERR_INVALID_ARGUMENT;
  *info = baton_stream_info_t{};
  info->source_size = len;
  info->scratch_size = kDecompressScratchSize;
  if (len < kStreamHeaderSize) return BATON_ERR_NOT_A_STREAM;
  const Header header = ReadHeader(src, len);
  info->compressed_size = header.compressed_size;
  info->decompressed_size = header.decompressed_size;
  info->whole = header.whole;
  if (header.decompressed_size > max_size) return BATON_ERR_TOO_LARGE;
  Trials trials;
  if (header.decompressed_size == 0) {
    trials = {true, true, true};  // the decoder succeeds at once, both ways
  } else if (header.whole) {      // else the decoder refuses it, both ways
    const std::unique_ptr<uint8_t[]> output(new (std::nothrow) uint8_t[header.decompressed_size]);
    if (output == nullptr) return BATON_ERR_OUT_OF_MEMORY;
    if (const baton_status status = TryBoth(src, len, header, output.get(), &trials); status != BATON_OK) {
      return status;
    }
  }
  info->decodes_4 = trials.four;
  info->decodes_5 = trials.five;
  info->variants_agree = trials.agree;
  info->auto_variant = static_cast<uint32_t>(AutoVariant(trials));
  return BATON_OK;
}

baton_status Decode(const void* src, size_t len, int variant, void* dst, const Header& header, int* variant_used) {
  auto* output = static_cast<uint8_t*>(dst);
  if (variant != BATON_VARIANT_AUTO) {
    if (!Decodes(variant, src, len, header, output)) return BATON_ERR_CORRUPT;
    *variant_used = variant;
    return BATON_OK;
  }
  Trials trials;
  if (const baton_status status = TryBoth(src, len, header, output, &trials); status != BATON_OK) return status;
  // TryBoth leaves in `dst` the 4-bit decoding when that one succeeds, the
  // 5-bit one otherwise: the one auto takes, if any.
  *variant_used = AutoVariant(trials);
  if (*variant_used != 0) return BATON_OK;
  return trials.four ? BATON_ERR_AMBIGUOUS : BATON_ERR_CORRUPT;
}

baton_status Decompress(const void* src, size_t len, int variant, uint64_t max_size, void* dst, size_t dst_len,
                        size_t* written, int* variant_used) {
  Store(written, 0);
  Store(variant_used, 0);
  const bool known = variant == BATON_VARIANT_AUTO || variant == BATON_VARIANT_4 || variant == BATON_VARIANT_5;
  if (!Usable(src, len) || !Usable(dst, dst_len) || !known) return BATON_ERR_INVALID_ARGUMENT;
  if (len < kStreamHeaderSize) return BATON_ERR_NOT_A_STREAM;
  const Header header = ReadHeader(src, len);
  if (header.decompressed_size > max_size) return BATON_ERR_TOO_LARGE;
  int used = variant == BATON_VARIANT_AUTO ? BATON_VARIANT_4 : variant;
  if (header.decompressed_size != 0) {
    if (!header.whole) return BATON_ERR_TRUNCATED;
    if (dst_len < header.decompressed_size) {
      Store(written, header.decompressed_size);
      return BATON_ERR_BUFFER_TOO_SMALL;
    }
    if (const baton_status status = Decode(src, len, variant, dst, header, &used); status != BATON_OK) return status;
  }
  Store(written, header.decompressed_size);
  Store(variant_used, used);
  return BATON_OK;
}

}  // namespace
}  // namespace baton::library

extern "C" {

baton_status baton_stream_info(const void* src, size_t len, uint64_t max_size, baton_stream_info_t* info) {
  return baton::library::Guarded([&] { return baton::library::Info(src, len, max_size, info); });
}

baton_status baton_decompress(const void* src, size_t len, int variant, uint64_t max_size, void* dst,
                              size_t dst_len, size_t* written, int* variant_used) {
  return baton::library::Guarded([&] {
    return baton::library::Decompress(src, len, variant, max_size, dst, dst_len, written, variant_used);
  });
}

}  // extern "C"

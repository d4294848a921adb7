// baton_stream_info and baton_decompress: the host build of the driver's
// decoder, with the checks a program needs before it trusts a header, and
// the choice of variant for streams that do not say theirs.
#include "lib/stream.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/bytes.h"
#include "decompress/decompress.h"
#include "lib/boundary.h"

namespace baton::library {
namespace {

// One variant's decoding of the whole decompressed_size into `dst`.
EFI_STATUS Decode(int variant, const void* src, size_t len, const StreamHeader& header, void* dst) {
  alignas(8) uint8_t scratch[kDecompressScratchSize];
  // The decoder never reads beyond the stream, so a source of 4 GiB or more
  // is passed as its first 2^32 - 1 bytes.
  const auto source_size = static_cast<uint32_t>(std::min<size_t>(len, UINT32_MAX));
  const auto decompress = variant == BATON_VARIANT_4 ? &DecompressFourBit : &DecompressFiveBit;
  return decompress(nullptr, src, source_size, dst, header.decompressed_size, scratch, sizeof scratch);
}

// Both variants, the 4-bit one into `dst`; the 5-bit one goes to a buffer of
// its own only when the 4-bit one succeeded, to be compared with it.  `dst`
// is left with the 4-bit decoding when that one succeeds, else the 5-bit one.
baton_status TryBoth(const void* src, size_t len, const StreamHeader& header, uint8_t* dst, Trials* trials) {
  trials->four = Decode(BATON_VARIANT_4, src, len, header, dst);
  if (!trials->Decodes(trials->four)) {
    trials->five = Decode(BATON_VARIANT_5, src, len, header, dst);
    return BATON_OK;
  }
  const std::unique_ptr<uint8_t[]> spare(new (std::nothrow) uint8_t[header.decompressed_size]);
  if (spare == nullptr) return BATON_ERR_OUT_OF_MEMORY;
  trials->five = Decode(BATON_VARIANT_5, src, len, header, spare.get());
  trials->agree = trials->Decodes(trials->five) &&
                  (header.decompressed_size == 0 || std::memcmp(dst, spare.get(), header.decompressed_size) == 0);
  return BATON_OK;
}

baton_status Info(const void* src, size_t len, uint64_t max_size, baton_stream_info_t* info) {
  if (!Usable(src, len) || info == nullptr) return BATON_ERR_INVALID_ARGUMENT;
  *info = baton_stream_info_t{};
  info->source_size = len;
  info->scratch_size = kDecompressScratchSize;
  StreamHeader header;
  const baton_status status = CheckStream(src, len, max_size, &header);
  info->compressed_size = header.compressed_size;
  info->decompressed_size = header.decompressed_size;
  info->whole = header.whole;
  if (status == BATON_ERR_TRUNCATED) return BATON_OK;  // reported; neither variant decodes it
  if (status != BATON_OK) return status;
  const std::unique_ptr<uint8_t[]> output(new (std::nothrow) uint8_t[header.decompressed_size]);
  if (output == nullptr) return BATON_ERR_OUT_OF_MEMORY;
  Trials trials;
  if (const baton_status tried = TryBoth(src, len, header, output.get(), &trials); tried != BATON_OK) return tried;
  info->decodes_4 = trials.Decodes(trials.four);
  info->decodes_5 = trials.Decodes(trials.five);
  info->variants_agree = trials.agree;
  int variant = 0;
  if (ChooseVariant(trials, &variant) == BATON_OK) info->auto_variant = static_cast<uint32_t>(variant);
  return BATON_OK;
}

baton_status Decompress(const void* src, size_t len, int variant, uint64_t max_size, void* dst, size_t dst_len,
                        size_t* written, int* variant_used) {
  Store(written, 0);
  Store(variant_used, 0);
  const bool known = variant == BATON_VARIANT_AUTO || variant == BATON_VARIANT_4 || variant == BATON_VARIANT_5;
  if (!Usable(src, len) || !Usable(dst, dst_len) || !known) return BATON_ERR_INVALID_ARGUMENT;
  StreamHeader header;
  if (const baton_status status = CheckStream(src, len, max_size, &header); status != BATON_OK) return status;
  if (dst_len < header.decompressed_size) {
    Store(written, header.decompressed_size);
    return BATON_ERR_BUFFER_TOO_SMALL;
  }
  int used = 0;
  Trials trials;
  if (const baton_status status = DecodeStream(src, len, header, variant, dst, &used, &trials); status != BATON_OK) {
    return status;
  }
  Store(written, header.decompressed_size);
  Store(variant_used, used);
  return BATON_OK;
}

}  // namespace

baton_status CheckStream(const void* src, size_t len, uint64_t max_size, StreamHeader* header) {
  *header = StreamHeader{};
  if (len < kStreamHeaderSize) return BATON_ERR_NOT_A_STREAM;
  const auto* bytes = static_cast<const uint8_t*>(src);
  header->compressed_size = ReadLe32(bytes);
  header->decompressed_size = ReadLe32(bytes + 4);
  header->whole = len - kStreamHeaderSize >= header->compressed_size;
  if (header->decompressed_size > max_size) return BATON_ERR_TOO_LARGE;
  // A decompressed_size of 0 decodes at once, whatever follows the header.
  if (header->decompressed_size != 0 && !header->whole) return BATON_ERR_TRUNCATED;
  return BATON_OK;
}

baton_status DecodeStream(const void* src, size_t len, const StreamHeader& header, int variant, void* dst,
                          int* variant_used, Trials* trials) {
  *trials = Trials{};
  *variant_used = 0;
  auto* output = static_cast<uint8_t*>(dst);
  if (variant != BATON_VARIANT_AUTO) {
    const EFI_STATUS status = Decode(variant, src, len, header, output);
    (variant == BATON_VARIANT_4 ? trials->four : trials->five) = status;
    if (EfiError(status)) return BATON_ERR_CORRUPT;
    *variant_used = variant;
    return BATON_OK;
  }
  if (const baton_status status = TryBoth(src, len, header, output, trials); status != BATON_OK) return status;
  return ChooseVariant(*trials, variant_used);
}

baton_status ChooseVariant(const Trials& trials, int* variant) {
  const bool four = trials.Decodes(trials.four);
  const bool five = trials.Decodes(trials.five);
  *variant = 0;
  if (four && five && !trials.agree) return BATON_ERR_AMBIGUOUS;
  if (!four && !five) return BATON_ERR_CORRUPT;
  *variant = four ? BATON_VARIANT_4 : BATON_VARIANT_5;
  return BATON_OK;
}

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

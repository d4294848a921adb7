// baton_compress_bound and baton_compress: the project's host compressor
// behind the C boundary.
#include <cstring>
#include <span>
#include <vector>

#include "baton/baton.h"
#include "host/compressor/compressor.h"
#include "lib/boundary.h"

namespace baton::library {
namespace {

// Checks the plain C arguments, maps the variant and level constants onto the compressor's
// options, has it build the whole stream in a vector, and copies that into the caller's buffer
// only if it fits. The exported entry point runs this under Guarded, so an exception on the way,
// such as a failed allocation, becomes a status. No failure leaves anything written to `dst`.
baton_status Compress(const void* src, size_t len, int variant, int level, unsigned threads, void* dst,
                      size_t dst_len, size_t* written) {
  Store(written, 0);
  const bool known_variant = variant == BATON_VARIANT_4 || variant == BATON_VARIANT_5;
  const bool known_level = level == BATON_LEVEL_FAST || level == BATON_LEVEL_BEST;
  if (!Usable(src, len) || !Usable(dst, dst_len) || !known_variant || !known_level ||
      threads > compressor::kMaxThreads) {
    return BATON_ERR_INVALID_ARGUMENT;
  }
  if (len > UINT32_MAX) return BATON_ERR_TOO_LARGE;
  compressor::Options options;
  options.variant = variant == BATON_VARIANT_4 ? compressor::Variant::kFourBit : compressor::Variant::kFiveBit;
  options.level = level == BATON_LEVEL_BEST ? compressor::Level::kBest : compressor::Level::kFast;
  options.threads = threads;
  const std::vector<uint8_t> stream =
      compressor::Compress(std::span(static_cast<const uint8_t*>(src), len), options);
  // Stored before the size test, so a caller whose buffer is too small learns the length to bring:
  // for a 25-byte stream and a 10-byte `dst`, `written` is 25.
  Store(written, stream.size());
  if (stream.size() > dst_len) return BATON_ERR_BUFFER_TOO_SMALL;
  std::memcpy(dst, stream.data(), stream.size());
  return BATON_OK;
}

}  // namespace
}  // namespace baton::library

extern "C" {

uint64_t baton_compress_bound(uint64_t len) { return baton::compressor::MaxStreamSize(len); }

baton_status baton_compress(const void* src, size_t len, int variant, int level, unsigned threads, void* dst,
                            size_t dst_len, size_t* written) {
  return baton::library::Guarded([&] {
    return baton::library::Compress(src, len, variant, level, threads, dst, dst_len, written);
  });
}

}  // extern "C"

// Fuzz target: the decoder, both variants.  The input is the compressed
// stream, header included.
//
// Every buffer is an allocation of exactly its size, so that a byte read or
// written past either end is caught: `Source` holds exactly the input,
// `Scratch` exactly 13,376 bytes, `Destination` exactly `decompressed_size`
// bytes.  Streams that promise more than 64 KiB are not decoded, so that the
// fuzzer stays fast (64 KiB still holds a whole block of 65,536 literals and
// the header read behind it); for them only the refusal of a destination of
// another size is checked.
//
// Checks, per variant:
//  - `GetInfo` reports the scratch size always, and the header's
//    `decompressed_size` unless the source is shorter than the header;
//  - `Decompress` refuses a scratch of 13,375 bytes, a source shorter than
//    its header or than 8 + `compressed_size`, and a destination of another
//    size, writing nothing; a `decompressed_size` of 0 succeeds at once;
//  - only EFI_SUCCESS and EFI_INVALID_PARAMETER are ever answered;
//  - the stream is decoded twice, into destinations filled with two
//    different bytes: a byte that is the fill in both runs was not written.
//    Success means every byte was written, and both runs agree; a refused
//    stream has written a prefix of the destination, the same in both runs,
//    and left the rest untouched.
// While fuzzing, the stream is decoded by one variant only, picked by a hash
// of the input (decoding costs most of the time); replaying the corpus
// (EveryCheck) decodes it by both.
#include <cstring>
#include <memory>

#include "common/bytes.h"
#include "decompress/decompress.h"
#include "fuzz/fuzz_check.h"

namespace {

constexpr uint32_t kLargestDecode = 1u << 16;

using DecompressFunction = decltype(&DecompressFourBit);

// An allocation of exactly `size` bytes, each `fill`.
std::unique_ptr<uint8_t[]> Filled(uint64_t size, uint8_t fill) {
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[size]);
  std::memset(bytes.get(), fill, size);
  return bytes;
}

void CheckGetInfo(const uint8_t* source, uint32_t source_size) {
  uint32_t destination_size = 0xDEADBEEF;
  uint32_t scratch_size = 0;
  const EFI_STATUS status = GetInfo(nullptr, source, source_size, &destination_size, &scratch_size);
  FUZZ_CHECK(scratch_size == kDecompressScratchSize);
  if (source_size < kStreamHeaderSize) {
    FUZZ_CHECK(status == EFI_INVALID_PARAMETER);
    FUZZ_CHECK(destination_size == 0xDEADBEEF);
  } else {
    FUZZ_CHECK(status == EFI_SUCCESS);
    FUZZ_CHECK(destination_size == ReadLe32(source + 4));
  }
}

// A call that the argument tests must refuse before writing a byte.
void CheckRefusedUntouched(DecompressFunction decompress, const uint8_t* source, uint32_t source_size,
                           uint32_t destination_size, uint32_t scratch_size) {
  auto destination = Filled(destination_size, 0x5A);
  auto scratch = Filled(scratch_size, 0x5A);
  FUZZ_CHECK(decompress(nullptr, source, source_size, destination.get(), destination_size,
                        scratch.get(), scratch_size) == EFI_INVALID_PARAMETER);
  FUZZ_CHECK(AllAre(destination.get(), destination_size, 0x5A));
  FUZZ_CHECK(AllAre(scratch.get(), scratch_size, 0x5A));
}

struct Decode {
  EFI_STATUS status;
  std::unique_ptr<uint8_t[]> output;
};

Decode DecodeInto(DecompressFunction decompress, const uint8_t* source, uint32_t source_size,
                  uint32_t size, uint8_t fill) {
  Decode decode{0, Filled(size, fill)};
  auto scratch = Filled(kDecompressScratchSize, fill);
  decode.status = decompress(nullptr, source, source_size, decode.output.get(), size, scratch.get(),
                             kDecompressScratchSize);
  FUZZ_CHECK(decode.status == EFI_SUCCESS || decode.status == EFI_INVALID_PARAMETER);
  return decode;
}

void CheckDecode(DecompressFunction decompress, const uint8_t* source, uint32_t source_size) {
  CheckRefusedUntouched(decompress, source, source_size, 0, kDecompressScratchSize - 1);
  if (source_size < kStreamHeaderSize) {
    CheckRefusedUntouched(decompress, source, source_size, 0, kDecompressScratchSize);
    return;
  }
  const uint32_t compressed_size = ReadLe32(source);
  const uint32_t size = ReadLe32(source + 4);
  if (size == 0) {
    // Nothing is looked at but the header, and nothing is written.
    auto scratch = Filled(kDecompressScratchSize, 0x5A);
    uint8_t destination = 0x5A;
    FUZZ_CHECK(decompress(nullptr, source, source_size, &destination, 1, scratch.get(),
                          kDecompressScratchSize) == EFI_SUCCESS);
    FUZZ_CHECK(destination == 0x5A && AllAre(scratch.get(), kDecompressScratchSize, 0x5A));
    return;
  }
  if (source_size - kStreamHeaderSize < compressed_size) {
    CheckRefusedUntouched(decompress, source, source_size, size > kLargestDecode ? 0 : size,
                          kDecompressScratchSize);
    return;
  }
  // A destination one byte short (or, for a large promise, a small one).
  CheckRefusedUntouched(decompress, source, source_size, size > kLargestDecode ? 1 : size - 1,
                        kDecompressScratchSize);
  if (size > kLargestDecode) return;

  const Decode zeros = DecodeInto(decompress, source, source_size, size, 0x00);
  const Decode ones = DecodeInto(decompress, source, source_size, size, 0xFF);
  FUZZ_CHECK(zeros.status == ones.status);
  uint32_t written = 0;
  while (written < size && !(zeros.output[written] == 0x00 && ones.output[written] == 0xFF)) {
    FUZZ_CHECK(zeros.output[written] == ones.output[written]);
    ++written;
  }
  if (zeros.status == EFI_SUCCESS) FUZZ_CHECK(written == size);
  FUZZ_CHECK(AllAre(zeros.output.get() + written, size - written, 0x00));
  FUZZ_CHECK(AllAre(ones.output.get() + written, size - written, 0xFF));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > UINT32_MAX) return 0;
  // The source is an allocation of exactly the input's size.
  std::unique_ptr<uint8_t[]> source(new uint8_t[size]);
  if (size != 0) std::memcpy(source.get(), data, size);
  const auto source_size = static_cast<uint32_t>(size);
  CheckGetInfo(source.get(), source_size);
  const uint64_t hash = InputHash(data, size);
  if (EveryCheck() || (hash >> 32) % 2 == 0) CheckDecode(&DecompressFourBit, source.get(), source_size);
  if (EveryCheck() || (hash >> 32) % 2 == 1) CheckDecode(&DecompressFiveBit, source.get(), source_size);
  return 0;
}

// baton.efi's decoder against the host build's, on hostile and on real
// streams.  For both variants, GetInfo and then Decompress run on the same
// buffers, each exactly sized and right before a guard page: the source,
// the 13,376-byte scratch and a destination of the size GetInfo reported,
// filled with a pattern first, so that the bytes a refused stream wrote show
// as well as those a decoded one did.  Both builds must answer the same
// statuses, report the same sizes and leave the same destination bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "decompress/decompress.h"
#include "host/compressor/compressor.h"
#include "host/lzh/lzh.h"
#include "consumer_steps.h"

namespace image_code {
namespace {

// A stream that promises more is decoded by neither build; both must still
// refuse it the same way when handed an empty destination.
constexpr uint32_t kLargestDecode = 1u << 20;

void CompareBothVariants(const Input& stream, Survey& survey) { CompareStream(stream, survey, {4, 5}, kLargestDecode); }

std::vector<Input> RegressionStreams() {
  std::vector<Input> streams;
  for (const std::string& path : FilesIn(BATON_DECOMPRESS_REGRESSION)) streams.push_back({path, ReadBytes(path)});
  return streams;
}

// The peers' streams of the decoder's tests (jlha's -lh5-, -lh6- and -lh7-
// member data behind the 8-byte header), and the host compressor's streams
// of the same files at both levels in both variants.
std::vector<Input> RealStreams() {
  const std::string fixtures = BATON_DECOMPRESS_FIXTURES;
  std::vector<Input> streams;
  for (const char* file : {"firmware.bin", "text.txt"}) {
    const std::string path = fixtures + "/" + file;
    for (const char* method : {"lh5", "lh6", "lh7"}) {
      const std::string archive = path + "." + method + ".lzh";
      const std::optional<baton::lzh::Member> member = baton::lzh::ReadMember(ReadBytes(archive));
      if (!member) throw std::runtime_error(archive + " holds no member jlha writes");
      streams.push_back({archive, baton::lzh::EfiStream(*member)});
    }
    const std::vector<uint8_t> original = ReadBytes(path);
    namespace compressor = baton::compressor;
    for (const compressor::Variant variant : {compressor::Variant::kFourBit, compressor::Variant::kFiveBit}) {
      for (const compressor::Level level : {compressor::Level::kFast, compressor::Level::kBest}) {
        const std::string name = path + ", compressed " +
                                 (variant == compressor::Variant::kFourBit ? "4-bit" : "5-bit") +
                                 (level == compressor::Level::kFast ? " fast" : " best");
        streams.push_back({name, compressor::Compress(original, {variant, level})});
      }
    }
  }
  return streams;
}

TEST(ShippedDecoder, RegressionStreamsDecodeAsInTheHostBuild) {
  CompareAll(RegressionStreams(), "streams", CompareBothVariants);
}

TEST(ShippedDecoder, PeerAndOwnStreamsDecodeAsInTheHostBuild) {
  CompareAll(RealStreams(), "streams", CompareBothVariants);
}

}  // namespace
}  // namespace image_code

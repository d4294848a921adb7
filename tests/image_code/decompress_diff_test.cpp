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
#include "host/simulator/page_memory.h"
#include "two_builds.h"

namespace image_code {
namespace {

using baton::sim::TailBuffer;

// A stream that promises more is decoded by neither build; both must still
// refuse it the same way when handed an empty destination.
constexpr uint32_t kLargestDecode = 1u << 20;
constexpr uint8_t kDestinationFill = 0xA5;
constexpr uint8_t kScratchFill = 0x5A;
constexpr uint32_t kUnwritten = 0xDEADBEEF;

void CompareStream(const Input& stream, Survey& survey) {
  TailBuffer source(stream.bytes.size());
  std::copy(stream.bytes.begin(), stream.bytes.end(), source.data());
  const auto source_size = static_cast<uint32_t>(stream.bytes.size());
  TailBuffer scratch(kDecompressScratchSize);
  for (const int variant : {4, 5}) {
    const std::string what = stream.name + ", " + std::to_string(variant) + "-bit variant";
    // What the host build reported (it runs second), once both agree.
    EFI_STATUS info_status = 0;
    uint32_t reported = 0;
    survey.Compare("GetInfo", what + ", GetInfo", [&](Build& build) {
      uint32_t destination_size = kUnwritten;
      uint32_t scratch_size = kUnwritten;
      Outcome outcome;
      outcome.status = build.GetInfo(variant, source.data(), source_size, &destination_size, &scratch_size);
      outcome.Add("DestinationSize", &destination_size, sizeof destination_size);
      outcome.Add("ScratchSize", &scratch_size, sizeof scratch_size);
      info_status = outcome.status;
      reported = destination_size;
      return outcome;
    });
    const bool sized = !EfiError(info_status) && reported <= kLargestDecode;
    const uint32_t destination_size = sized ? reported : 0;
    TailBuffer destination(destination_size);
    survey.Compare("Decompress", what + ", Decompress into " + std::to_string(destination_size) + " bytes",
                   [&](Build& build) {
                     std::memset(destination.data(), kDestinationFill, destination_size);
                     std::memset(scratch.data(), kScratchFill, kDecompressScratchSize);
                     Outcome outcome;
                     outcome.status = build.Decompress(variant, source.data(), source_size, destination.data(),
                                                       destination_size, scratch.data(), kDecompressScratchSize);
                     outcome.Add("Destination", destination.data(), destination_size);
                     return outcome;
                   });
  }
}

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
  CompareAll(RegressionStreams(), "streams", CompareStream);
}

TEST(ShippedDecoder, PeerAndOwnStreamsDecodeAsInTheHostBuild) {
  CompareAll(RealStreams(), "streams", CompareStream);
}

}  // namespace
}  // namespace image_code

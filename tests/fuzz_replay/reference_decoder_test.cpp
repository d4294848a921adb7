// The reference decoder decodes what a peer compressor wrote: jlha's
// -lh5- (4-bit variant), -lh6- and -lh7- (5-bit variant) members of the
// decoder tests' fixtures give back the original files byte for byte, so
// that the decoder it judges is held to a decoder known to be right.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "fuzz/reference_decoder.h"
#include "host/imagefile/image_file.h"
#include "host/lzh/lzh.h"

namespace {

struct PeerStream {
  const char* file;
  const char* method;
  unsigned position_count_bits;
};

void PrintTo(const PeerStream& peer, std::ostream* out) { *out << peer.file << "." << peer.method << ".lzh"; }

class ReferenceDecoder : public testing::TestWithParam<PeerStream> {};

std::vector<uint8_t> Read(const std::string& path) {
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(baton::ReadFileBytes(path, &bytes)) << path;
  return bytes;
}

TEST_P(ReferenceDecoder, GivesBackThePeersInput) {
  const PeerStream& peer = GetParam();
  const std::string original_path = std::string(BATON_DECOMPRESS_FIXTURES) + "/" + peer.file;
  const std::vector<uint8_t> original = Read(original_path);
  const std::optional<baton::lzh::Member> member = baton::lzh::ReadMember(Read(original_path + "." + peer.method + ".lzh"));
  ASSERT_TRUE(member.has_value());
  ASSERT_FALSE(original.empty());
  const std::vector<uint8_t> stream = baton::lzh::EfiStream(*member);
  const reference::Decoded decoded = reference::Decompress(stream.data(), static_cast<uint32_t>(stream.size()),
                                                           static_cast<uint32_t>(original.size()),
                                                           peer.position_count_bits);
  EXPECT_EQ(decoded.status, EFI_SUCCESS);
  EXPECT_EQ(decoded.written, original);
}

INSTANTIATE_TEST_SUITE_P(JlhaFixtures, ReferenceDecoder,
                         testing::Values(PeerStream{"firmware.bin", "lh5", 4}, PeerStream{"firmware.bin", "lh6", 5},
                                         PeerStream{"firmware.bin", "lh7", 5}, PeerStream{"text.txt", "lh5", 4},
                                         PeerStream{"text.txt", "lh6", 5}, PeerStream{"text.txt", "lh7", 5}),
                         [](const testing::TestParamInfo<PeerStream>& info) {
                           return std::string(info.param.file == std::string("text.txt") ? "text" : "firmware") +
                                  "_" + info.param.method;
                         });

}  // namespace

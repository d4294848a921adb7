// Streams made by an independent LZH compressor (jlha): the raw data of an
// "-lh5-" member is a 4-bit variant stream, that of "-lh6-" and "-lh7-"
// members a 5-bit one, once the 8-byte header is put in front.  The decoder
// must reproduce the original byte for byte.  Small archives are committed
// (fixtures/README.md says how they were made); larger ones are made here
// when jlha is installed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "host/lzh/lzh.h"
#include "tests/decompress/stream_builder.h"
#include "tests/decompress/test_data.h"

namespace baton::test {
namespace {

struct Method {
  const char* suffix;  // jlha's command: co5, co6, co7
  const char* name;
  uint8_t variant;
};
constexpr Method kMethods[] = {{"5", "-lh5-", 1}, {"6", "-lh6-", 2}, {"7", "-lh7-", 2}};

void ExpectDecodes(const Bytes& archive, const Method& method, const Bytes& original,
                   const std::string& what) {
  const std::optional<lzh::Member> member = lzh::ReadMember(archive);
  ASSERT_TRUE(member.has_value()) << what;
  ASSERT_EQ(member->method, method.name) << what;
  ASSERT_EQ(member->original_size, original.size()) << what;
  const DecodeResult r = Decode(lzh::EfiStream(*member), method.variant);
  EXPECT_EQ(r.status, EFI_SUCCESS) << what;
  EXPECT_TRUE(r.output == original) << what;
}

TEST(PeerStreams, CommittedFixtures) {
  const std::string dir = BATON_DECOMPRESS_FIXTURES;
  for (const char* name : {"firmware.bin", "text.txt"}) {
    const Bytes original = ReadFile(dir + "/" + name);
    ASSERT_FALSE(original.empty()) << name;
    for (const Method& m : kMethods) {
      const std::string archive = dir + "/" + name + ".lh" + m.suffix + ".lzh";
      ExpectDecodes(ReadFile(archive), m, original, archive);
    }
  }
}

TEST(PeerStreams, MadeByJlha) {
  if (!HaveTool("jlha")) GTEST_SKIP() << "jlha is not installed (scripts/install-deps installs jlha-utils)";
  const std::string dir = TempDir();
  ASSERT_FALSE(dir.empty());
  Bytes mixed = FirmwareLike(1 << 20, 21);
  const Bytes zeros(70000, 0);
  mixed.insert(mixed.end(), zeros.begin(), zeros.end());
  const Bytes random = RandomBytes(100000, 21);
  mixed.insert(mixed.end(), random.begin(), random.end());
  const struct {
    const char* name;
    Bytes data;
  } inputs[] = {{"firmware", FirmwareLike(3 << 20, 20)}, {"text", TextLike(600000, 20)}, {"mixed", mixed}};
  for (const auto& input : inputs) {
    WriteFile(dir + "/" + input.name, input.data);
    for (const Method& m : kMethods) {
      const std::string archive = std::string(input.name) + ".lh" + m.suffix + ".lzh";
      ASSERT_TRUE(RunShell("cd '" + dir + "' && jlha co" + m.suffix + " " + archive + " " + input.name +
                      " >/dev/null 2>&1"))
          << archive;
      ExpectDecodes(ReadFile(dir + "/" + archive), m, input.data, archive);
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace baton::test

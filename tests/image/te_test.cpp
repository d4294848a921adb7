// The PE-to-TE converter: the header it writes and the files it refuses.
// (That TE images load and relocate like their PE originals is shown on
// real and built images in real_image_test.cpp.)
#include <gtest/gtest.h>

#include "host/te/te_image.h"
#include "synthetic_image.h"

namespace image_test {
namespace {

TEST(ConvertPeToTeTest, WritesTheTeHeaderAndKeepsTheRest) {
  PeFixture fixture;
  fixture.subsystem = 12;
  fixture.entry_rva = 0x1234;
  fixture.image_base = 0x123456789000;
  fixture.directories[5] = {0x2000, 0x20};
  fixture.directories[6] = {0x1000, 0x1C};
  fixture.sections = {{0x1000, std::nullopt, std::vector<uint8_t>(0x40, 7)}};
  const BuiltImage pe = BuildPe(fixture);
  const baton::TeConversion te = baton::ConvertPeToTe(pe.bytes);
  ASSERT_EQ(te.error, "");
  const uint32_t stripped = 0x40 + 24 + 240;
  ASSERT_EQ(te.image.size(), pe.bytes.size() - stripped + 40);
  const uint8_t* h = te.image.data();
  EXPECT_EQ(ReadLe16(h), 0x5A56);
  EXPECT_EQ(ReadLe16(h + 2), 0x8664);
  EXPECT_EQ(h[4], 1);
  EXPECT_EQ(h[5], 12);
  EXPECT_EQ(ReadLe16(h + 6), stripped);
  EXPECT_EQ(ReadLe32(h + 8), 0x1234u);
  EXPECT_EQ(ReadLe32(h + 12), 0x1000u);
  // The image base is that of the TE header: StrippedSize - 40 above the PE's.
  EXPECT_EQ(ReadLe64(h + 16), 0x123456789000u + stripped - 40);
  EXPECT_EQ(ReadLe32(h + 24), 0x2000u);
  EXPECT_EQ(ReadLe32(h + 28), 0x20u);
  EXPECT_EQ(ReadLe32(h + 32), 0x1000u);
  EXPECT_EQ(ReadLe32(h + 36), 0x1Cu);
  EXPECT_TRUE(std::equal(te.image.begin() + 40, te.image.end(), pe.bytes.begin() + stripped));
}

TEST(ConvertPeToTeTest, Pe32ImageBaseIsWidened) {
  PeFixture fixture;
  fixture.machine = 0x14C;
  fixture.magic = 0x10B;
  fixture.image_base = 0x00400000;
  fixture.rva_count = 5;  // no debug directory to keep
  const baton::TeConversion te = baton::ConvertPeToTe(BuildPe(fixture).bytes);
  ASSERT_EQ(te.error, "");
  EXPECT_EQ(ReadLe64(te.image.data() + 16), 0x00400000u + 0x40 + 24 + 224 - 40);
  EXPECT_EQ(ReadLe16(te.image.data() + 6), 0x40u + 24 + 224);
  EXPECT_EQ(ReadLe64(te.image.data() + 32), 0u);
}

TEST(ConvertPeToTeTest, RefusesWhatTeCannotHold) {
  PeFixture many;
  many.number_of_sections = 256;
  PeFixture subsystem;
  subsystem.subsystem = 0x100;
  std::vector<uint8_t> no_signature = BuildPe({}).bytes;
  no_signature[0x40] = 'X';
  std::vector<uint8_t> short_file = BuildPe({}).bytes;
  short_file.resize(0x60);
  for (const auto& file : {BuildPe(many).bytes, BuildPe(subsystem).bytes, no_signature, short_file}) {
    const baton::TeConversion te = baton::ConvertPeToTe(file);
    EXPECT_NE(te.error, "");
    EXPECT_TRUE(te.image.empty());
  }
}

}  // namespace
}  // namespace image_test

// Whole-file input of the `baton` command, on files whose reported size is
// not their length.
#include "host/baton/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/baton/cli.h"

namespace baton::cli {
namespace {

// /proc/version reports a size of 0 and holds a line of text.
constexpr const char* kUnsizedFile = "/proc/version";

std::vector<uint8_t> ReadByStream(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ReadFile, ReadsAFileThatReportsNoSizeToItsEnd) {
  struct stat status {};
  ASSERT_EQ(::stat(kUnsizedFile, &status), 0);
  ASSERT_EQ(status.st_size, 0) << "the fixture must report no size";
  const std::vector<uint8_t> expected = ReadByStream(kUnsizedFile);
  ASSERT_GT(expected.size(), 10u);
  EXPECT_EQ(ReadFile(kUnsizedFile), expected);
}

TEST(ReadFile, RefusesAFileThatTurnsOutLongerThanTheLimit) {
  try {
    ReadFile(kUnsizedFile, 10);
    ADD_FAILURE() << "a file of more than 10 bytes was taken";
  } catch (const InputError& error) {
    EXPECT_EQ(std::string(error.what()), std::string(kUnsizedFile) + ": more than the 10 bytes this command accepts");
  }
}

}  // namespace
}  // namespace baton::cli

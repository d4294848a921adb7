#include "host/lzh/lzh.h"

#include "common/bytes.h"

namespace baton::lzh {
namespace {

// A level-2 header: the whole header's size (u16) at 0, the method at 2..6,
// the packed size (u32) at 7, the original size (u32) at 11, the level at
// 20; the member's data follows the header.
constexpr size_t kMethodOffset = 2;
constexpr size_t kMethodSize = 5;
constexpr size_t kPackedSizeOffset = 7;
constexpr size_t kOriginalSizeOffset = 11;
constexpr size_t kLevelOffset = 20;

}  // namespace

std::optional<Member> ReadMember(std::span<const uint8_t> archive) {
  if (archive.size() <= kLevelOffset || archive[kLevelOffset] != 2) return std::nullopt;
  const size_t header_size = ReadLe16(archive.data());
  const uint32_t packed_size = ReadLe32(archive.data() + kPackedSizeOffset);
  if (header_size > archive.size() || archive.size() - header_size < packed_size) return std::nullopt;
  Member member;
  member.method.assign(archive.begin() + kMethodOffset, archive.begin() + kMethodOffset + kMethodSize);
  member.original_size = ReadLe32(archive.data() + kOriginalSizeOffset);
  const auto data = archive.subspan(header_size, packed_size);
  member.data.assign(data.begin(), data.end());
  return member;
}

std::vector<uint8_t> EfiStream(const Member& member) {
  std::vector<uint8_t> stream(8);
  WriteLe32(stream.data(), static_cast<uint32_t>(member.data.size()));
  WriteLe32(stream.data() + 4, member.original_size);
  stream.insert(stream.end(), member.data.begin(), member.data.end());
  return stream;
}

}  // namespace baton::lzh

// The one member of an LZH archive, as jlha writes it.  LZH shares its block
// format with the EFI compression format: "-lh5-" member data is a 4-bit
// variant bit stream, "-lh6-" and "-lh7-" data a 5-bit one, once the 8-byte
// stream header is put in front.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace baton::lzh {

struct Member {
  std::string method;  // e.g. "-lh5-"
  uint32_t original_size = 0;
  std::vector<uint8_t> data;  // the member's compressed bytes
};

// The first member of an archive with a level-2 header (what jlha writes);
// nothing for another level or an archive cut short.
std::optional<Member> ReadMember(std::span<const uint8_t> archive);

// The member's data behind the 8-byte stream header (compressed size and
// original size).
std::vector<uint8_t> EfiStream(const Member& member);

}  // namespace baton::lzh

// Images in page memory: where their sections lie once loaded, and
// protecting them as the section flags say.
//
// A loaded image is first plain writable memory (the loader copies it
// there); before its code runs, each page gets the permissions of the
// sections on it (read always; write and execute as the section flags
// say; the headers read-only).  Several sections on one page share the
// union of their permissions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "host/simulator/page_memory.h"
#include "image/image_loader.h"

namespace baton::sim {

inline constexpr uint32_t kSectionExecute = 0x20000000;
inline constexpr uint32_t kSectionRead = 0x40000000;
inline constexpr uint32_t kSectionWrite = 0x80000000;

struct LoadedSection {
  std::string name;
  uint64_t offset;  // from the image's first byte in memory
  uint64_t size;
  uint32_t characteristics;
  bool Contains(uint64_t at) const { return at >= offset && at - offset < size; }
};

// The section table of the image that `context` describes, read from the
// loaded headers in `memory`.  Sections that do not lie inside `memory` are
// left out (the loader refuses such images anyway).
std::vector<LoadedSection> LoadedSections(std::span<const uint8_t> memory, const ImageContext& context);

// True when `offset` lies in a section that may be executed.
bool InCode(const std::vector<LoadedSection>& sections, uint64_t offset);

// Gives every page of `memory`'s first `size` bytes the permissions of its
// sections.
void ProtectSections(PageMemory& memory, uint64_t size, const std::vector<LoadedSection>& sections);

}  // namespace baton::sim

/*
 * Turns a table's name into its address in the loaded driver: the linker's map gives the linked
 * address, and its offset from the preferred base is added to where the driver was loaded.
 */
#include "bench/shipped_image.h"

#include <fstream>
#include <iterator>
#include <regex>

#include "bench/corpus.h"

namespace baton::bench {
namespace {

std::string ReadMap() {
  std::ifstream in(BATON_EFI_MAP);
  Require(in.good(), std::string("cannot read ") + BATON_EFI_MAP);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The pattern needs one capture group holding hexadecimal digits; the first match in the map wins.
uint64_t MapAddress(const std::string& map, const std::string& pattern) {
  std::smatch found;
  Require(std::regex_search(map, found, std::regex(pattern)),
          std::string("no match for ") + pattern + " in " + BATON_EFI_MAP);
  return std::stoull(found[1].str(), nullptr, 16);
}

}  // namespace

// The base is parsed out of map_, so map_ must stay declared before preferred_base_: members
// initialise in declaration order.
ShippedImage::ShippedImage()
    : map_(ReadMap()),
      preferred_base_(MapAddress(map_, "Preferred load address is ([0-9a-fA-F]+)")),
      driver_(sim::LoadDriver(ReadFile(BATON_EFI_PATH))) {}

uint64_t ShippedImage::TableAddress(const std::string& name) const {
  const uint64_t linked = MapAddress(map_, "\\?" + name + "@@\\S+\\s+([0-9a-fA-F]{16})");
  // The first comparison keeps the subtraction from wrapping. With a preferred base of
  // 0x180000000, a linked address of 0x180003010 gives offset 0x3010.
  Require(linked >= preferred_base_ && linked - preferred_base_ < driver_.size(), name + " lies outside the image");
  return driver_.base() + (linked - preferred_base_);
}

const ShippedImage& LoadShippedImage() {
  // Lives until the program exits, so registered benchmarks may keep pointers to its tables.
  static const ShippedImage image;
  return image;
}

}  // namespace baton::bench

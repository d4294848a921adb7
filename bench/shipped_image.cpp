#include "bench/shipped_image.h"

#include <fstream>
#include <iterator>
#include <regex>

#include "bench/corpus.h"

namespace baton::bench {
namespace {

uint64_t MapAddress(const std::string& map, const std::string& pattern) {
  std::smatch found;
  Require(std::regex_search(map, found, std::regex(pattern)),
          std::string("no match for ") + pattern + " in " + BATON_EFI_MAP);
  return std::stoull(found[1].str(), nullptr, 16);
}

}  // namespace

const ShippedImage& LoadShippedImage() {
  static const ShippedImage image = [] {
    std::ifstream in(BATON_EFI_MAP);
    const std::string map((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const uint64_t preferred = MapAddress(map, "Preferred load address is ([0-9a-fA-F]+)");
    ShippedImage shipped{sim::LoadDriver(ReadFile(BATON_EFI_PATH)), {}, nullptr};
    // The loaded address of a table, by the name its symbol carries.
    const auto table = [&](const std::string& name) {
      const uint64_t linked = MapAddress(map, "\\?" + name + "@@\\S+\\s+([0-9a-fA-F]{16})");
      Require(linked >= preferred && linked - preferred < shipped.driver.size(), name + " lies outside the image");
      return shipped.driver.base() + (linked - preferred);
    };
    shipped.decompress[0] = reinterpret_cast<const DecompressTableLayout*>(table("DecompressProtocol"));
    shipped.decompress[1] = reinterpret_cast<const DecompressTableLayout*>(table("ExtendedDecompressTable"));
    shipped.loader = reinterpret_cast<const ImageLoaderTableLayout*>(table("ImageLoaderTable"));
    return shipped;
  }();
  return image;
}

}  // namespace baton::bench

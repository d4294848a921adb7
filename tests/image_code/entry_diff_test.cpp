// baton.efi's DriverEntry against the host build's, on the hostile hand-off
// lists of the fuzz regression corpus, each laid down from its input as the
// fuzz target lays it down (fuzz/hob_list_input.h).  Each build gets its own
// freshly laid-down list, in the same exactly sized buffer right before a
// guard page, so at the same address, and runs its entry on it once and then,
// from a fresh list again, twice, as the fuzz target does.  After the last
// run both must answer the same status, make the same port writes and leave
// the same list bytes: the records appended or updated and the PHIT's free
// memory fields.  The builds' tables lie at different addresses by
// construction, so in the list an 8-byte value that a build publishes (the
// address of one of its tables or of its status reporter) stands for the item
// it names, and is compared as that item.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/bytes.h"
#include "fuzz/hob_list_input.h"
#include "host/simulator/page_memory.h"
#include "two_builds.h"

namespace image_code {
namespace {

// In place of a published value: the item's number in publication order in
// the first byte, "item" in bytes 3 to 6.
constexpr uint64_t kItemTag = 0x006D657469000000;

// The list's bytes with every 8-byte run that equals a value the build
// publishes replaced by that item's tag.
std::vector<uint8_t> WithItemsNamed(const uint8_t* list, uint64_t size, const Build& build) {
  std::vector<uint8_t> bytes(list, list + size);
  const auto& published = build.Published();
  for (uint64_t at = 0; size - at >= sizeof(uint64_t);) {  // `at` never passes `size`
    const auto item = std::find(published.begin(), published.end(), ReadLe64(&bytes[at]));
    if (item == published.end()) {
      ++at;
      continue;
    }
    WriteLe64(&bytes[at], kItemTag | static_cast<uint64_t>(item - published.begin()));
    at += sizeof(uint64_t);
  }
  return bytes;
}

std::vector<uint8_t> Encoded(const std::vector<PortWrite>& writes) {
  std::vector<uint8_t> bytes;
  for (const PortWrite& write : writes) {
    bytes.push_back(static_cast<uint8_t>(write.port));
    bytes.push_back(static_cast<uint8_t>(write.port >> 8));
    bytes.push_back(write.value);
  }
  return bytes;
}

void CompareList(const Input& input, Survey& survey) {
  const uint64_t size = hob_list_input::HobListSize(input.bytes.data(), input.bytes.size());
  baton::sim::TailBuffer list(size);
  for (const int runs : {1, 2}) {
    const std::string service = runs == 1 ? "DriverEntry" : "DriverEntry, second run";
    survey.Compare(service, input.name + ", " + service + " on " + std::to_string(size) + " bytes", [&](Build& build) {
      hob_list_input::LayDownHobList(input.bytes.data(), input.bytes.size(), list.data());
      Outcome outcome;
      std::vector<PortWrite> writes;
      for (int run = 0; run < runs; ++run) outcome.status = build.DriverEntry(list.data(), size, &writes);
      const std::vector<uint8_t> bytes = WithItemsNamed(list.data(), size, build);
      outcome.Add("hand-off list", bytes.data(), bytes.size());
      const std::vector<uint8_t> port_writes = Encoded(writes);
      outcome.Add("port writes (port u16, value u8)", port_writes.data(), port_writes.size());
      return outcome;
    });
  }
}

std::vector<Input> RegressionLists() {
  std::vector<Input> inputs;
  for (const std::string& path : FilesIn(BATON_HOB_LIST_REGRESSION)) inputs.push_back({path, ReadBytes(path)});
  return inputs;
}

TEST(ShippedEntry, RegressionListsGetWhatTheHostBuildGives) {
  CompareAll(RegressionLists(), "hand-off lists", CompareList);
}

}  // namespace
}  // namespace image_code

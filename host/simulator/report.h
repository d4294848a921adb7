// What a run of the hand-off simulator saw, for a person or a program to
// read: each step as facts, and checks that held or not.
//
// The steps come in the order the run met them: the entry's runs, the seven
// published items, then the consumer's calls through the published tables.
// A run passes when no call into the image faulted, the driver could be
// loaded, and every check held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/simulator/guid.h"
#include "host/simulator/handoff_list.h"
#include "host/simulator/image_memory.h"
#include "host/simulator/image_trap.h"

namespace baton::sim {

struct Check {
  std::string text;
  bool held;
};

struct Step {
  Step() = default;
  explicit Step(std::string title_text) : title(std::move(title_text)) {}

  std::string title;                 // e.g. "GetInfo through EFI_DECOMPRESS_PROTOCOL"
  std::optional<EFI_STATUS> status;  // what the service answered
  std::vector<std::pair<std::string, std::string>> facts;
  std::vector<Check> checks;
  std::string skipped;  // why the step was not run; empty when it ran

  void Fact(std::string name, std::string value) { facts.emplace_back(std::move(name), std::move(value)); }
  bool Expect(bool held, std::string text) {
    checks.push_back({std::move(text), held});
    return held;
  }
};

struct EntryRun {
  std::optional<EFI_STATUS> status;
  ListView after;
  std::vector<PortWrite> port_writes;
  Step step;
};

struct PublishedItem {
  ItemInfo info;
  std::optional<ListRecord> record;  // as found in the final list; nothing when missing
  Step step;
};

struct RunReport {
  std::string driver_name;
  uint64_t driver_base = 0;
  uint64_t driver_size = 0;
  uint64_t entry_rva = 0;
  std::vector<LoadedSection> driver_sections;
  std::vector<PortWrite> expected_serial;  // what the build's serial settings give
  ListView before;
  std::vector<EntryRun> runs;
  std::vector<PublishedItem> items;
  std::vector<Step> consumer_calls;  // the consumer's calls through the published tables, in order
  std::optional<Fault> fault;        // the image faulted: the run ended there
  std::string stopped;               // why the driver could not be loaded: nothing ran
  // Why the consumer went on without loading its image although no check
  // failed there: InspectImage or LoadImage refused it as the host build of
  // the loader does, or it needs more memory than the simulator provides.
  // Empty when the image was loaded.
  std::string image_not_loaded;
  uint64_t list_address = 0;
  std::vector<uint8_t> list_bytes;  // the final list, PHIT to the end of the free memory

  size_t CheckCount() const;
  size_t FailedCount() const;
  bool Passed() const { return !fault && stopped.empty() && FailedCount() == 0; }
  // The final list, as the consumer reads it.
  const ListView& final_list() const { return runs.empty() ? before : runs.back().after; }
};

// "a, b, c"; "none" for no parts.
std::string Join(const std::vector<std::string>& parts);

}  // namespace baton::sim

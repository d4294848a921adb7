#include "host/simulator/simulation.h"

#include <algorithm>
#include <optional>

#include "host/simulator/driver.h"
#include "host/simulator/run_context.h"
#include "host/simulator/steps.h"

namespace baton::sim {

namespace {

std::optional<LoadedDriver> LoadTheDriver(const RunOptions& options, RunReport& report) {
  std::optional<LoadedDriver> driver;
  try {
    driver.emplace(LoadDriver(options.driver));
  } catch (const DriverLoadError& error) {
    report.stopped = "cannot load " + options.driver_name + " with the host loader: " + error.what();
    return std::nullopt;
  }
  report.driver_base = driver->base();
  report.driver_size = driver->size();
  report.entry_rva = driver->entry_rva();
  report.driver_sections = driver->sections;
  report.expected_serial = ExpectedSerialWrites();
  return driver;
}

// The services run after the entry, on what the consumer goes on using:
// none of them may change the hand-off list or a published table.
void CheckWhatTheServicesLeft(RunContext& run) {
  Step step{"the hand-off list and the published tables, after the consumer's calls"};
  step.Expect(std::ranges::equal(run.list.bytes(), run.list_after_entry),
              "the hand-off list is byte for byte as the entry left it");
  bool kept = true;
  for (const ItemInfo& info : Items()) {
    const std::vector<uint8_t>& published = run.tables.bytes[static_cast<size_t>(info.item)];
    kept =
        kept && std::equal(published.begin(), published.end(), reinterpret_cast<const uint8_t*>(run.Table(info.item)));
  }
  step.Expect(kept, "the published tables hold what they held after the entry");
  run.Record(step);
}

// The consumer's calls through the published tables.  The image's own come
// first; the others are made even when the image could not be loaded.
// After a fault nothing more is called: the image may have left anything
// anywhere.
void CallAsTheConsumer(RunContext& run) {
  if (DecompressTheImage(run) && InspectLoadRelocate(run)) {
    run.report.image_not_loaded.clear();
    if (run.options.image.run_entry) RunLoadedEntry(run);
  }
  if (run.report.fault) return;
  if (!JumpRoundTrip(run)) return;
  if (!TrivialServices(run)) return;
  RefusedMachineRelocate(run);
  if (!run.report.fault) CheckWhatTheServicesLeft(run);
}

}  // namespace

RunReport RunSimulation(const RunOptions& options) {
  RunReport report;
  report.driver_name = options.driver_name;
  std::optional<LoadedDriver> driver = LoadTheDriver(options, report);
  if (!driver) return report;
  RunContext run(options, report, std::move(*driver));
  if (RunEntries(run)) {
    FindPublishedItems(run);
    CallAsTheConsumer(run);
  }
  report.list_bytes.assign(run.list.bytes().begin(), run.list.bytes().end());
  return report;
}

}  // namespace baton::sim

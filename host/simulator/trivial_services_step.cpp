/*
 * Calls three services that do not need a loaded image. Each step asks Published for its item,
 * makes one call through GuardedStep, then checks the status and, for the last two, what the call
 * must leave alone. An item that was not published answers true, so the later steps still run;
 * only a fault answers false and stops the chain. In both cases the step is already in the report,
 * so it is recorded here only after a call that came back.
 */
#include <cstring>

#include "host/simulator/consumer_layout.h"
#include "host/simulator/steps.h"

namespace baton::sim {

namespace {

bool FlushCacheStep(RunContext& run) {
  Step flush{"FlushCache through CacheFlushTable"};
  if (!run.Published(Item::kCacheFlush, flush)) return true;
  const uint64_t table = run.Table(Item::kCacheFlush);
  const uint64_t start = run.report.driver_base;
  const uint64_t length = run.report.driver_size;
  EFI_STATUS status = 0;
  if (!run.GuardedStep(flush, "FlushCache", [&] { status = run.Call(Slot(table, kSlot0), {table, start, length}); })) {
    return false;
  }
  flush.status = status;
  flush.Expect(status == EFI_SUCCESS, "FlushCache over the driver's own image answered EFI_SUCCESS");
  run.Record(flush);
  return true;
}

bool UnloadImageStep(RunContext& run) {
  Step unload{"UnloadImage through ImageLoaderTable"};
  if (!run.Published(Item::kImageLoader, unload)) return true;
  const uint64_t loader = run.Table(Item::kImageLoader);
  ImageContext& record = run.image.record;
  // Taken before the call, because the driver gets the address of the live record and could write
  // to it.
  const ImageContext kept = record;
  EFI_STATUS status = 0;
  if (!run.GuardedStep(unload, "UnloadImage", [&] {
        status = run.Call(Slot(loader, kSlot3), {loader, Address(&record)});
      })) {
    return false;
  }
  unload.status = status;
  unload.Expect(status == EFI_SUCCESS, "UnloadImage answered EFI_SUCCESS");
  unload.Expect(std::memcmp(&kept, &record, sizeof kept) == 0, "the image's record is unchanged");
  run.Record(unload);
  return true;
}

bool ReportStatusStep(RunContext& run) {
  Step report{"ReportStatus, the function the seventh record names"};
  if (!run.Published(Item::kReportStatus, report)) return true;
  // The item's value is the function itself, so it is called directly and no table address goes
  // first.
  const uint64_t function = run.Table(Item::kReportStatus);
  const size_t writes = run.trap.port_write_count();
  const EFI_GUID caller = ItemGuid(Item::kReportStatus);
  // This buffer outlives the call and is named to the trap, so a fault at the guard page behind it
  // can be reported by name.
  const TailBuffer& caller_id = run.Buffer(sizeof caller, "the caller's GUID given to ReportStatus");
  std::memcpy(caller_id.data(), &caller, sizeof caller);
  constexpr uint32_t kProgressCode = 0x00000001;
  EFI_STATUS status = 0;
  if (!run.GuardedStep(report, "ReportStatus", [&] {
        status = run.Call(function, {kProgressCode, 0, 0, caller_id.address(), 0});
      })) {
    return false;
  }
  report.status = status;
  report.Expect(status == EFI_SUCCESS, "ReportStatus answered EFI_SUCCESS");
  report.Expect(std::memcmp(caller_id.data(), &caller, sizeof caller) == 0, "it left the caller's GUID as given");
  report.Expect(run.trap.port_write_count() == writes, "it sent nothing to the serial line");
  // `writes` was taken before this call, so it covers the entry runs and the services called
  // since. With four expected writes per entry run and two runs, it must be 8.
  report.Expect(writes == run.report.runs.size() * run.report.expected_serial.size(),
                "no service wrote to an I/O port after the entry");
  run.Record(report);
  return true;
}

}  // namespace

bool TrivialServices(RunContext& run) { return FlushCacheStep(run) && UnloadImageStep(run) && ReportStatusStep(run); }

}  // namespace baton::sim

// The steps of a simulator run, in the order `RunSimulation` takes them.
// Each works on the shared `RunContext` and writes what it saw into the
// report.  A step that answers false met a fault of the image (now in the
// report) or, where it says so, left nothing for the next step to go on
// with.
#pragma once

#include <vector>

#include "host/simulator/image_trap.h"
#include "host/simulator/run_context.h"

namespace baton::sim {

// The four UART writes that the build's serial settings give.
std::vector<PortWrite> ExpectedSerialWrites();

// `DriverEntry` on the list, `options.entry_runs` times; each run's
// records, port writes and their timing against the records checked.
bool RunEntries(RunContext& run);

// The seven records found by GUID in the final list; each value checked to
// point into the image, each table to have its published layout.  The good
// ones go into `run.tables`.
void FindPublishedItems(RunContext& run);

// GetInfo and Decompress on each of the consumer's streams; false when
// there is no image to load (`image_not_loaded` says why) or on a fault.
bool DecompressTheImage(RunContext& run);

// InspectImage, LoadImage at a second address and RelocateImage with a
// fixup log; false when the image was not loaded and relocated.
bool InspectLoadRelocate(RunContext& run);

// The loaded test application's own entry point, at its load address.
void RunLoadedEntry(RunContext& run);

// A SaveContext / ResumeContext round trip.
bool JumpRoundTrip(RunContext& run);

// FlushCache, UnloadImage and ReportStatus.
bool TrivialServices(RunContext& run);

// Both hooks of MachineRelocateTable, which must refuse.
void RefusedMachineRelocate(RunContext& run);

}  // namespace baton::sim

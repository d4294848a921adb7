// The hand-off simulator: runs the driver image as the boot phase and the
// DXE core around it would.
//
// 1. The driver is loaded by the host loader into its own page memory
//    (`LoadDriver`), and a hand-off list is built (`HandoffList`).
// 2. `DriverEntry` runs on the list, as often as asked, under an
//    `ImageTrap` that emulates its port writes.
// 3. As the consumer, the simulator finds the seven records by GUID,
//    checks that each value points into the image and that each table has
//    its published layout, and then makes the calls of a typical use through
//    the published tables only: `GetInfo` and `Decompress` of both
//    variants on a compressed image, `InspectImage`, `LoadImage` at a second
//    address, `RelocateImage` with a fixup log, a `SaveContext` /
//    `ResumeContext` round trip, `FlushCache`, `UnloadImage`,
//    `ReportStatus` and a refused `MachineRelocate`.  The calls that do not
//    need the image are made even when the image could not be loaded.
//    After them the list and the published tables must be as the entry
//    left them: the services have no business changing either.
//
// Everything observed goes into a `RunReport`: facts, and checks that hold
// or not.  A fault of the image ends the run; the report then says where.
// So does a call that returns with a register changed that the UEFI x64
// convention keeps (RBX, RBP, RDI, RSI, R12 to R15, RSP).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/simulator/handoff_list.h"
#include "host/simulator/report.h"

namespace baton::sim {

// One compressed stream for the consumer to decompress, in the variant it
// is to be decoded with.  Every stream is held to the host build's
// decoder: one it refuses must be refused alike (and the image is then not
// loaded), one it decodes must decode to its bytes; a required stream
// compressed from a known `original` must decode to it whatever that
// decoder says, as the decoder is the driver's own code.  A `required`
// stream is the image to go on with; one that is not is only tried (the
// other variant of a named stream, or both when the variant is unknown:
// the image is then the one that decodes, or the bytes both decode to
// alike; two that decode to different bytes leave the image not loaded).
struct CompressedStream {
  int variant;  // 4 or 5
  std::vector<uint8_t> bytes;
  bool required;
};

// The image the consumer decompresses, inspects, loads and relocates.
struct ConsumerImage {
  std::string origin;  // what the report calls it
  std::vector<CompressedStream> streams;
  std::optional<std::vector<uint8_t>> original;  // the uncompressed file, when known
  bool run_entry = false;                        // call the loaded image's entry point (the built-in test application)
};

// Where a run writes the name of the call into image code in progress
// (empty between calls), for a process that watches it: plain bytes, which
// memory shared with that process can hold.  `calls` counts the calls
// begun, so that the watcher can tell one long call from many short ones.
struct CallNote {
  char call[120];
  uint32_t calls;
};

struct RunOptions {
  std::vector<uint8_t> driver;
  std::string driver_name;
  ListLayout list;
  unsigned entry_runs = 1;
  ConsumerImage image;
  unsigned time_limit_seconds = 10;
  CallNote* call_note = nullptr;
};

// Runs everything; never throws for what the image does (that is in the
// report), only for what the host cannot provide (memory).  A driver file
// that cannot be loaded ends the report with `stopped` set.
RunReport RunSimulation(const RunOptions& options);

}  // namespace baton::sim

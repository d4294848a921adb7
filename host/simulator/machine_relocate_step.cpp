/*
 * Calls each of the two hooks in the published table with a relocation entry of a type they must
 * decline, and expects EFI_UNSUPPORTED with nothing modified. The entry, field, log and cursor
 * live in guarded buffers made once and refilled before each call. A hook's answer counts only
 * when the status and all four buffers are as expected. Both results gather in one step, recorded
 * at the end.
 */
#include <cstring>
#include <string>

#include "common/bytes.h"
#include "host/simulator/consumer_layout.h"
#include "host/simulator/names.h"
#include "host/simulator/steps.h"

namespace baton::sim {

void RefusedMachineRelocate(RunContext& run) {
  Step step{"MachineRelocate through both hooks of MachineRelocateTable"};
  if (!run.Published(Item::kMachineRelocate, step)) return;
  const uint64_t table = run.Table(Item::kMachineRelocate);
  // Each argument ends where a guard page begins, so that a hook that
  // reaches past one faults; what it may not change is compared after.
  const TailBuffer& entry = run.Buffer(2, "the relocation entry given to MachineRelocate");
  const TailBuffer& field = run.Buffer(8, "the field given to MachineRelocate");
  const TailBuffer& log = run.Buffer(8, "the fixup log given to MachineRelocate");
  const TailBuffer& cursor = run.Buffer(8, "the fixup log cursor given to MachineRelocate");
  constexpr uint16_t kEntry = 0x5008;  // a machine-specific type (5) at offset 8
  constexpr uint8_t kField[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  constexpr uint8_t kEmptyLog[8] = {};
  // Refilling on each pass keeps a change made by the first hook from being counted against the
  // second.
  for (const uint64_t slot : {kSlot0, kSlot1}) {
    WriteLe16(entry.data(), kEntry);
    std::memcpy(field.data(), kField, sizeof kField);
    std::memcpy(log.data(), kEmptyLog, sizeof kEmptyLog);
    // The cursor starts at the log's first byte, so a hook that logs and moves it is caught even
    // if the log bytes still read zero.
    WriteLe64(cursor.data(), log.address());
    EFI_STATUS status = 0;
    if (!run.Guarded("MachineRelocate", [&] {
          status = run.Call(Slot(table, slot), {entry.address(), field.address(), cursor.address(), 0x10000});
        })) {
      // After a call that did not complete, the remaining hook is not tried, but the step is still
      // recorded below.
      break;
    }
    const bool unchanged = ReadLe16(entry.data()) == kEntry && std::memcmp(field.data(), kField, 8) == 0 &&
                           std::memcmp(log.data(), kEmptyLog, 8) == 0 && ReadLe64(cursor.data()) == log.address();
    step.Expect(status == EFI_UNSUPPORTED && unchanged, std::string(slot == kSlot0 ? "the first" : "the second") +
                                                            " hook refused a type-5 relocation with " +
                                                            StatusName(status) + " and changed nothing");
  }
  run.Record(step);
}

}  // namespace baton::sim

/*
 * Turns the final hand-off list into the addresses that the consumer's calls use. For each entry
 * of Items(), FindPublishedItems looks up the record by GUID, and CheckItem tests its value,
 * either as the address of code or as a table whose slots hold code. Only a value that passed its
 * checks goes into run.tables; otherwise the address stays 0, which RunContext::Published later
 * takes as the sign to skip a step. This has to run after the entry runs and before the consumer's
 * first call.
 */
#include <string>
#include <vector>

#include "host/simulator/consumer_layout.h"
#include "host/simulator/names.h"
#include "host/simulator/steps.h"

namespace baton::sim {

namespace {

struct SlotInfo {
  uint64_t offset;
  const char* name;
};

// The slots of an item's table that must hold the address of code. Slots with data, such as
// ContextSize of the jump table, are left out, since CheckItem holds whatever is listed here to
// IsCode.
std::vector<SlotInfo> FunctionSlots(Item item) {
  switch (item) {
    case Item::kCacheFlush:
      return {{kSlot0, "FlushCache"}};
    case Item::kJumpContext:
      return {{kSlot0, "SaveContext"}, {kSlot1, "ResumeContext"}};
    case Item::kImageLoader:
      return {{kSlot0, "InspectImage"}, {kSlot1, "LoadImage"}, {kSlot2, "RelocateImage"}, {kSlot3, "UnloadImage"}};
    case Item::kDecompress:
    case Item::kExtendedDecompress:
      return {{kSlot0, "GetInfo"}, {kSlot1, "Decompress"}};
    case Item::kMachineRelocate:
      return {{kSlot0, "first hook"}, {kSlot1, "second hook"}};
    case Item::kReportStatus:
      return {};
  }
  return {};
}

bool CheckItem(const RunContext& run, const ItemInfo& info, uint64_t value, Step& step) {
  // A table_size of 0 marks an item whose value is itself a function, so there are no slots to
  // read.
  if (info.table_size == 0) {
    return step.Expect(run.IsCode(value), "the value is the address of code in the image (" + run.Rva(value) + ")");
  }
  // This has to hold before Slot reads through the value: the read happens in the simulator's own
  // code, outside Guarded, where a stray address would not be caught as a fault of the image.
  if (!step.Expect(run.InImage(value, info.table_size), "the value points at " + std::to_string(info.table_size) +
                                                            " bytes inside the image (" + run.Rva(value) + ")")) {
    return false;
  }
  bool good = true;
  for (const SlotInfo& slot : FunctionSlots(info.item)) {
    const uint64_t function = Slot(value, slot.offset);
    // `&=` does not short-circuit, so every slot gets its own check in the report even after one
    // has failed.
    good &= step.Expect(run.IsCode(function), std::string(slot.name) + " (offset " + std::to_string(slot.offset) +
                                                  ") is code of the image, " + run.Rva(function));
  }
  switch (info.item) {
    case Item::kJumpContext:
      good &= step.Expect(Slot(value, kSlot2) == kContextSize,
                          "ContextSize (offset 16) is 96; it reads " + std::to_string(Slot(value, kSlot2)));
      break;
    case Item::kExtendedDecompress:
      // Compares only with a decompress table that was already stored, so Items() must list
      // kDecompress before this item. Without the test for 0, Slot would read near address 0.
      if (const uint64_t protocol = run.Table(Item::kDecompress); protocol != 0) {
        good &= step.Expect(Slot(value, kSlot0) == Slot(protocol, kSlot0),
                            "GetInfo is the same function as in EFI_DECOMPRESS_PROTOCOL");
        good &= step.Expect(Slot(value, kSlot1) != Slot(protocol, kSlot1),
                            "Decompress is not the 4-bit variant's function");
      }
      break;
    case Item::kMachineRelocate:
      good &= step.Expect(Slot(value, kSlot0) == Slot(value, kSlot1), "both hooks are the same routine");
      break;
    default:
      break;
  }
  return good;
}

}  // namespace

void FindPublishedItems(RunContext& run) {
  const ListView& list = run.report.final_list();
  for (const ItemInfo& info : Items()) {
    PublishedItem item{info, std::nullopt, {}};
    item.step.title = std::string(info.value_name) + " (" + std::string(info.guid_name) + ")";
    const ListRecord* record = list.FindGuid(ItemGuid(info.item));
    if (record == nullptr) {
      item.step.skipped = "no record with " + std::string(info.guid_name) + " in the list";
      run.report.items.push_back(std::move(item));
      continue;
    }
    item.record = *record;
    if (!record->value) {
      item.step.Expect(
          false, "the record is long enough to hold a value (it is " + std::to_string(record->length) + " bytes)");
      run.report.items.push_back(std::move(item));
      continue;
    }
    const uint64_t value = *record->value;
    item.step.Fact("record", "offset " + Hex(record->offset) + ", value " + Hex(value));
    bool good = CheckItem(run, info, value, item.step);
    if (good) {
      run.tables.address[static_cast<size_t>(info.item)] = value;
      const auto* table = reinterpret_cast<const uint8_t*>(value);
      // Copies the table as it is before the consumer's first call, for CheckWhatTheServicesLeft
      // to compare at the end. An item that is a plain function has size 0 and gets an empty copy.
      run.tables.bytes[static_cast<size_t>(info.item)].assign(table, table + info.table_size);
    }
    run.report.items.push_back(std::move(item));
  }
}

}  // namespace baton::sim

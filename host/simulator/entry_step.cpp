/*
 * Runs the driver's entry point and checks what it did to the hand-off list and the serial port.
 * RunEntries keeps one EntryWatch for all runs; it copies the list before the first run, and its
 * callback copies it again during port writes, so that the checks can compare these states
 * afterwards. The first run is checked against run.report.before, later runs against the bytes the
 * first one left. The report's before view and its expected serial writes must be filled in
 * beforehand.
 */
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "host/simulator/names.h"
#include "host/simulator/steps.h"
#include "serial_settings.h"

namespace baton::sim {

namespace {

bool SameWrites(const std::vector<PortWrite>& a, const std::vector<PortWrite>& b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k) {
    if (a[k].port != b[k].port || a[k].value != b[k].value) return false;
  }
  return true;
}

// The entry's runs, with the list as it stood before them and at the
// UART's writes of each run.
class EntryWatch {
 public:
  // Has to be constructed before the entry first runs: before_bytes_ must be the untouched list,
  // since the offsets in report.before are applied to it. The snapshot buffers get their full size
  // here, so OnPortWrite only copies.
  explicit EntryWatch(RunContext& run)
      : run_(run),
        before_bytes_(run.list.bytes().begin(), run.list.bytes().end()),
        first_write_list_(run.list.size()),
        last_write_list_(run.list.size()) {
    run_.trap.ObservePortWrites(&EntryWatch::OnPortWrite, this);
  }
  // The trap holds a raw pointer to this object, so it is detached here. A copy would detach the
  // original's observer when destroyed, hence the deleted copies.
  ~EntryWatch() { run_.trap.ObservePortWrites(nullptr, nullptr); }
  EntryWatch(const EntryWatch&) = delete;
  EntryWatch& operator=(const EntryWatch&) = delete;

  // Run `index` (from 0) of the entry.
  bool RunEntry(unsigned index) {
    EntryRun entry;
    entry.step.title = "DriverEntry(" + Hex(run_.list.address()) + ")" +
                       (run_.options.entry_runs > 1 ? ", run " + std::to_string(index + 1) : "");
    // Port writes are counted across runs, so this marks where the run's own slice begins: after
    // four writes in run 1, run 2 begins at index 4. Both fields must be set before the call, as
    // OnPortWrite uses them during it.
    run_first_write_ = run_.trap.port_write_count();
    snapshot_taken_ = false;
    EFI_STATUS status = 0;
    const uint64_t entry_point = run_.driver.context.entry_point;
    const uint64_t list = run_.list.address();
    const bool completed = run_.Guarded("DriverEntry", [&] { status = run_.Call(entry_point, {list}); });
    const std::vector<PortWrite> all = run_.trap.port_writes();
    if (run_first_write_ < all.size())
      entry.port_writes.assign(all.begin() + static_cast<long>(run_first_write_), all.end());
    entry.after = ReadList(run_.list.address(), run_.list.bytes());
    std::vector<std::string> writes;
    for (const PortWrite& write : entry.port_writes) {
      writes.push_back(Hex(write.port) + " <- " + HexByte(write.value) + " (RVA " + Hex(write.rva) + ")");
    }
    entry.step.Fact("port writes", Join(writes));
    if (completed) {
      entry.status = status;
      entry.step.status = status;
      entry.step.Expect(status == EFI_SUCCESS, "DriverEntry answered EFI_SUCCESS");
      if (index == 0) {
        CheckFirstRun(entry);
        first_run_bytes_.assign(run_.list.bytes().begin(), run_.list.bytes().end());
      } else {
        // first_run_bytes_ is filled by now, because RunEntries goes on only after a run that
        // completed.
        entry.step.Expect(std::equal(first_run_bytes_.begin(), first_run_bytes_.end(), run_.list.bytes().begin()),
                          "the list is byte for byte as after the first run: every record was found and "
                          "updated in place, nothing grew");
      }
      CheckSerial(entry);
    }
    run_.list_after_entry.assign(run_.list.bytes().begin(), run_.list.bytes().end());
    run_.report.runs.push_back(std::move(entry));
    return completed;
  }

 private:
  void CheckFirstRun(EntryRun& entry) {
    const ListView& before = run_.report.before;
    const ListView& after = entry.after;
    Step& step = entry.step;
    step.Expect(after.problems.empty(),
                "the list is well formed: its records lead on to the end-of-list record at EfiEndOfHobList");
    // The last record is the end-of-list record, which moves when others are appended, so it is
    // not counted: four entries give an old_count of 3.
    const size_t old_count = before.records.empty() ? 0 : before.records.size() - 1;
    CheckOldRecordsKept(step, before, after, old_count);
    CheckUpdatedInPlace(step, before, after);
    const size_t appended = CheckAppended(step, before, after, old_count);
    CheckPhitAndFreeMemory(step, before, after, appended);
    CheckSerialTiming(entry);
  }

  // The records that were there keep their place and bytes; the driver's
  // own GUID records may have a new value, each the first record with its
  // GUID (a later one with the same GUID is not the one the driver updates).
  void CheckOldRecordsKept(Step& step, const ListView& before, const ListView& after, size_t old_count) {
    if (old_count > 0) {
      // At least one record, the end of the list, must follow the old ones; this also keeps
      // after.records[k] in range.
      bool kept = after.records.size() > old_count;
      for (size_t k = 0; kept && k < old_count; ++k) {
        const ListRecord& a = before.records[k];
        const ListRecord& b = after.records[k];
        // The pointer comparison singles out the first record with the GUID; a later one with an
        // equal GUID has another address and is compared in full.
        const bool ours = a.name && a.value && GuidName(*a.name) && before.FindGuid(*a.name) == &a;
        // For the driver's own record 32 - 8 = 24 bytes are compared, the header and the GUID, but
        // not the value.
        const uint64_t compared = ours ? kGuidRecordSize - 8 : a.length;
        kept = a.offset == b.offset && a.type == b.type && a.length == b.length &&
               std::memcmp(before_bytes_.data() + a.offset, run_.list.bytes().data() + a.offset, compared) == 0;
      }
      step.Expect(kept, "the " + std::to_string(old_count) +
                            " records already in the list keep their place and bytes (only the value of "
                            "the first record with each of the driver's GUIDs may change)");
    }
  }

  void CheckUpdatedInPlace(Step& step, const ListView& before, const ListView& after) {
    for (const ItemInfo& info : Items()) {
      const ListRecord* was = before.FindGuid(ItemGuid(info.item));
      if (was == nullptr || !was->value) continue;
      const ListRecord* now = after.FindGuid(ItemGuid(info.item));
      step.Expect(now != nullptr && now->offset == was->offset && now->value != was->value,
                  std::string(info.guid_name) + ", already in the list at offset " + Hex(was->offset) +
                      ", was updated in place");
    }
  }

  // New records: the absent items, in publication order, as many as fit.
  // Answers how many that is.
  size_t CheckAppended(Step& step, const ListView& before, const ListView& after, size_t old_count) {
    std::vector<std::string> absent;
    for (const ItemInfo& info : Items()) {
      if (before.FindGuid(ItemGuid(info.item)) == nullptr) absent.emplace_back(info.guid_name);
    }
    // Whole records only: 100 free bytes give room for 3, so with 7 items absent the first 3 are
    // expected and the other 4 are named as having no room.
    const uint64_t room = before.free_bytes() / kGuidRecordSize;
    const size_t fits = absent.size() < room ? absent.size() : static_cast<size_t>(room);
    const std::vector<std::string> expected(absent.begin(), absent.begin() + static_cast<long>(fits));
    // Each appended record is a 32-byte GUID record with Reserved 0.
    std::vector<std::string> appended;
    for (size_t k = old_count; k + 1 < after.records.size(); ++k) {
      const ListRecord& record = after.records[k];
      std::optional<std::string_view> name = record.name ? GuidName(*record.name) : std::nullopt;
      const uint32_t reserved = ReadLe32(run_.list.bytes().data() + record.offset + 4);
      // Such a record gets a description that equals no expected name, so the comparison below
      // fails and the fact shows what was found.
      if (!name || record.length != kGuidRecordSize) {
        appended.emplace_back(HobTypeName(record.type) + " record of " + std::to_string(record.length) + " bytes");
      } else {
        appended.emplace_back(std::string(*name) + (reserved == 0 ? "" : " with Reserved " + Hex(reserved)));
      }
    }
    const bool as_expected = appended == expected;
    step.Expect(as_expected,
                "appended " + std::to_string(fits) + " records of 32 bytes, in publication order: " + Join(expected));
    if (!as_expected) step.Fact("appended", Join(appended));
    if (fits < absent.size()) {
      step.Fact("no room for", Join({absent.begin() + static_cast<long>(fits), absent.end()}) + " (" +
                                   std::to_string(before.free_bytes()) + " bytes free, 32 needed for each)");
    }
    return fits;
  }

  void CheckPhitAndFreeMemory(Step& step, const ListView& before, const ListView& after, size_t appended) {
    const uint64_t growth = kGuidRecordSize * appended;
    // The first 32 bytes hold the PHIT's header, version, boot mode and memory bounds. The three
    // addresses after them are compared one by one, since two of them are meant to move: by 7 * 32
    // = 224 for seven new records.
    step.Expect(after.end_of_list == before.end_of_list + growth && after.free_bottom == before.free_bottom + growth &&
                    after.free_top == before.free_top &&
                    std::memcmp(before_bytes_.data(), run_.list.bytes().data(), 32) == 0,
                "EfiEndOfHobList and EfiFreeMemoryBottom rose by " + std::to_string(growth) +
                    "; EfiFreeMemoryTop and the other PHIT fields kept their values");
    // The offset at which free memory now begins. A free_bottom below the list's address wraps to
    // a huge number, which the size test rejects before any iterator is formed from it.
    const uint64_t untouched = after.free_bottom - run_.list.address();
    step.Expect(untouched <= before_bytes_.size() &&
                    std::equal(before_bytes_.begin() + static_cast<long>(untouched), before_bytes_.end(),
                               run_.list.bytes().begin() + static_cast<long>(untouched)),
                "not a byte of the remaining free memory was written");
  }

  void CheckSerial(EntryRun& entry) {
    std::vector<std::string> writes;
    for (const PortWrite& write : run_.report.expected_serial)
      writes.push_back(Hex(write.port) + " <- " + HexByte(write.value));
    entry.step.Expect(run_.trap.port_write_count() <= ImageTrap::kPortWriteCapacity &&
                          SameWrites(entry.port_writes, run_.report.expected_serial),
                      "the UART got exactly the four writes the build's serial settings give: " + Join(writes));
  }

  // At the first port write, the first six items must already be in the
  // list with their final values, and the seventh not yet; nor at the last
  // of the UART's writes.
  void CheckSerialTiming(EntryRun& entry) {
    if (!snapshot_taken_) {
      entry.step.Expect(false, "the serial line was programmed (no port write happened)");
      return;
    }
    const ListView first = ReadList(run_.list.address(), first_write_list_);
    const ListView last = ReadList(run_.list.address(), last_write_list_);
    bool in_order = true;
    for (const ItemInfo& info : Items()) {
      const ListRecord* final_record = entry.after.FindGuid(ItemGuid(info.item));
      if (final_record == nullptr || !final_record->value) continue;
      // Compares values, not mere presence: a record that was in the list before the run counts as
      // there only once it holds its final value.
      const auto there = [&](const ListView& then) {
        const ListRecord* early = then.FindGuid(ItemGuid(info.item));
        return early != nullptr && early->value == final_record->value;
      };
      // kReportStatus must not have its final value in either snapshot. For the others the first
      // snapshot is enough, being the earlier of the two.
      in_order = in_order && (info.item == Item::kReportStatus ? !there(first) && !there(last) : there(first));
    }
    entry.step.Expect(in_order,
                      "the serial line was programmed after the first six records were in place and "
                      "before the seventh");
  }

  // The list as it stands at the run's first port write, and at the last of
  // the UART's writes that came (later writes are too many anyway).
  static void OnPortWrite(void* context, size_t index) {
    auto* self = static_cast<EntryWatch*>(context);
    // Lets through as many of the run's writes as are expected: with four expected and a start at
    // 4, indices 4 to 7. The lower bound is tested first so that the subtraction cannot wrap.
    if (index < self->run_first_write_ || index - self->run_first_write_ >= self->run_.report.expected_serial.size())
      return;
    const uint8_t* const list = self->run_.list.bytes().data();
    if (index == self->run_first_write_) {
      std::memcpy(self->first_write_list_.data(), list, self->first_write_list_.size());
      self->snapshot_taken_ = true;
    }
    // Overwritten at each accepted write, so it ends as the list at the last expected write, or at
    // the last one that came if there were fewer.
    std::memcpy(self->last_write_list_.data(), list, self->last_write_list_.size());
  }

  RunContext& run_;
  std::vector<uint8_t> before_bytes_;
  std::vector<uint8_t> first_run_bytes_;
  std::vector<uint8_t> first_write_list_;
  std::vector<uint8_t> last_write_list_;
  size_t run_first_write_ = 0;
  bool snapshot_taken_ = false;
};

}  // namespace

// Gives the four writes that program a 16550-style UART: line control with bit 7 set to reach the
// divisor latch, the divisor's high byte, its low byte, then line control with bit 7 clear. 9600
// baud gives 115200 / 9600 = 12, hence 0x00 and 0x0C. With 8 data bits and the other line settings
// 0, the line value is 3, hence 0x83 first and 0x03 last. The baud rate must not be 0.
std::vector<PortWrite> ExpectedSerialWrites() {
  const SerialSettings& settings = kBuildSerialSettings;
  const uint64_t divisor = 115200 / settings.baud;
  const auto line = static_cast<uint8_t>((settings.data_bits - 5) | (settings.stop_bits << 2) | (settings.parity << 3) |
                                         (settings.break_bit << 6));
  const auto base = static_cast<uint16_t>(settings.base);
  return {{static_cast<uint16_t>(base + 3), static_cast<uint8_t>(line | 0x80), 0},
          {static_cast<uint16_t>(base + 1), static_cast<uint8_t>(divisor >> 8), 0},
          {base, static_cast<uint8_t>(divisor), 0},
          {static_cast<uint16_t>(base + 3), line, 0}};
}

// Stops with false at the first run that does not complete, since the image's state is undefined
// after a fault. A run whose checks failed still counts as completed. With entry_runs 0 nothing is
// called and the answer is true.
bool RunEntries(RunContext& run) {
  EntryWatch watch(run);
  for (unsigned k = 0; k < run.options.entry_runs; ++k) {
    if (!watch.RunEntry(k)) return false;
  }
  return true;
}

}  // namespace baton::sim

#include "host/simulator/simulation.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <span>

#include "common/bytes.h"
#include "decompress/decompress.h"
#include "host/imagefile/image_file.h"
#include "host/jump_probe/jump_probe.h"
#include "host/simulator/driver.h"
#include "host/simulator/guarded_call.h"
#include "host/simulator/names.h"
#include "image/pe_format.h"
#include "serial_settings.h"

namespace baton::sim {

namespace {

// Slot offsets of the published tables, as the consumer reads them.
constexpr uint64_t kSlot0 = 0;
constexpr uint64_t kSlot1 = 8;
constexpr uint64_t kSlot2 = 16;
constexpr uint64_t kSlot3 = 24;
constexpr uint64_t kJumpContextSize = 96;
constexpr uint32_t kScratchSize = 13376;
constexpr uint64_t kLargestDecode = uint64_t{256} << 20;
constexpr uint64_t kLargestImage = uint64_t{1} << 30;

struct SlotInfo {
  uint64_t offset;
  const char* name;
};

std::vector<SlotInfo> FunctionSlots(Item item) {
  switch (item) {
    case Item::kCacheFlush: return {{kSlot0, "FlushCache"}};
    case Item::kJumpContext: return {{kSlot0, "SaveContext"}, {kSlot1, "ResumeContext"}};
    case Item::kImageLoader:
      return {{kSlot0, "InspectImage"}, {kSlot1, "LoadImage"}, {kSlot2, "RelocateImage"}, {kSlot3, "UnloadImage"}};
    case Item::kDecompress:
    case Item::kExtendedDecompress: return {{kSlot0, "GetInfo"}, {kSlot1, "Decompress"}};
    case Item::kMachineRelocate: return {{kSlot0, "first hook"}, {kSlot1, "second hook"}};
    case Item::kReportStatus: return {};
  }
  return {};
}

std::vector<PortWrite> ExpectedSerialWrites() {
  const SerialSettings& settings = kBuildSerialSettings;
  const uint64_t divisor = 115200 / settings.baud;
  const auto line = static_cast<uint8_t>((settings.data_bits - 5) | (settings.stop_bits << 2) |
                                         (settings.parity << 3) | (settings.break_bit << 6));
  const auto base = static_cast<uint16_t>(settings.base);
  return {{static_cast<uint16_t>(base + 3), static_cast<uint8_t>(line | 0x80), 0},
          {static_cast<uint16_t>(base + 1), static_cast<uint8_t>(divisor >> 8), 0},
          {base, static_cast<uint8_t>(divisor), 0},
          {static_cast<uint16_t>(base + 3), line, 0}};
}

bool SameWrites(const std::vector<PortWrite>& a, const std::vector<PortWrite>& b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k) {
    if (a[k].port != b[k].port || a[k].value != b[k].value) return false;
  }
  return true;
}

std::string VariantName(int variant) { return variant == 4 ? "4-bit" : "5-bit"; }
Item VariantTable(int variant) { return variant == 4 ? Item::kDecompress : Item::kExtendedDecompress; }

std::string Join(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : ", ") + part;
  return text.empty() ? "none" : text;
}

class Simulation {
 public:
  Simulation(const RunOptions& options, RunReport& report) : options_(options), report_(report) {}

  void Run() {
    reading_ = this;
    struct Reset {
      ~Reset() { reading_ = nullptr; }
    } reset;
    if (!LoadTheDriver()) return;
    list_.emplace(options_.list);
    report_.list_address = list_->address();
    report_.before = ReadList(list_->address(), list_->bytes());
    before_bytes_.assign(list_->bytes().begin(), list_->bytes().end());
    trap_.emplace(options_.time_limit_seconds);
    calls_.emplace(*trap_);
    trap_->AddCode({options_.driver_name, report_.driver_base, report_.driver_size});
    trap_->AddData({"the hand-off list", list_->address(), list_->size()});
    trap_->AddData({"the guard page behind the hand-off list's free memory", list_->guard_address(), PageSize()});
    trap_->AddData({"the image's record (or the guard page behind it)", context_memory_.address(),
                    sizeof(ImageContext) + PageSize()});
    trap_->ObservePortWrites(&Simulation::OnPortWrite, this);
    first_write_list_.resize(list_->size());
    last_write_list_.resize(list_->size());
    for (unsigned run = 0; run < options_.entry_runs; ++run) {
      if (!RunEntry(run)) return Finish();
    }
    FindItems();
    WalkRoad();
    Finish();
  }

 private:
  void Finish() {
    report_.list_bytes.assign(list_->bytes().begin(), list_->bytes().end());
  }

  bool LoadTheDriver() {
    try {
      driver_.emplace(LoadDriver(options_.driver));
    } catch (const DriverLoadError& error) {
      report_.stopped = "cannot load " + options_.driver_name + " with the host loader: " + error.what();
      return false;
    }
    report_.driver_base = driver_->base();
    report_.driver_size = driver_->size();
    report_.entry_rva = driver_->entry_rva();
    report_.driver_sections = driver_->sections;
    report_.expected_serial = ExpectedSerialWrites();
    return true;
  }

  // Runs `call` under the trap; a fault ends the run, and so does a return
  // that did not keep the calling convention: the caller's state is lost.
  template <typename Body>
  bool Guarded(const std::string& what, Body&& call) {
    read_misuse_.clear();
    NoteCall(what);
    std::optional<Fault> fault = calls_->Run(what, std::forward<Body>(call));
    NoteCall("");
    if (!fault && !read_misuse_.empty()) fault = Fault{what, read_misuse_, "a call of the read callback"};
    if (!fault) return true;
    report_.fault = std::move(fault);
    return false;
  }

  void NoteCall(const std::string& what) {
    if (options_.call_note == nullptr) return;
    char* const note = options_.call_note->call;
    const size_t length = std::min(what.size(), sizeof options_.call_note->call - 1);
    std::memcpy(note, what.data(), length);
    note[length] = '\0';
    if (!what.empty()) __atomic_fetch_add(&options_.call_note->calls, 1, __ATOMIC_RELEASE);
  }

  // The read callback the driver's loader gets.  Its arguments come from
  // image code, so they are checked before the file is read for it: the
  // handle must be the one the record carries, and the count and the bytes
  // it asks for must lie in memory the driver was given to write (its
  // frames on its stack, the image's record, the loaded image's memory).
  // A call that breaks this is refused, and the run ends when the loader
  // returns.
  static EFI_STATUS EFIAPI ReadForDriver(void* handle, uint64_t offset, uint64_t* count, void* buffer) {
    Simulation* self = reading_;
    if (self == nullptr) return EFI_INVALID_PARAMETER;
    // Where the driver's frames begin: at its stack pointer before the call
    // (this frame's saved RBP and the return address lie just below it),
    // past the 32 bytes of shadow space the call gives the callback.  The
    // callback's own frames lie below.
    constexpr uint64_t kShadowSpace = 32;
    const uint64_t frames = Address(__builtin_frame_address(0)) + 16 + kShadowSpace;
    return self->CheckedRead(handle, offset, count, buffer, frames);
  }

  // `frames`: the lowest address of the driver's frames on its stack.
  EFI_STATUS CheckedRead(void* handle, uint64_t offset, uint64_t* count, void* buffer, uint64_t frames) {
    if (handle != kReadHandle) return Misuse("a read callback call with the handle " + Hex(Address(handle)) +
                                             ", not the record's " + Hex(Address(kReadHandle)));
    if (!Writable(Address(count), sizeof *count, frames)) {
      return Misuse("a read callback call whose count, at " + Hex(Address(count)) +
                    ", is outside the memory the driver was given");
    }
    const uint64_t size = image_.size();
    const uint64_t wanted = offset >= size ? 0 : std::min(*count, size - offset);
    if (wanted != 0 && !Writable(Address(buffer), wanted, frames)) {
      return Misuse("a read callback call for " + std::to_string(wanted) + " bytes into " + Hex(Address(buffer)) +
                    ", outside the memory the driver was given");
    }
    return baton::ReadFromBytes(&image_, offset, count, buffer);
  }

  bool Writable(uint64_t address, uint64_t length, uint64_t frames) const {
    const ByteRange stack = calls_->Stack();
    const uint64_t top = stack.base + stack.size;
    const uint64_t low = std::clamp(frames, stack.base, top);
    if (FitsAddress({low, top - low}, address, length)) return true;
    if (FitsAddress({context_memory_.address(), sizeof(ImageContext)}, address, length)) return true;
    return second_ && FitsAddress({second_->address(), second_->size()}, address, length);
  }

  EFI_STATUS Misuse(const std::string& what) {
    if (read_misuse_.empty()) read_misuse_ = what;
    return EFI_INVALID_PARAMETER;
  }

  // The record the driver's InspectImage starts from: the file, read
  // through ReadForDriver.
  ImageContext DriversContext() const {
    ImageContext context{};
    context.read_image = &ReadForDriver;
    context.read_handle = kReadHandle;
    return context;
  }

  // Calls `function` of the image, in the UEFI x64 convention with the
  // table's address first where it is a table's, with up to eight arguments.
  EFI_STATUS Call(uint64_t function, std::initializer_list<uint64_t> arguments) {
    return calls_->Call(function, arguments);
  }

  // The list as it stands at the run's first port write, and at the last of
  // the UART's writes that came (later writes are too many anyway).
  static void OnPortWrite(void* context, size_t index) {
    auto* self = static_cast<Simulation*>(context);
    if (index < self->run_first_write_ || index - self->run_first_write_ >= self->report_.expected_serial.size()) return;
    const uint8_t* const list = self->list_->bytes().data();
    if (index == self->run_first_write_) {
      std::memcpy(self->first_write_list_.data(), list, self->first_write_list_.size());
      self->snapshot_taken_ = true;
    }
    std::memcpy(self->last_write_list_.data(), list, self->last_write_list_.size());
  }

  // ----- the entry -----

  bool RunEntry(unsigned run) {
    EntryRun entry;
    entry.step.title = "DriverEntry(" + Hex(list_->address()) + ")" +
                       (options_.entry_runs > 1 ? ", run " + std::to_string(run + 1) : "");
    run_first_write_ = trap_->port_write_count();
    snapshot_taken_ = false;
    EFI_STATUS status = 0;
    const uint64_t entry_point = driver_->context.entry_point;
    const uint64_t list = list_->address();
    const bool completed = Guarded("DriverEntry", [&] { status = Call(entry_point, {list}); });
    const std::vector<PortWrite> all = trap_->port_writes();
    if (run_first_write_ < all.size()) entry.port_writes.assign(all.begin() + static_cast<long>(run_first_write_), all.end());
    entry.after = ReadList(list_->address(), list_->bytes());
    std::vector<std::string> writes;
    for (const PortWrite& write : entry.port_writes) {
      writes.push_back(Hex(write.port) + " <- " + HexByte(write.value) + " (RVA " + Hex(write.rva) + ")");
    }
    entry.step.Fact("port writes", Join(writes));
    if (completed) {
      entry.status = status;
      entry.step.status = status;
      entry.step.Expect(status == EFI_SUCCESS, "DriverEntry answered EFI_SUCCESS");
      if (run == 0) {
        CheckFirstRun(entry);
        first_run_bytes_.assign(list_->bytes().begin(), list_->bytes().end());
      } else {
        entry.step.Expect(std::equal(first_run_bytes_.begin(), first_run_bytes_.end(), list_->bytes().begin()),
                          "the list is byte for byte as after the first run: every record was found and "
                          "updated in place, nothing grew");
      }
      CheckSerial(entry);
    }
    entry_list_bytes_.assign(list_->bytes().begin(), list_->bytes().end());
    report_.runs.push_back(std::move(entry));
    return completed;
  }

  void CheckFirstRun(EntryRun& entry) {
    const ListView& before = report_.before;
    const ListView& after = entry.after;
    Step& step = entry.step;
    step.Expect(after.problems.empty(),
                "the list is well formed: its records lead on to the end-of-list record at EfiEndOfHobList");

    // The records that were there keep their place and bytes; the driver's
    // own GUID records may have a new value, each the first record with its
    // GUID (a later one with the same GUID is not the one the driver updates).
    const size_t old_count = before.records.empty() ? 0 : before.records.size() - 1;
    if (old_count > 0) {
      bool kept = after.records.size() > old_count;
      for (size_t k = 0; kept && k < old_count; ++k) {
        const ListRecord& a = before.records[k];
        const ListRecord& b = after.records[k];
        const bool ours = a.name && a.value && GuidName(*a.name) && before.FindGuid(*a.name) == &a;
        const uint64_t compared = ours ? kGuidRecordSize - 8 : a.length;
        kept = a.offset == b.offset && a.type == b.type && a.length == b.length &&
               std::memcmp(before_bytes_.data() + a.offset, list_->bytes().data() + a.offset, compared) == 0;
      }
      step.Expect(kept, "the " + std::to_string(old_count) +
                            " records already in the list keep their place and bytes (only the value of "
                            "the first record with each of the driver's GUIDs may change)");
    }

    for (const ItemInfo& info : Items()) {
      const ListRecord* was = before.FindGuid(ItemGuid(info.item));
      if (was == nullptr || !was->value) continue;
      const ListRecord* now = after.FindGuid(ItemGuid(info.item));
      step.Expect(now != nullptr && now->offset == was->offset && now->value != was->value,
                  std::string(info.guid_name) + ", already in the list at offset " + Hex(was->offset) +
                      ", was updated in place");
    }

    // New records: the absent items, in publication order, as many as fit.
    std::vector<std::string> absent;
    for (const ItemInfo& info : Items()) {
      if (before.FindGuid(ItemGuid(info.item)) == nullptr) absent.emplace_back(info.guid_name);
    }
    const uint64_t room = before.free_bytes() / kGuidRecordSize;
    const size_t fits = absent.size() < room ? absent.size() : static_cast<size_t>(room);
    const std::vector<std::string> expected(absent.begin(), absent.begin() + static_cast<long>(fits));
    // Each appended record is a 32-byte GUID record with Reserved 0.
    std::vector<std::string> appended;
    for (size_t k = old_count; k + 1 < after.records.size(); ++k) {
      const ListRecord& record = after.records[k];
      std::optional<std::string_view> name = record.name ? GuidName(*record.name) : std::nullopt;
      const uint32_t reserved = ReadLe32(list_->bytes().data() + record.offset + 4);
      if (!name || record.length != kGuidRecordSize) {
        appended.emplace_back(HobTypeName(record.type) + " record of " + std::to_string(record.length) + " bytes");
      } else {
        appended.emplace_back(std::string(*name) + (reserved == 0 ? "" : " with Reserved " + Hex(reserved)));
      }
    }
    const bool as_expected = appended == expected;
    step.Expect(as_expected, "appended " + std::to_string(fits) + " records of 32 bytes, in publication order: " +
                                 Join(expected));
    if (!as_expected) step.Fact("appended", Join(appended));
    if (fits < absent.size()) {
      step.Fact("no room for", Join({absent.begin() + static_cast<long>(fits), absent.end()}) + " (" +
                                   std::to_string(before.free_bytes()) + " bytes free, 32 needed for each)");
    }
    const uint64_t growth = kGuidRecordSize * fits;
    step.Expect(after.end_of_list == before.end_of_list + growth && after.free_bottom == before.free_bottom + growth &&
                    after.free_top == before.free_top &&
                    std::memcmp(before_bytes_.data(), list_->bytes().data(), 32) == 0,
                "EfiEndOfHobList and EfiFreeMemoryBottom rose by " + std::to_string(growth) +
                    "; EfiFreeMemoryTop and the other PHIT fields kept their values");
    const uint64_t untouched = after.free_bottom - list_->address();
    step.Expect(untouched <= before_bytes_.size() &&
                    std::equal(before_bytes_.begin() + static_cast<long>(untouched), before_bytes_.end(),
                               list_->bytes().begin() + static_cast<long>(untouched)),
                "not a byte of the remaining free memory was written");
    CheckSerialTiming(entry);
  }

  void CheckSerial(EntryRun& entry) {
    std::vector<std::string> writes;
    for (const PortWrite& write : report_.expected_serial) writes.push_back(Hex(write.port) + " <- " + HexByte(write.value));
    entry.step.Expect(trap_->port_write_count() <= ImageTrap::kPortWriteCapacity &&
                          SameWrites(entry.port_writes, report_.expected_serial),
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
    const ListView first = ReadList(list_->address(), first_write_list_);
    const ListView last = ReadList(list_->address(), last_write_list_);
    bool in_order = true;
    for (const ItemInfo& info : Items()) {
      const ListRecord* final_record = entry.after.FindGuid(ItemGuid(info.item));
      if (final_record == nullptr || !final_record->value) continue;
      const auto there = [&](const ListView& then) {
        const ListRecord* early = then.FindGuid(ItemGuid(info.item));
        return early != nullptr && early->value == final_record->value;
      };
      in_order = in_order && (info.item == Item::kReportStatus ? !there(first) && !there(last) : there(first));
    }
    entry.step.Expect(in_order, "the serial line was programmed after the first six records were in place and "
                                "before the seventh");
  }

  // ----- the seven records -----

  bool InImage(uint64_t address, uint64_t length) const {
    return FitsAddress({report_.driver_base, report_.driver_size}, address, length);
  }
  bool IsCode(uint64_t address) const { return InImage(address, 1) && InCode(report_.driver_sections, address - report_.driver_base); }
  std::string Rva(uint64_t address) const {
    return InImage(address, 1) ? "RVA " + Hex(address - report_.driver_base) : Hex(address) + ", outside the image";
  }

  void FindItems() {
    const ListView& list = report_.final_list();
    for (const ItemInfo& info : Items()) {
      PublishedItem item{info, std::nullopt, {}};
      item.step.title = std::string(info.value_name) + " (" + std::string(info.guid_name) + ")";
      const ListRecord* record = list.FindGuid(ItemGuid(info.item));
      if (record == nullptr) {
        item.step.skipped = "no record with " + std::string(info.guid_name) + " in the list";
        report_.items.push_back(std::move(item));
        continue;
      }
      item.record = *record;
      if (!record->value) {
        item.step.Expect(false, "the record is long enough to hold a value (it is " + std::to_string(record->length) +
                                    " bytes)");
        report_.items.push_back(std::move(item));
        continue;
      }
      const uint64_t value = *record->value;
      item.step.Fact("record", "offset " + Hex(record->offset) + ", value " + Hex(value));
      bool good = CheckItem(info, value, item.step);
      if (good) {
        tables_[static_cast<size_t>(info.item)] = value;
        const auto* table = reinterpret_cast<const uint8_t*>(value);
        table_bytes_[static_cast<size_t>(info.item)].assign(table, table + info.table_size);
      }
      report_.items.push_back(std::move(item));
    }
  }

  bool CheckItem(const ItemInfo& info, uint64_t value, Step& step) {
    if (info.table_size == 0) {
      return step.Expect(IsCode(value), "the value is the address of code in the image (" + Rva(value) + ")");
    }
    if (!step.Expect(InImage(value, info.table_size), "the value points at " + std::to_string(info.table_size) +
                                                          " bytes inside the image (" + Rva(value) + ")")) {
      return false;
    }
    bool good = true;
    for (const SlotInfo& slot : FunctionSlots(info.item)) {
      const uint64_t function = Slot(value, slot.offset);
      good &= step.Expect(IsCode(function), std::string(slot.name) + " (offset " + std::to_string(slot.offset) +
                                                ") is code of the image, " + Rva(function));
    }
    switch (info.item) {
      case Item::kJumpContext:
        good &= step.Expect(Slot(value, kSlot2) == kJumpContextSize,
                            "ContextSize (offset 16) is 96; it reads " + std::to_string(Slot(value, kSlot2)));
        break;
      case Item::kExtendedDecompress:
        if (const uint64_t protocol = tables_[static_cast<size_t>(Item::kDecompress)]; protocol != 0) {
          good &= step.Expect(Slot(value, kSlot0) == Slot(protocol, kSlot0),
                              "GetInfo is the same function as in EFI_DECOMPRESS_PROTOCOL");
          good &= step.Expect(Slot(value, kSlot1) != Slot(protocol, kSlot1),
                              "Decompress is not the 4-bit variant's function");
        }
        break;
      case Item::kMachineRelocate:
        good &= step.Expect(Slot(value, kSlot0) == Slot(value, kSlot1), "both hooks are the same routine");
        break;
      default: break;
    }
    return good;
  }

  uint64_t Table(Item item) const { return tables_[static_cast<size_t>(item)]; }

  // A step through `item`'s table, or a skipped one when it was not found
  // or failed its checks.
  bool Through(Item item, Step& step) {
    if (Table(item) != 0) return true;
    const ItemInfo& info = Items()[static_cast<size_t>(item)];
    step.skipped = std::string(info.value_name) + " was not published or failed its checks";
    report_.road.push_back(step);
    return false;
  }

  // ----- the road -----

  void WalkRoad() {
    if (DecompressImage() && InspectLoadRelocate()) {
      report_.image_not_loaded.clear();
      if (options_.image.run_entry) RunLoadedEntry();
    }
    // After a fault nothing more is called: the image may have left
    // anything anywhere.
    if (report_.fault) return;
    if (!JumpRoundTrip()) return;
    if (!TrivialServices()) return;
    RefusedMachineRelocate();
    if (!report_.fault) CheckWhatTheServicesLeft();
  }

  // The services run after the entry, on what the consumer goes on using:
  // none of them may change the hand-off list or a published table.
  void CheckWhatTheServicesLeft() {
    Step step{"the hand-off list and the published tables, after the road"};
    step.Expect(std::ranges::equal(list_->bytes(), entry_list_bytes_),
                "the hand-off list is byte for byte as the entry left it");
    bool kept = true;
    for (const ItemInfo& info : Items()) {
      const std::vector<uint8_t>& published = table_bytes_[static_cast<size_t>(info.item)];
      kept = kept && std::equal(published.begin(), published.end(), reinterpret_cast<const uint8_t*>(Table(info.item)));
    }
    step.Expect(kept, "the published tables hold what they held after the entry");
    report_.road.push_back(step);
  }

  // The driver's answer on one stream; `bytes` are its destination buffer,
  // which lives as long as the run, so a stream that promises the largest
  // size takes no copy of it.
  struct Decoded {
    int variant;
    bool required;
    bool ok;
    std::span<const uint8_t> bytes;
  };

  bool DecompressImage() {
    std::vector<Decoded> results;
    for (const RoadStream& stream : options_.image.streams) {
      std::optional<Decoded> decoded;
      if (!DecompressOne(stream, decoded)) return false;
      if (decoded) results.push_back(std::move(*decoded));
    }
    return ChooseImage(results);
  }

  bool DecompressOne(const RoadStream& stream, std::optional<Decoded>& decoded) {
    const Item item = VariantTable(stream.variant);
    const std::string table_name(Items()[static_cast<size_t>(item)].value_name);
    const std::string what = "the " + VariantName(stream.variant) + " stream";
    Step info{"GetInfo through " + table_name + " on " + what};
    if (!Through(item, info)) return true;
    const uint64_t table = Table(item);
    const auto source_size = static_cast<uint32_t>(stream.bytes.size());
    // The stream and GetInfo's two answers each end where a guard page
    // begins: a decoder that reads past the stream, or writes more than 32
    // bits of an answer, faults.
    // It is the consumer's input, read-only to the decoder.
    TailBuffer& source = Buffer(source_size, "the stream given to GetInfo and Decompress");
    std::copy(stream.bytes.begin(), stream.bytes.end(), source.data());
    source.Protect(PROT_READ);
    const TailBuffer& destination_answer = Buffer(4, "the destination size GetInfo writes");
    const TailBuffer& scratch_answer = Buffer(4, "the scratch size GetInfo writes");
    WriteLe32(destination_answer.data(), 0xFFFFFFFF);
    EFI_STATUS status = 0;
    if (!Guarded("GetInfo", [&] {
          status = Call(Slot(table, kSlot0), {table, source.address(), source_size, destination_answer.address(),
                                             scratch_answer.address()});
        })) {
      report_.road.push_back(info);
      return false;
    }
    const uint32_t destination_size = ReadLe32(destination_answer.data());
    const uint32_t scratch_size = ReadLe32(scratch_answer.data());
    info.status = status;
    info.Fact("stream", std::to_string(stream.bytes.size()) + " bytes");
    // A file too short for a header is refused by the host build too: the
    // driver is held to that answer, and the image is not loaded.
    uint32_t host_size = 0;
    uint32_t host_scratch_size = 0;
    const EFI_STATUS host_info = GetInfo(nullptr, stream.bytes.data(), source_size, &host_size, &host_scratch_size);
    if (host_info != EFI_SUCCESS) {
      ExpectRefusedAlike(info, "GetInfo", status, host_info);
      report_.road.push_back(info);
      report_.image_not_loaded = "GetInfo refused " + options_.image.origin + ", as the host build's decoder does";
      return true;
    }
    info.Expect(status == EFI_SUCCESS, "GetInfo answered EFI_SUCCESS");
    info.Expect(scratch_size == kScratchSize, "the scratch size reported is 13376 bytes");
    const bool sized = stream.bytes.size() >= 8 &&
                       info.Expect(destination_size == ReadLe32(stream.bytes.data() + 4),
                                   "the size reported, " + std::to_string(destination_size) +
                                       " bytes, is the header's decompressed_size");
    report_.road.push_back(info);
    if (status != EFI_SUCCESS || !sized) return true;

    Step step{"Decompress through " + table_name + " (" + VariantName(stream.variant) + " variant) on " + what};
    if (destination_size > kLargestDecode || scratch_size != kScratchSize) {
      step.skipped = "the sizes GetInfo reported are not ones to provide buffers for";
      report_.image_not_loaded = "the " + VariantName(stream.variant) + " stream decodes to " +
                                 std::to_string(destination_size) + " bytes, more than the simulator provides";
      report_.road.push_back(step);
      return true;
    }
    const TailBuffer& destination = Buffer(destination_size, "the destination buffer of Decompress");
    const TailBuffer& scratch = Buffer(scratch_size, "the scratch buffer of Decompress");
    if (!Guarded("Decompress", [&] {
          status = Call(Slot(table, kSlot1), {table, source.address(), source_size, destination.address(),
                                             destination_size, scratch.address(), scratch_size});
        })) {
      report_.road.push_back(step);
      return false;
    }
    step.status = status;
    step.Fact("buffers", "destination of exactly " + std::to_string(destination_size) +
                             " bytes and scratch of 13376 bytes, each right before a guard page");
    Decoded result{stream.variant, stream.required, status == EFI_SUCCESS, {destination.data(), destination_size}};
    // The host build's answer on the same bytes: a stream it refuses must be
    // refused alike, and one it decodes must decode to its bytes.  Its
    // buffer is left uninitialised, so a refused stream that promises the
    // largest size costs only the pages decoded before the refusal.
    const auto host_bytes = std::make_unique_for_overwrite<uint8_t[]>(destination_size);
    const auto host_scratch = std::make_unique_for_overwrite<uint8_t[]>(kScratchSize);
    const auto host_decompress = stream.variant == 4 ? &DecompressFourBit : &DecompressFiveBit;
    const EFI_STATUS host_status = host_decompress(nullptr, stream.bytes.data(), source_size, host_bytes.get(),
                                                   destination_size, host_scratch.get(), kScratchSize);
    const auto host_decoded = [&] { return std::equal(result.bytes.begin(), result.bytes.end(), host_bytes.get()); };
    const std::string size_text = std::to_string(destination_size) + " bytes";
    // A stream compressed here from a known original must decode whatever
    // the host build's decoder answers: that decoder is the driver's own
    // code, so its refusal excuses nothing.
    const bool compressed_here = stream.required && options_.image.original;
    if (host_status != EFI_SUCCESS && !compressed_here) {
      ExpectRefusedAlike(step, "Decompress", status, host_status);
      if (stream.required) report_.image_not_loaded = "Decompress refused " + what + ", as the host build's decoder does";
    } else if (stream.required) {
      step.Expect(result.ok, "the stream decoded (EFI_SUCCESS)");
      if (result.ok && options_.image.original) {
        step.Expect(std::ranges::equal(result.bytes, *options_.image.original),
                    "the " + size_text + " decoded are the original file's");
      } else if (result.ok) {
        step.Expect(host_decoded(), "the " + size_text + " decoded are the host build's decoder's");
      }
    } else {
      step.Expect(result.ok && host_decoded(),
                  "the stream decodes in this variant, to the host build's decoder's " + size_text);
    }
    if (!stream.required) step.Fact("result", result.ok ? "decodes" : "does not decode in this variant");
    report_.road.push_back(step);
    decoded = std::move(result);
    return true;
  }

  // A refusal of the road's stream by the host build's decoder, which the
  // driver's `service` must answer with the same status.
  static void ExpectRefusedAlike(Step& step, const char* service, EFI_STATUS status, EFI_STATUS host_status) {
    const std::string answered = status == host_status ? "" : " (it answered " + StatusName(status) + ")";
    step.Expect(status == host_status, std::string(service) + " refused the stream as the host build's decoder does, " +
                                           "with " + StatusName(host_status) + answered);
  }

  // The image to go on with: the first required stream's, or, when the
  // variant is unknown, the one variant that decodes.
  bool ChooseImage(std::vector<Decoded>& results) {
    for (Decoded& result : results) {
      if (result.required) {
        if (!result.ok) return false;
        image_.assign(result.bytes.begin(), result.bytes.end());
        return true;
      }
    }
    std::vector<Decoded*> decoding;
    for (Decoded& result : results) {
      if (result.ok) decoding.push_back(&result);
    }
    if (results.empty()) return false;
    Step step{"choosing the variant of " + options_.image.origin};
    const bool one = decoding.size() == 1;
    const bool alike = decoding.size() == 2 && std::ranges::equal(decoding[0]->bytes, decoding[1]->bytes);
    if (one) step.Fact("variant", VariantName(decoding[0]->variant) + " (the only one that decodes the stream)");
    if (alike) step.Fact("variant", "both decode the stream, to the same bytes");
    // Each variant's answer was held to the host build's above; what is
    // left undecided is the file's, not the driver's.
    if (decoding.empty()) {
      step.Fact("variant", "neither decodes the stream");
      report_.road.push_back(step);
      report_.image_not_loaded = "neither variant decodes " + options_.image.origin;
      return false;
    }
    if (!one && !alike) {
      step.Fact("variant", "both decode the stream, to different bytes");
      report_.road.push_back(step);
      report_.image_not_loaded = "both variants decode " + options_.image.origin +
                                 ", to different bytes; name one with --variant";
      return false;
    }
    report_.road.push_back(step);
    image_.assign(decoding[0]->bytes.begin(), decoding[0]->bytes.end());
    return true;
  }

  // A buffer that lives as long as the run, so the trap can name it.
  TailBuffer& Buffer(uint64_t size, const std::string& name) {
    buffers_.push_back(std::make_unique<TailBuffer>(size));
    trap_->AddData({name + " (or the guard page behind it)", buffers_.back()->address(), size + PageSize()});
    return *buffers_.back();
  }

  // The driver's refusal of the road's image, checked against the host
  // build's answer to the same step: the same refusal holds, anything else
  // fails.  Either way the image is not loaded.
  bool Refusal(Step& step, const char* service, EFI_STATUS status, EFI_STATUS host_status, uint32_t host_error) {
    const bool same = status == host_status && context_.error_code == host_error;
    step.Expect(same, std::string(service) + " refused the image as the host build of the loader does, with " +
                          StatusName(host_status) + " and error_code " + ImageErrorName(host_error) +
                          (same ? "" : " (it answered " + StatusName(status) + ", error_code " +
                                           ImageErrorName(context_.error_code) + ")"));
    report_.road.push_back(step);
    if (same) report_.image_not_loaded = std::string(service) + " refused it, as the host build of the loader does";
    return false;
  }

  // The driver's success, checked against the host build's answer to the
  // same step: that succeeded too, and the error_code a successful step
  // leaves (a note such as IMAGE_ERR_ADDRESS for an entry point outside the
  // image) is the same.
  bool SucceededAsOnHost(Step& step, const char* service, EFI_STATUS status, EFI_STATUS host_status,
                         uint32_t host_error) {
    const bool same = !EfiError(host_status) && context_.error_code == host_error;
    std::string host_answer;
    if (EfiError(host_status)) {
      host_answer = " (the host build of the loader refuses it with " + StatusName(host_status) + ", " +
                    ImageErrorName(host_error) + ")";
    } else if (!same) {
      host_answer = " (the host build of the loader gives " + ImageErrorName(host_error) + ")";
    }
    return step.Expect(status == EFI_SUCCESS && same, std::string(service) + " answered EFI_SUCCESS with error_code " +
                                                          ImageErrorName(context_.error_code) + host_answer);
  }

  // Whether the image's record is byte for byte the host build's `host`;
  // whose callback reads the file is the one difference the two may have,
  // and the driver's record must still name the callback it was given.
  bool SameRecordAs(ImageContext host) const {
    const ImageContext given = DriversContext();
    host.read_image = given.read_image;
    host.read_handle = given.read_handle;
    return std::memcmp(&host, &context_, sizeof host) == 0;
  }

  // Runs `host_work`, which gets the driver's bytes of the loaded image and
  // may use the image's memory for the host build, then puts the driver's
  // bytes back, for the road to go on with them.
  template <typename Work>
  auto KeepingTheDriversBytes(Work&& host_work) {
    const std::vector<uint8_t> driver_bytes(second_->data(), second_->data() + second_->size());
    auto result = host_work(std::span<const uint8_t>(driver_bytes));
    std::memcpy(second_->data(), driver_bytes.data(), driver_bytes.size());
    return result;
  }

  // Whether the image was loaded and relocated.
  bool InspectLoadRelocate() {
    Step inspect{"InspectImage through ImageLoaderTable"};
    if (!Through(Item::kImageLoader, inspect)) return false;
    const uint64_t loader = Table(Item::kImageLoader);
    context_ = DriversContext();
    EFI_STATUS status = 0;
    if (!Guarded("InspectImage", [&] { status = Call(Slot(loader, kSlot0), {loader, Address(&context_)}); })) {
      report_.road.push_back(inspect);
      return false;
    }
    inspect.status = status;
    inspect.Fact("read callback", "the simulator's, over the " + std::to_string(image_.size()) + " decompressed bytes");
    ImageContext host = baton::ContextForFile(image_);
    const EFI_STATUS host_status = InspectImage(nullptr, &host);
    if (EfiError(host_status)) return Refusal(inspect, "InspectImage", status, host_status, host.error_code);
    const bool inspected = SucceededAsOnHost(inspect, "InspectImage", status, host_status, host.error_code);
    inspect.Fact("image", std::string(context_.is_te ? "TE" : "PE") + ", " + MachineName(context_.machine) + ", " +
                              SubsystemName(context_.subsystem));
    inspect.Fact("needs", std::to_string(context_.image_size) + " bytes at a multiple of " +
                              Hex(context_.section_alignment) + ", " + MemoryTypeName(context_.code_memory_type) +
                              " / " + MemoryTypeName(context_.data_memory_type));
    inspect.Fact("linked at", Hex(context_.base_address) +
                                  (context_.relocs_stripped ? ", relocations stripped" : ", relocatable"));
    const bool described =
        inspect.Expect(SameRecordAs(host), "the host build of the loader describes the image the same way, field for "
                                           "field");
    report_.road.push_back(inspect);
    // The memory for the image is given by this description, and the host
    // build loads into it by its own: the two must be one.
    if (!inspected || !described) return false;

    Step load{"LoadImage through ImageLoaderTable at a second address"};
    if (context_.image_size == 0 || context_.image_size > kLargestImage) {
      load.skipped = "the image's size is not one to provide memory for";
      report_.image_not_loaded = "it needs " + std::to_string(context_.image_size) +
                                 " bytes, not a size the simulator provides memory for";
      report_.road.push_back(load);
      return false;
    }
    // Memory at the alignment the image asks for (inspection takes only a
    // power of two) up to the 2 MiB the host can give; above that
    // page-aligned, and LoadImage judges.
    const uint64_t alignment = context_.section_alignment;
    second_.emplace(context_.image_size, IsGivableAlignment(alignment) ? alignment : PageSize());
    trap_->AddData({"the memory of the loaded image", second_->address(), RoundUp(context_.image_size, PageSize())});
    trap_->AddData({"the guard page behind the loaded image", second_->guard_address(), PageSize()});
    linked_base_ = context_.base_address;
    context_.base_address = second_->address();
    if (!Guarded("LoadImage", [&] { status = Call(Slot(loader, kSlot1), {loader, Address(&context_)}); })) {
      report_.road.push_back(load);
      return false;
    }
    load.status = status;
    const uint64_t base = second_->address();
    load.Fact("at", Hex(base) + " (" + std::to_string(second_->size()) + " bytes, guard page behind)");
    // The driver is held to the host build's answer.  An image that runs
    // only at its linked base, or that no loader may load (a runtime driver
    // without relocations), is refused; one whose entry point or debug
    // directory lies outside it is loaded with IMAGE_ERR_ADDRESS noted.
    ImageContext host_load{};
    const EFI_STATUS host_load_status =
        KeepingTheDriversBytes([&](std::span<const uint8_t>) { return HostLoadInPlace(host_load); });
    if (EfiError(status) && EfiError(host_load_status)) {
      return Refusal(load, "LoadImage", status, host_load_status, host_load.error_code);
    }
    const bool loaded = SucceededAsOnHost(load, "LoadImage", status, host_load_status, host_load.error_code);
    if (!loaded) {
      report_.road.push_back(load);
      return false;
    }
    loaded_sections_ = LoadedSections({second_->data(), second_->size()}, context_);
    // The entry point is where the host build puts it: in the image's code
    // as a rule, 0 for one outside the image.
    const uint64_t host_entry = host_load.entry_point;
    entry_point_ = host_entry;
    const bool same_entry = context_.entry_point == host_entry;
    const std::string entry_rva = "RVA " + Hex(context_.entry_point - base);
    if (host_entry == 0) {
      load.Expect(same_entry, "the entry point lies outside the image, and is 0 as the host build of the loader gives it");
    } else if (host_entry >= base && InCode(loaded_sections_, host_entry - base)) {
      load.Expect(same_entry, "the entry point, " + entry_rva + ", is code of the image" +
                                  (same_entry ? "" : " (the host build of the loader gives RVA " +
                                                         Hex(host_entry - base) + ")"));
    } else {
      load.Expect(same_entry, "the entry point, " + entry_rva +
                                  ", is where the host build of the loader puts it, in no code section");
    }
    // The rest of what LoadImage leaves in the record (the fixup log's size,
    // by which the log is given, the CodeView record and name, the header
    // count) is the host build's too.
    load.Expect(SameRecordAs(host_load),
                "the host build of the loader leaves the record the same way, field for field");
    load.Fact("fixup log", std::to_string(context_.fixup_log_size) + " bytes needed");
    if (context_.pdb_name != nullptr) load.Fact("debug symbols", PdbName());
    report_.road.push_back(load);

    Step relocate{"RelocateImage through ImageLoaderTable for the load address, with a fixup log"};
    const TailBuffer* log = nullptr;
    if (context_.fixup_log_size > 0 && context_.fixup_log_size <= kLargestImage) {
      log = &Buffer(context_.fixup_log_size, "the fixup log");
      context_.fixup_log = log->data();
    } else if (context_.fixup_log_size > kLargestImage) {
      relocate.Fact("fixup log", "none: the " + std::to_string(context_.fixup_log_size) +
                                     " bytes the image asks for are more than the simulator provides");
    }
    context_.relocate_to = 0;
    ImageContext unchanged = context_;
    if (!Guarded("RelocateImage", [&] { status = Call(Slot(loader, kSlot2), {loader, Address(&context_)}); })) {
      report_.road.push_back(relocate);
      return false;
    }
    relocate.status = status;
    // An image whose relocations no loader may apply (a block that ends
    // outside it) is refused here; one with an empty relocation directory is
    // relocated with IMAGE_ERR_ADDRESS noted.  The host build's answer says
    // which.
    const HostRelocation on_host = RelocateOnHost(log != nullptr ? log->data() : nullptr);
    if (on_host.loaded && EfiError(on_host.status)) {
      return Refusal(relocate, "RelocateImage", status, on_host.status, on_host.error_code);
    }
    const bool relocated = SucceededAsOnHost(relocate, "RelocateImage", status, on_host.status, on_host.error_code);
    // error_code is the one field of the record RelocateImage writes.
    unchanged.error_code = context_.error_code;
    relocate.Expect(std::memcmp(&unchanged, &context_, sizeof unchanged) == 0,
                    "the image's record is unchanged but for error_code");
    relocate.Fact("adjustment", Hex(base - linked_base_) + " (from " + Hex(linked_base_) + " to " + Hex(base) + ")");
    relocate.Expect(HeadersNameBase(base), "the loaded headers name the load address as their image base" +
                                               std::string(NarrowImageBase() ? " (its low 32 bits, in a PE32 header)"
                                                                             : ""));
    relocate.Expect(on_host.same, "the host build of the loader, loading the same file for the same address, gives the "
                               "same " + std::to_string(second_->size()) + " bytes" +
                                   (log == nullptr ? std::string()
                                                   : " and the same " + std::to_string(context_.fixup_log_size) +
                                                         "-byte fixup log"));
    report_.road.push_back(relocate);
    return relocated;
  }

  std::string PdbName() const {
    const uint64_t base = second_->address();
    const auto name = reinterpret_cast<uint64_t>(context_.pdb_name);
    if (name < base || name - base >= second_->size()) return "(outside the image)";
    const char* text = context_.pdb_name;
    const size_t length = strnlen(text, second_->size() - (name - base));
    return std::string(text, length);
  }

  // The loaded PE headers, or nothing for TE or headers past the image.
  const uint8_t* LoadedPeHeaders() const {
    const ByteRange range{0, second_->size()};
    if (context_.is_te != 0 || !range.Fits(context_.pe_header_offset, kHeaderWindowSize)) return nullptr;
    return second_->data() + context_.pe_header_offset;
  }

  // A PE32 header has room for the low 32 bits of an image base only.
  bool NarrowImageBase() const {
    const uint8_t* pe = LoadedPeHeaders();
    return pe != nullptr && !LayoutOf(pe).wide_image_base;
  }

  // Whether the image base that the loaded headers hold now is `base`, as
  // far as their field holds it.
  bool HeadersNameBase(uint64_t base) const {
    if (context_.is_te != 0) {
      return ByteRange{0, second_->size()}.Fits(0, kTeHeaderSize) &&
             reinterpret_cast<const EFI_TE_IMAGE_HEADER*>(second_->data())->ImageBase.get() == base;
    }
    const uint8_t* pe = LoadedPeHeaders();
    if (pe == nullptr) return false;
    return LayoutOf(pe).ImageBase(pe) == (NarrowImageBase() ? static_cast<uint32_t>(base) : base);
  }

  // The host build of the loader's LoadImage of the road's image, into the
  // very memory the driver was given, as the driver got it: whether a load
  // address keeps the section alignment depends on the address itself (an
  // alignment above 2 MiB is judged on the page the host gave), so memory
  // of its own could get another answer.
  EFI_STATUS HostLoadInPlace(ImageContext& host) {
    host = baton::ContextForFile(image_);
    InspectImage(nullptr, &host);  // it took these bytes before the driver was asked to load them
    host.base_address = second_->address();
    std::memset(second_->data(), 0, second_->size());
    return LoadImage(nullptr, &host);
  }

  struct HostRelocation {
    bool loaded = false;           // the host build's LoadImage succeeded
    EFI_STATUS status = EFI_SUCCESS;  // its RelocateImage's answer, once loaded
    uint32_t error_code = IMAGE_ERR_NONE;
    bool same = false;             // relocated to the driver's bytes and fixup log
  };

  // `log`: the fixup log the image's RelocateImage filled, if it was given
  // one.  The host build loads and relocates the image in the same memory.
  HostRelocation RelocateOnHost(const uint8_t* log) {
    return KeepingTheDriversBytes([&](std::span<const uint8_t> driver_bytes) {
      ImageContext host{};
      HostRelocation answer;
      answer.loaded = !EfiError(HostLoadInPlace(host));
      std::vector<uint8_t> host_log;
      const bool same_log_size = log == nullptr || host.fixup_log_size == context_.fixup_log_size;
      if (answer.loaded && same_log_size) {
        if (log != nullptr) {
          host_log.resize(host.fixup_log_size);
          host.fixup_log = host_log.data();
        }
        host.relocate_to = 0;
        answer.status = RelocateImage(nullptr, &host);
        answer.error_code = host.error_code;
        answer.same = !EfiError(answer.status) && std::memcmp(driver_bytes.data(), second_->data(), driver_bytes.size()) == 0 &&
                      (log == nullptr || std::memcmp(host_log.data(), log, host_log.size()) == 0);
      }
      return answer;
    });
  }

  void RunLoadedEntry() {
    Step step{"the loaded test application's entry point, at its load address"};
    ProtectSections(*second_, second_->size(), loaded_sections_);
    trap_->AddCode({"the test application", second_->address(), second_->size()});
    EFI_STATUS status = 0;
    // The entry point the host build found: the driver's was checked
    // against it, and a wrong one is no address to jump to.
    const uint64_t entry = entry_point_;
    const uint64_t base = second_->address();
    if (Guarded("the test application's entry point", [&] { status = Call(entry, {base, 0}); })) {
      step.status = status;
      step.Expect(status == EFI_SUCCESS,
                  "it ran and found every absolute address it holds pointing at its own code and data");
    }
    report_.road.push_back(step);
  }

  bool JumpRoundTrip() {
    Step step{"SaveContext / ResumeContext through JumpContextTable"};
    if (!Through(Item::kJumpContext, step)) return true;
    const uint64_t table = Table(Item::kJumpContext);
    // The context ends 32 bytes before a guard page, and the rest of its
    // page lies before it: a write around its 96 bytes faults or leaves a
    // changed byte.
    constexpr uint8_t kUntouched = 0xA5;
    constexpr uint64_t kBehind = 32;
    const TailBuffer& page = Buffer(PageSize(), "the page of the context given to SaveContext and ResumeContext");
    std::memset(page.data(), kUntouched, page.size());
    uint8_t* const context = page.data() + page.size() - kBehind - kJumpContextSize;
    ProbeLog log{};
    // The probe is called like image code, so that the pair runs on the image's stack too.
    if (!Guarded("SaveContext / ResumeContext",
                 [&] { Call(Address(&JumpProbe), {table, Address(context), Address(&log)}); })) {
      report_.road.push_back(step);
      return false;
    }
    step.Fact("context", "96 bytes with the rest of their page before them and 32 bytes behind");
    const uint64_t(&first)[16] = log.snapshot[0];
    const bool saved = log.returns == 3 && first[RAX] == 0;
    step.Expect(saved, "SaveContext returned 0 from its call" +
                           (saved ? std::string() : " (it returned " + std::to_string(log.returns) +
                                                        " times, first with " + std::to_string(first[RAX]) + ")"));
    static constexpr const char* kNames[16] = {"RAX", "RBX", "RCX", "RDX", "RSP", "RBP", "RDI", "RSI",
                                               "R8",  "R9",  "R10", "R11", "R12", "R13", "R14", "R15"};
    std::vector<std::string> changed;
    for (int r = RBX; r <= R15; ++r) {
      if (first[r] != log.at_call[r]) changed.emplace_back(kNames[r]);
    }
    step.Expect(changed.empty(), "SaveContext's first return left every register but RAX as it was" +
                                     (changed.empty() ? std::string() : " (changed: " + Join(changed) + ")"));
    // The layout is an interface: slot by slot, the registers at the call,
    // RSP on entry (pointing at the return address), and the return address.
    static constexpr ProbeRegister kSlots[11] = {RBX, RSP, RBP, RDI, RSI, R10, R11, R12, R13, R14, R15};
    std::vector<std::string> wrong;
    for (size_t slot = 0; slot < std::size(kSlots); ++slot) {
      const ProbeRegister r = kSlots[slot];
      const uint64_t expected = r == RSP ? log.at_call[RSP] - 8 : log.at_call[r];
      if (ReadLe64(context + 8 * slot) != expected) wrong.emplace_back(kNames[r]);
    }
    if (ReadLe64(context + 88) != Address(&JumpProbeReturnSite)) wrong.emplace_back("the return address");
    step.Expect(wrong.empty(), "the context holds the twelve slots at their offsets: RBX, RSP on entry, RBP, RDI, "
                               "RSI, R10 to R15, the return address" +
                                   (wrong.empty() ? std::string() : " (not as saved: " + Join(wrong) + ")"));
    const bool resumed = log.snapshot[1][RAX] == 5 && log.snapshot[2][RAX] == 5;
    step.Expect(resumed, "ResumeContext, called twice from deeper down the stack, came back after that call "
                         "with the result 5" +
                             (resumed ? std::string()
                                      : " (got " + std::to_string(log.snapshot[1][RAX]) + " and " +
                                            std::to_string(log.snapshot[2][RAX]) + ")"));
    std::vector<std::string> lost;
    for (int resume = 1; resume <= 2; ++resume) {
      for (ProbeRegister r : kRestoredRegisters) {
        if (log.snapshot[resume][r] != first[r]) lost.emplace_back(kNames[r]);
      }
      if (log.snapshot[resume][RSP] != first[RSP]) lost.emplace_back("RSP");
    }
    step.Expect(lost.empty(), "RBX, RBP, RDI, RSI and R10 to R15 came back as saved and RSP as after the first "
                              "return" + (lost.empty() ? std::string() : " (not as saved: " + Join(lost) + ")"));
    const auto untouched = [](const uint8_t* from, const uint8_t* to) {
      return std::all_of(from, to, [](uint8_t b) { return b == kUntouched; });
    };
    step.Expect(untouched(page.data(), context) && untouched(context + kJumpContextSize, page.data() + page.size()),
                "nothing before or past the 96 bytes of the context was written");
    report_.road.push_back(step);
    return true;
  }

  bool TrivialServices() {
    EFI_STATUS status = 0;
    Step flush{"FlushCache through CacheFlushTable"};
    if (Through(Item::kCacheFlush, flush)) {
      const uint64_t table = Table(Item::kCacheFlush);
      const uint64_t start = report_.driver_base;
      const uint64_t length = report_.driver_size;
      if (!Guarded("FlushCache", [&] { status = Call(Slot(table, kSlot0), {table, start, length}); })) {
        report_.road.push_back(flush);
        return false;
      }
      flush.status = status;
      flush.Expect(status == EFI_SUCCESS, "FlushCache over the driver's own image answered EFI_SUCCESS");
      report_.road.push_back(flush);
    }

    Step unload{"UnloadImage through ImageLoaderTable"};
    if (Through(Item::kImageLoader, unload)) {
      const uint64_t loader = Table(Item::kImageLoader);
      const ImageContext kept = context_;
      if (!Guarded("UnloadImage", [&] { status = Call(Slot(loader, kSlot3), {loader, Address(&context_)}); })) {
        report_.road.push_back(unload);
        return false;
      }
      unload.status = status;
      unload.Expect(status == EFI_SUCCESS, "UnloadImage answered EFI_SUCCESS");
      unload.Expect(std::memcmp(&kept, &context_, sizeof kept) == 0, "the image's record is unchanged");
      report_.road.push_back(unload);
    }

    Step report{"ReportStatus, the function the seventh record names"};
    if (Through(Item::kReportStatus, report)) {
      const uint64_t function = Table(Item::kReportStatus);
      const size_t writes = trap_->port_write_count();
      const EFI_GUID caller = ItemGuid(Item::kReportStatus);
      const TailBuffer& caller_id = Buffer(sizeof caller, "the caller's GUID given to ReportStatus");
      std::memcpy(caller_id.data(), &caller, sizeof caller);
      constexpr uint32_t kProgressCode = 0x00000001;
      if (!Guarded("ReportStatus",
                   [&] { status = Call(function, {kProgressCode, 0, 0, caller_id.address(), 0}); })) {
        report_.road.push_back(report);
        return false;
      }
      report.status = status;
      report.Expect(status == EFI_SUCCESS, "ReportStatus answered EFI_SUCCESS");
      report.Expect(std::memcmp(caller_id.data(), &caller, sizeof caller) == 0, "it left the caller's GUID as given");
      report.Expect(trap_->port_write_count() == writes, "it sent nothing to the serial line");
      report.Expect(writes == report_.runs.size() * report_.expected_serial.size(),
                    "no service wrote to an I/O port after the entry");
      report_.road.push_back(report);
    }
    return true;
  }

  void RefusedMachineRelocate() {
    Step step{"MachineRelocate through both hooks of MachineRelocateTable"};
    if (!Through(Item::kMachineRelocate, step)) return;
    const uint64_t table = Table(Item::kMachineRelocate);
    // Each argument ends where a guard page begins, so that a hook that
    // reaches past one faults; what it may not change is compared after.
    const TailBuffer& entry = Buffer(2, "the relocation entry given to MachineRelocate");
    const TailBuffer& field = Buffer(8, "the field given to MachineRelocate");
    const TailBuffer& log = Buffer(8, "the fixup log given to MachineRelocate");
    const TailBuffer& cursor = Buffer(8, "the fixup log cursor given to MachineRelocate");
    constexpr uint16_t kEntry = 0x5008;  // a machine-specific type (5) at offset 8
    constexpr uint8_t kField[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    constexpr uint8_t kEmptyLog[8] = {};
    for (const uint64_t slot : {kSlot0, kSlot1}) {
      WriteLe16(entry.data(), kEntry);
      std::memcpy(field.data(), kField, sizeof kField);
      std::memcpy(log.data(), kEmptyLog, sizeof kEmptyLog);
      WriteLe64(cursor.data(), log.address());
      EFI_STATUS status = 0;
      if (!Guarded("MachineRelocate", [&] {
            status = Call(Slot(table, slot), {entry.address(), field.address(), cursor.address(), 0x10000});
          })) {
        break;
      }
      const bool unchanged = ReadLe16(entry.data()) == kEntry && std::memcmp(field.data(), kField, 8) == 0 &&
                             std::memcmp(log.data(), kEmptyLog, 8) == 0 && ReadLe64(cursor.data()) == log.address();
      step.Expect(status == EFI_UNSUPPORTED && unchanged,
                  std::string(slot == kSlot0 ? "the first" : "the second") + " hook refused a type-5 relocation with " +
                      StatusName(status) + " and changed nothing");
    }
    report_.road.push_back(step);
  }

  const RunOptions& options_;
  RunReport& report_;
  std::optional<LoadedDriver> driver_;
  std::optional<HandoffList> list_;
  std::optional<ImageTrap> trap_;
  std::optional<GuardedCalls> calls_;
  std::vector<uint8_t> before_bytes_;
  std::vector<uint8_t> first_run_bytes_;
  std::vector<uint8_t> first_write_list_;
  std::vector<uint8_t> last_write_list_;
  uint64_t tables_[kItemCount] = {};
  std::vector<uint8_t> table_bytes_[kItemCount];  // each good table's bytes after the entry
  std::vector<uint8_t> entry_list_bytes_;          // the list as the last entry run left it
  std::vector<uint8_t> image_;  // the decompressed image
  // The image's record ends where a guard page begins, so that a loader
  // that writes past it faults instead of changing the simulator's state.
  TailBuffer context_memory_{sizeof(ImageContext)};
  ImageContext& context_ = *new (context_memory_.data()) ImageContext{};
  uint64_t linked_base_ = 0;
  uint64_t entry_point_ = 0;  // of the loaded image, as the host build gives it
  // The one simulation whose driver may call ReadForDriver, while it runs.
  static inline Simulation* reading_ = nullptr;
  static inline void* const kReadHandle = &reading_;  // a value no other pointer has
  std::string read_misuse_;  // the first bad read callback call of the guarded call in progress
  std::optional<PageMemory> second_;
  std::vector<LoadedSection> loaded_sections_;
  std::vector<std::unique_ptr<TailBuffer>> buffers_;
  size_t run_first_write_ = 0;
  bool snapshot_taken_ = false;
};

}  // namespace

size_t RunReport::CheckCount() const {
  size_t count = 0;
  for (const EntryRun& run : runs) count += run.step.checks.size();
  for (const PublishedItem& item : items) count += item.step.checks.size();
  for (const Step& step : road) count += step.checks.size();
  return count;
}

size_t RunReport::FailedCount() const {
  size_t count = 0;
  auto add = [&](const Step& step) {
    for (const Check& check : step.checks) count += check.held ? 0 : 1;
  };
  for (const EntryRun& run : runs) add(run.step);
  for (const PublishedItem& item : items) add(item.step);
  for (const Step& step : road) add(step);
  return count;
}

RunReport RunSimulation(const RunOptions& options) {
  RunReport report;
  report.driver_name = options.driver_name;
  Simulation(options, report).Run();
  return report;
}

}  // namespace baton::sim

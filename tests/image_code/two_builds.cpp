/*
 * Runs the driver's services through two implementations of one interface and turns what each run
 * leaves behind into comparable text. One implementation forwards to the linked native functions;
 * the other loads baton.efi, enters it once to learn its table addresses, then makes each call
 * through those tables under a trap. A step's status and copied buffers travel in an `Outcome`,
 * `Difference` words the mismatches of two of them, and `Survey` tallies statuses and reports at
 * the end. Byte storage is recycled between outcomes through one shared pool.
 */
#include "two_builds.h"

#include <sys/time.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <optional>

#include "common/bytes.h"
#include "decompress/decompress.h"
#include "entry/entry.h"
#include "host/imagefile/image_file.h"
#include "host/simulator/driver.h"
#include "host/simulator/guarded_call.h"
#include "host/simulator/guid.h"
#include "host/simulator/handoff_list.h"
#include "host/simulator/names.h"
#include "host/simulator/page_memory.h"

namespace image_code {

namespace {

using baton::sim::Address;
using baton::sim::FitsAddress;
using baton::sim::Hex;
using baton::sim::Slot;

// The upper half of a 32-bit argument, which the callee must ignore.
constexpr uint64_t kUndefinedHalf = 0xA5A5A5A500000000;
// The constant's lower half is zero, so the OR leaves the value itself intact: 0x20 becomes
// 0xA5A5A5A500000020. A callee that used the full 64 bits would see a huge size.
uint64_t WithUndefinedHalf(uint32_t value) { return kUndefinedHalf | value; }

constexpr unsigned kCallSeconds = 10;
// The key that ties `Outcome::AddContext` to `Difference`: a part of this name is compared field
// by field instead of as plain bytes.
constexpr const char* kContextPart = "ImageContext";

// The leading `::` in the calls below is needed: inside the class the plain names find the
// members, which hide the library's functions.
class HostLibrary final : public Build {
 public:
  EFI_STATUS GetInfo(int, const void* source, uint32_t source_size, uint32_t* destination_size,
                     uint32_t* scratch_size) override {
    // The variant goes unused, as one native function answers for both. The null first argument
    // stands where the shipped build's call passes its table.
    return ::GetInfo(nullptr, source, source_size, destination_size, scratch_size);
  }
  EFI_STATUS Decompress(int variant, const void* source, uint32_t source_size, void* destination,
                        uint32_t destination_size, void* scratch, uint32_t scratch_size) override {
    // Anything but 4 selects the five-bit decoder; `ShippedImage::Decompressor` chooses the same
    // way, so both builds agree on the variant.
    const auto decompress = variant == 4 ? &DecompressFourBit : &DecompressFiveBit;
    return decompress(nullptr, source, source_size, destination, destination_size, scratch, scratch_size);
  }
  EFI_STATUS InspectImage(ImageContext* context) override { return ::InspectImage(nullptr, context); }
  EFI_STATUS LoadImage(ImageContext* context) override { return ::LoadImage(nullptr, context); }
  EFI_STATUS RelocateImage(ImageContext* context) override { return ::RelocateImage(nullptr, context); }
  // Its port writes are those of the recording double it links.
  EFI_STATUS DriverEntry(uint8_t* list, uint64_t, std::vector<PortWrite>* port_writes) override {
    // The recorder is cleared first so that the writes of an earlier entry are not counted as this
    // one's.
    RecordedPortWrites().clear();
    const EFI_STATUS status = ::DriverEntry(list);
    *port_writes = RecordedPortWrites();
    return status;
  }
  const std::array<uint64_t, baton::sim::kItemCount>& Published() const override { return published_; }

 private:
  // The positions must follow the numbering of `baton::sim::Item`, by which `ShippedImage` fills
  // its own array. The hand-off list comparison names an item by its position, so swapping two
  // entries would make equal lists look different.
  const std::array<uint64_t, baton::sim::kItemCount> published_ = {
      Address(&CacheFlushTable),         Address(&JumpContextTable),     Address(&ImageLoaderTable),
      Address(&DecompressProtocol),      Address(&ExtendedDecompressTable), Address(&MachineRelocateTable),
      reinterpret_cast<uintptr_t>(ReportStatus)};
};

class ShippedImage final : public Build {
 public:
  ShippedImage()
      : file_(ReadBytes(BATON_EFI_PATH)),
        driver_(baton::sim::LoadDriver(file_)),
        list_(baton::sim::ListLayout{}) {
    NewTrap({{"the hand-off list", list_.address(), list_.size()}});
    // The entry has to run before the list is read, since it is what puts the records with the
    // table addresses there. Anything but success stops construction.
    const EFI_STATUS status = Guarded("DriverEntry", driver_.context.entry_point, {list_.address()});
    if (status != EFI_SUCCESS) throw std::runtime_error("DriverEntry answered " + baton::sim::StatusName(status));
    const baton::sim::ListView list = baton::sim::ReadList(list_.address(), list_.bytes());
    for (const baton::sim::ItemInfo& info : baton::sim::Items()) {
      published_[static_cast<size_t>(info.item)] = PublishedValue(list, info);
    }
    loader_ = published_[static_cast<size_t>(baton::sim::Item::kImageLoader)];
    four_bit_ = published_[static_cast<size_t>(baton::sim::Item::kDecompress)];
    five_bit_ = published_[static_cast<size_t>(baton::sim::Item::kExtendedDecompress)];
  }

  EFI_STATUS GetInfo(int variant, const void* source, uint32_t source_size, uint32_t* destination_size,
                     uint32_t* scratch_size) override {
    // The function's address is taken from the published table at the member's offset, and the
    // table is also the first argument, as in a consumer's call.
    const uint64_t table = Decompressor(variant);
    return Guarded(
        "GetInfo", Slot(table, offsetof(DecompressTableLayout, GetInfo)),
        {table, Address(source), WithUndefinedHalf(source_size), Address(destination_size), Address(scratch_size)});
  }
  EFI_STATUS Decompress(int variant, const void* source, uint32_t source_size, void* destination,
                        uint32_t destination_size, void* scratch, uint32_t scratch_size) override {
    const uint64_t table = Decompressor(variant);
    // Under the x64 convention the first four arguments go in registers and the rest on the stack.
    // `source_size` is third, `destination_size` fifth and `scratch_size` seventh, so the filled
    // upper half is tried in both places.
    return Guarded(variant == 4 ? "Decompress (4-bit)" : "Decompress (5-bit)",
                   Slot(table, offsetof(DecompressTableLayout, Decompress)),
                   {table, Address(source), WithUndefinedHalf(source_size), Address(destination),
                    WithUndefinedHalf(destination_size), Address(scratch), WithUndefinedHalf(scratch_size)});
  }
  EFI_STATUS InspectImage(ImageContext* context) override {
    return Guarded("InspectImage", Slot(loader_, offsetof(ImageLoaderTableLayout, InspectImage)),
                   {loader_, Address(context)});
  }
  EFI_STATUS LoadImage(ImageContext* context) override {
    return Guarded("LoadImage", Slot(loader_, offsetof(ImageLoaderTableLayout, LoadImage)),
                   {loader_, Address(context)});
  }
  EFI_STATUS RelocateImage(ImageContext* context) override {
    return Guarded("RelocateImage", Slot(loader_, offsetof(ImageLoaderTableLayout, RelocateImage)),
                   {loader_, Address(context)});
  }
  // Under a trap of its own, whose record holds this entry's port writes
  // alone (more than it keeps fail the call); the trap of the other calls,
  // which names no list, comes back after.
  EFI_STATUS DriverEntry(uint8_t* list, uint64_t size, std::vector<PortWrite>* port_writes) override {
    // The second region gives a fault just past the list a name of its own. It is true only if the
    // caller's buffer ends right before a guard page, as the entry comparison's does.
    NewTrap({{"the hand-off list", Address(list), size},
             {"the guard page behind the hand-off list", Address(list) + size, baton::sim::PageSize()}});
    const EFI_STATUS status = Guarded("DriverEntry", driver_.context.entry_point, {Address(list)});
    // The count can exceed what the record holds, so it is checked before the writes are copied; a
    // cut-off record would otherwise be compared as if it were complete.
    if (trap_->port_write_count() > baton::sim::ImageTrap::kPortWriteCapacity) {
      throw ImageFault("DriverEntry made " + std::to_string(trap_->port_write_count()) + " port writes");
    }
    // The writes are copied out before the next `NewTrap`, which destroys the trap that holds
    // them.
    port_writes->clear();
    for (const baton::sim::PortWrite& write : trap_->port_writes()) port_writes->push_back({write.port, write.value});
    NewTrap({});
    return status;
  }
  const std::array<uint64_t, baton::sim::kItemCount>& Published() const override { return published_; }

 private:
  // The record's value, once it is seen to name a table (or, for the status
  // reporter, a byte) inside the image.
  uint64_t PublishedValue(const baton::sim::ListView& list, const baton::sim::ItemInfo& info) const {
    const baton::sim::ListRecord* record = list.FindGuid(baton::sim::ItemGuid(info.item));
    if (record == nullptr || !record->value) {
      throw std::runtime_error("the hand-off list holds no " + std::string(info.guid_name) + " record with a value");
    }
    const uint64_t value = *record->value;
    if (!FitsAddress({driver_.base(), driver_.size()}, value, std::max<uint64_t>(info.table_size, 1))) {
      throw std::runtime_error(std::string(info.guid_name) + "'s value " + Hex(value) + " names nothing in baton.efi");
    }
    return value;
  }

  // One trap exists at a time: the old one goes before the new one comes.
  void NewTrap(const std::vector<baton::sim::Region>& data) {
    // `calls_` was built on the old trap, so it goes first. The new one is built last, once the
    // trap knows its code and data regions.
    calls_.reset();
    trap_.reset();
    trap_.emplace(kCallSeconds);
    trap_->AddCode({"baton.efi", driver_.base(), driver_.size()});
    for (const baton::sim::Region& region : data) trap_->AddData(region);
    calls_.emplace(*trap_);
  }

  uint64_t Decompressor(int variant) const { return variant == 4 ? four_bit_ : five_bit_; }

  // The trap's time limit takes the process's interval timer; whatever ran
  // on it before (a fuzzing engine's own time limit) gets it back after.
  EFI_STATUS Guarded(const std::string& what, uint64_t function, std::initializer_list<uint64_t> arguments) {
    // A fault may have stopped the image halfway through an update of its own data, so later
    // results would say nothing about the decoder or loader.
    if (faulted_) throw ImageFault("baton.efi faulted before; its state is undefined");
    EFI_STATUS status = 0;
    // `getitimer` gives the time left, not the full interval, so an outer limit resumes where it
    // stood and the guarded call's duration is not charged to it. With no timer running the saved
    // value is zero, and setting it leaves the timer off.
    itimerval timer{};
    getitimer(ITIMER_REAL, &timer);
    const std::optional<baton::sim::Fault> fault =
        calls_->Run(what, [&] { status = calls_->Call(function, arguments); });
    // This comes before the fault check because the throw would otherwise leave the outer timer
    // lost.
    setitimer(ITIMER_REAL, &timer, nullptr);
    if (fault) {
      faulted_ = true;
      throw ImageFault(fault->Message());
    }
    return status;
  }

  // The declaration order matters: `driver_` is loaded from `file_`, so `file_` must be
  // initialized first, and destruction in reverse order drops `calls_` before the `trap_` it was
  // built on.
  std::vector<uint8_t> file_;
  baton::sim::LoadedDriver driver_;
  baton::sim::HandoffList list_;
  std::optional<baton::sim::ImageTrap> trap_;
  std::optional<baton::sim::GuardedCalls> calls_;
  std::array<uint64_t, baton::sim::kItemCount> published_ = {};
  uint64_t loader_ = 0;
  uint64_t four_bit_ = 0;
  uint64_t five_bit_ = 0;
  // Set by the first fault and not cleared again; from then on `Guarded` refuses every call.
  bool faulted_ = false;
};

struct Field {
  size_t offset;
  size_t size;
  const char* name;
};

// Offset, size and printed name all come from the one member name, so they cannot drift apart.
#define CONTEXT_FIELD(field) Field{offsetof(ImageContext, field), sizeof(ImageContext::field), #field}
// A new member of `ImageContext` needs an entry here. Without one, a difference in it still fails
// the comparison, but the message names no field.
constexpr Field kContextFields[] = {
    CONTEXT_FIELD(base_address),     CONTEXT_FIELD(image_size),       CONTEXT_FIELD(relocate_to),
    CONTEXT_FIELD(entry_point),      CONTEXT_FIELD(read_image),       CONTEXT_FIELD(read_handle),
    CONTEXT_FIELD(fixup_log),        CONTEXT_FIELD(section_alignment), CONTEXT_FIELD(pe_header_offset),
    CONTEXT_FIELD(debug_dir_rva),    CONTEXT_FIELD(unused_68),        CONTEXT_FIELD(codeview_record),
    CONTEXT_FIELD(pdb_name),         CONTEXT_FIELD(header_size),      CONTEXT_FIELD(code_memory_type),
    CONTEXT_FIELD(data_memory_type), CONTEXT_FIELD(error_code),       CONTEXT_FIELD(unused_108),
    CONTEXT_FIELD(fixup_log_size),   CONTEXT_FIELD(machine),          CONTEXT_FIELD(subsystem),
    CONTEXT_FIELD(relocs_stripped),  CONTEXT_FIELD(is_te),            CONTEXT_FIELD(unused_126)};
#undef CONTEXT_FIELD

// Goes from the last byte down, so {0x34, 0x12} gives 0x12 and then 0x1234. Eight bytes is the
// most that fits; with more, the highest would be shifted out.
uint64_t LittleEndian(const uint8_t* bytes, size_t size) {
  uint64_t value = 0;
  for (size_t k = size; k-- > 0;) value = value << 8 | bytes[k];
  return value;
}

// The differing fields of two records, each with both values.
std::string ContextDifference(const std::vector<uint8_t>& shipped, const std::vector<uint8_t>& host) {
  // Both vectors must hold a whole `ImageContext`, since the offsets are applied unchecked;
  // `Difference` tests the sizes before it comes here.
  std::string text;
  for (const Field& field : kContextFields) {
    const uint8_t* a = shipped.data() + field.offset;
    const uint8_t* b = host.data() + field.offset;
    if (std::equal(a, a + field.size, b)) continue;
    text += std::string("\n    ") + field.name + ": baton.efi " + Hex(LittleEndian(a, field.size)) + ", host build " +
            Hex(LittleEndian(b, field.size));
  }
  return text;
}

std::string BytesDifference(const std::vector<uint8_t>& shipped, const std::vector<uint8_t>& host) {
  // Unequal lengths end the comparison here, because the steps below walk `host` by the length of
  // `shipped`.
  if (shipped.size() != host.size()) {
    return "\n    " + std::to_string(shipped.size()) + " bytes from baton.efi, " + std::to_string(host.size()) +
           " from the host build";
  }
  // The contents must differ somewhere, which `Difference` has checked: for equal vectors both
  // iterators would be at the end and could not be read. For {1, 2, 3, 4} against {1, 9, 3, 8} the
  // text gives 2 of 4 bytes, first at offset 1, with 2 and 9.
  const auto first = std::mismatch(shipped.begin(), shipped.end(), host.begin());
  size_t count = 0;
  for (size_t k = 0; k < shipped.size(); ++k) count += shipped[k] != host[k];
  const auto at = static_cast<size_t>(first.first - shipped.begin());
  return "\n    " + std::to_string(count) + " of " + std::to_string(shipped.size()) + " bytes differ, first at " +
         Hex(at) + ": baton.efi " + baton::sim::HexByte(*first.first) + ", host build " +
         baton::sim::HexByte(*first.second);
}

// The storage of parts whose outcomes have gone; storage larger than the
// memories a fuzz target loads is not kept.
constexpr size_t kLargestKeptPart = size_t{2} << 20;
// With the size limit above, the pool holds at most 16 times 2 MiB, or 32 MiB.
constexpr size_t kKeptParts = 16;

// Shared by all outcomes and used without a lock, so outcomes must be filled and destroyed on one
// thread at a time. The vectors here still hold old bytes; only their capacity matters.
std::vector<std::vector<uint8_t>>& SparePartStorage() {
  static std::vector<std::vector<uint8_t>> spare;
  return spare;
}

}  // namespace

// A moved-from outcome has no parts left, so its storage is not given back twice. Parts over
// either limit are simply freed.
Outcome::~Outcome() {
  std::vector<std::vector<uint8_t>>& spare = SparePartStorage();
  for (auto& part : parts) {
    if (spare.size() < kKeptParts && part.second.capacity() <= kLargestKeptPart) {
      spare.push_back(std::move(part.second));
    }
  }
}

void Outcome::Add(std::string name, const void* bytes, uint64_t size) {
  const auto* first = static_cast<const uint8_t*>(bytes);
  std::vector<std::vector<uint8_t>>& spare = SparePartStorage();
  // The smallest spare storage that holds the bytes, else the largest.
  const auto better = [size](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    // A storage that fits beats one that does not. With spare capacities of 50, 400 and 150, a
    // part of 100 bytes takes the 150, and a part of 1000 takes the 400, which `assign` then has
    // to grow.
    const bool a_fits = a.capacity() >= size;
    if (a_fits != (b.capacity() >= size)) return a_fits;
    return a_fits ? a.capacity() < b.capacity() : a.capacity() > b.capacity();
  };
  const auto chosen = std::min_element(spare.begin(), spare.end(), better);
  std::vector<uint8_t> storage;
  // An empty pool yields `end()`, and the part starts from a fresh vector.
  if (chosen != spare.end()) {
    storage = std::move(*chosen);
    spare.erase(chosen);
  }
  // `assign` sets the length as well as the bytes, so nothing of the storage's earlier part
  // remains visible.
  storage.assign(first, first + size);
  parts.emplace_back(std::move(name), std::move(storage));
}

void Outcome::AddContext(const ImageContext& context) { Add(kContextPart, &context, sizeof context); }

Build& HostBuild() {
  static HostLibrary build;
  return build;
}

Build& ShippedBuild() {
  // Built on the first call. If the constructor throws, the static stays uninitialized and the
  // next call tries the load and entry again.
  static ShippedImage build;
  return build;
}

std::string Difference(const std::string& what, const Outcome& shipped, const Outcome& host) {
  std::string text;
  if (shipped.status != host.status) {
    text += "\n  status: baton.efi " + baton::sim::StatusName(shipped.status) + ", host build " +
            baton::sim::StatusName(host.status);
  }
  // Parts are paired by position and only the shipped side's name is printed, so a step must add
  // its parts in the same order for both builds. Surplus parts are caught by the count check
  // below.
  for (size_t k = 0; k < shipped.parts.size() && k < host.parts.size(); ++k) {
    const auto& [name, bytes] = shipped.parts[k];
    const std::vector<uint8_t>& other = host.parts[k].second;
    if (bytes == other) continue;
    text += "\n  " + name + ":";
    text += name == kContextPart && bytes.size() == sizeof(ImageContext) && other.size() == bytes.size()
                ? ContextDifference(bytes, other)
                : BytesDifference(bytes, other);
  }
  if (shipped.parts.size() != host.parts.size()) text += "\n  not the same parts were seen";
  // `what` is put in front only when something differed, because `Survey::Compare` takes an empty
  // string to mean equal.
  return text.empty() ? text : what + text;
}

namespace {

// The value of `key`, added as a zero when it is new.
template <typename Key, typename Value>
Value& Entry(std::vector<std::pair<Key, Value>>& entries, const Key& key) {
  // A linear search over a vector keeps the keys in the order first seen. The returned reference
  // holds only until the next insertion.
  for (auto& [k, value] : entries) {
    if (k == key) return value;
  }
  return entries.emplace_back(key, Value{}).second;
}

}  // namespace

void Survey::Count(const std::string& service, EFI_STATUS status) {
  auto tally = std::find_if(tallies_.begin(), tallies_.end(), [&](const Tally& t) { return t.service == service; });
  // Inserting may move the elements, so the iterator is replaced by the one `insert` returns.
  if (tally == tallies_.end()) tally = tallies_.insert(tally, Tally{service, {}});
  // A status seen for the first time starts at zero and becomes 1 here.
  ++Entry(tally->statuses, status);
}

void Survey::Report(size_t inputs, const std::string& kind) const {
  std::printf("compared on %zu %s:\n", inputs, kind.c_str());
  for (const Tally& tally : tallies_) {
    size_t total = 0;
    std::string statuses;
    for (const auto& [status, count] : tally.statuses) {
      total += count;
      statuses += (statuses.empty() ? "" : ", ") + baton::sim::StatusName(status) + " " + std::to_string(count);
    }
    std::printf("  %-26s %5zu calls each (%s)\n", tally.service.c_str(), total, statuses.c_str());
  }
  // `ADD_FAILURE` does not stop the test, so one run shows every difference collected.
  for (const std::string& difference : differences_) ADD_FAILURE() << difference;
}

std::vector<std::string> FilesIn(const std::string& directory) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
    if (entry.is_regular_file()) files.push_back(entry.path().string());
  }
  // Directory iteration has no specified order; sorting keeps the reports alike from run to run.
  // An empty directory gives an empty list, which `CompareAll` rejects, and a missing one throws.
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::vector<uint8_t> bytes;
  // Throwing keeps an unreadable file from passing as an empty input that both builds might well
  // treat alike.
  if (!baton::ReadFileBytes(path, &bytes)) throw std::runtime_error("cannot read " + path);
  return bytes;
}

}  // namespace image_code

#include "two_builds.h"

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

namespace image_code {

namespace {

using baton::sim::Hex;

template <typename T>
uint64_t Address(T* pointer) {
  return reinterpret_cast<uintptr_t>(pointer);
}

// The upper half of a 32-bit argument, which the callee must ignore.
constexpr uint64_t kUndefinedHalf = 0xA5A5A5A500000000;
uint64_t WithUndefinedHalf(uint32_t value) { return kUndefinedHalf | value; }

constexpr unsigned kCallSeconds = 10;
constexpr const char* kContextPart = "ImageContext";

class HostLibrary final : public Build {
 public:
  EFI_STATUS GetInfo(int, const void* source, uint32_t source_size, uint32_t* destination_size,
                     uint32_t* scratch_size) override {
    return ::GetInfo(nullptr, source, source_size, destination_size, scratch_size);
  }
  EFI_STATUS Decompress(int variant, const void* source, uint32_t source_size, void* destination,
                        uint32_t destination_size, void* scratch, uint32_t scratch_size) override {
    const auto decompress = variant == 4 ? &DecompressFourBit : &DecompressFiveBit;
    return decompress(nullptr, source, source_size, destination, destination_size, scratch, scratch_size);
  }
  EFI_STATUS InspectImage(ImageContext* context) override { return ::InspectImage(nullptr, context); }
  EFI_STATUS LoadImage(ImageContext* context) override { return ::LoadImage(nullptr, context); }
  EFI_STATUS RelocateImage(ImageContext* context) override { return ::RelocateImage(nullptr, context); }
};

class ShippedImage final : public Build {
 public:
  ShippedImage()
      : file_(ReadBytes(BATON_EFI_PATH)),
        driver_(baton::sim::LoadDriver(file_)),
        list_(baton::sim::ListLayout{}),
        trap_(kCallSeconds),
        calls_(trap_) {
    trap_.AddCode({"baton.efi", driver_.base(), driver_.size()});
    trap_.AddData({"the hand-off list", list_.address(), list_.size()});
    const EFI_STATUS status = Guarded("DriverEntry", driver_.context.entry_point, {list_.address()});
    if (status != EFI_SUCCESS) throw std::runtime_error("DriverEntry answered " + baton::sim::StatusName(status));
    const baton::sim::ListView list = baton::sim::ReadList(list_.address(), list_.bytes());
    loader_ = Published(list, baton::sim::Item::kImageLoader);
    four_bit_ = Published(list, baton::sim::Item::kDecompress);
    five_bit_ = Published(list, baton::sim::Item::kExtendedDecompress);
  }

  EFI_STATUS GetInfo(int variant, const void* source, uint32_t source_size, uint32_t* destination_size,
                     uint32_t* scratch_size) override {
    const uint64_t table = Decompressor(variant);
    return Guarded(
        "GetInfo", Slot(table, offsetof(DecompressTableLayout, GetInfo)),
        {table, Address(source), WithUndefinedHalf(source_size), Address(destination_size), Address(scratch_size)});
  }
  EFI_STATUS Decompress(int variant, const void* source, uint32_t source_size, void* destination,
                        uint32_t destination_size, void* scratch, uint32_t scratch_size) override {
    const uint64_t table = Decompressor(variant);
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

 private:
  // The record's value, once it is seen to name a table inside the image.
  uint64_t Published(const baton::sim::ListView& list, baton::sim::Item item) const {
    const baton::sim::ItemInfo& info = baton::sim::Items()[static_cast<size_t>(item)];
    const baton::sim::ListRecord* record = list.FindGuid(baton::sim::ItemGuid(item));
    if (record == nullptr || !record->value) {
      throw std::runtime_error("the hand-off list holds no " + std::string(info.guid_name) + " record with a value");
    }
    const uint64_t value = *record->value;
    if (!ByteRange{driver_.base(), driver_.size()}.FitsAddress(value, info.table_size)) {
      throw std::runtime_error(std::string(info.guid_name) + "'s value " + Hex(value) + " names no table in baton.efi");
    }
    return value;
  }

  uint64_t Decompressor(int variant) const { return variant == 4 ? four_bit_ : five_bit_; }
  static uint64_t Slot(uint64_t table, uint64_t offset) {
    return ReadLe64(reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(table + offset)));
  }

  EFI_STATUS Guarded(const std::string& what, uint64_t function, std::initializer_list<uint64_t> arguments) {
    if (faulted_) throw ImageFault("baton.efi faulted before; its state is undefined");
    EFI_STATUS status = 0;
    const std::optional<baton::sim::Fault> fault = calls_.Run(what, [&] { status = calls_.Call(function, arguments); });
    if (fault) {
      faulted_ = true;
      throw ImageFault(fault->Message());
    }
    return status;
  }

  std::vector<uint8_t> file_;
  baton::sim::LoadedDriver driver_;
  baton::sim::HandoffList list_;
  baton::sim::ImageTrap trap_;
  baton::sim::GuardedCalls calls_;
  uint64_t loader_ = 0;
  uint64_t four_bit_ = 0;
  uint64_t five_bit_ = 0;
  bool faulted_ = false;
};

struct Field {
  size_t offset;
  size_t size;
  const char* name;
};

#define CONTEXT_FIELD(field) Field{offsetof(ImageContext, field), sizeof(ImageContext::field), #field}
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

uint64_t LittleEndian(const uint8_t* bytes, size_t size) {
  uint64_t value = 0;
  for (size_t k = size; k-- > 0;) value = value << 8 | bytes[k];
  return value;
}

// The differing fields of two records, each with both values.
std::string ContextDifference(const std::vector<uint8_t>& shipped, const std::vector<uint8_t>& host) {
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
  if (shipped.size() != host.size()) {
    return "\n    " + std::to_string(shipped.size()) + " bytes from baton.efi, " + std::to_string(host.size()) +
           " from the host build";
  }
  const auto first = std::mismatch(shipped.begin(), shipped.end(), host.begin());
  size_t count = 0;
  for (size_t k = 0; k < shipped.size(); ++k) count += shipped[k] != host[k];
  const auto at = static_cast<size_t>(first.first - shipped.begin());
  return "\n    " + std::to_string(count) + " of " + std::to_string(shipped.size()) + " bytes differ, first at " +
         Hex(at) + ": baton.efi " + baton::sim::HexByte(*first.first) + ", host build " +
         baton::sim::HexByte(*first.second);
}

}  // namespace

void Outcome::Add(std::string name, const void* bytes, uint64_t size) {
  const auto* first = static_cast<const uint8_t*>(bytes);
  parts.emplace_back(std::move(name), std::vector<uint8_t>(first, first + size));
}

void Outcome::AddContext(const ImageContext& context) { Add(kContextPart, &context, sizeof context); }

Build& HostBuild() {
  static HostLibrary build;
  return build;
}

Build& ShippedBuild() {
  static ShippedImage build;
  return build;
}

std::string Difference(const std::string& what, const Outcome& shipped, const Outcome& host) {
  std::string text;
  if (shipped.status != host.status) {
    text += "\n  status: baton.efi " + baton::sim::StatusName(shipped.status) + ", host build " +
            baton::sim::StatusName(host.status);
  }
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
  return text.empty() ? text : what + text;
}

namespace {

// The value of `key`, added as a zero when it is new.
template <typename Key, typename Value>
Value& Entry(std::vector<std::pair<Key, Value>>& entries, const Key& key) {
  for (auto& [k, value] : entries) {
    if (k == key) return value;
  }
  return entries.emplace_back(key, Value{}).second;
}

}  // namespace

void Survey::Count(const std::string& service, EFI_STATUS status) {
  auto tally = std::find_if(tallies_.begin(), tallies_.end(), [&](const Tally& t) { return t.service == service; });
  if (tally == tallies_.end()) tally = tallies_.insert(tally, Tally{service, {}});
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
  for (const std::string& difference : differences_) ADD_FAILURE() << difference;
}

std::vector<std::string> FilesIn(const std::string& directory) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    if (entry.is_regular_file()) files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (!baton::ReadFileBytes(path, &bytes)) throw std::runtime_error("cannot read " + path);
  return bytes;
}

}  // namespace image_code

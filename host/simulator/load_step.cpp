#include <cstring>
#include <string>

#include "host/imagefile/image_file.h"
#include "host/simulator/consumer_layout.h"
#include "host/simulator/host_loader.h"
#include "host/simulator/names.h"
#include "host/simulator/steps.h"
#include "image/pe_format.h"

namespace baton::sim {

namespace {

// The largest image, and fixup log, the simulator provides memory for.
constexpr uint64_t kLargestImage = uint64_t{1} << 30;

// The loaded image's debug file name, as far as it lies in the image.
std::string PdbName(const RunContext& run) {
  const PageMemory& memory = *run.image.memory;
  const char* text = run.image.record.pdb_name;
  const auto name = reinterpret_cast<uint64_t>(text);
  if (name < memory.address() || name - memory.address() >= memory.size()) return "(outside the image)";
  return std::string(text, strnlen(text, memory.size() - (name - memory.address())));
}

// The loaded PE headers, or nothing for TE or headers past the image.
const uint8_t* LoadedPeHeaders(const RunContext& run) {
  const ImageContext& record = run.image.record;
  const ByteRange range{0, run.image.memory->size()};
  if (record.is_te != 0 || !range.Fits(record.pe_header_offset, kHeaderWindowSize)) return nullptr;
  return run.image.memory->data() + record.pe_header_offset;
}

// A PE32 header has room for the low 32 bits of an image base only.
bool NarrowImageBase(const RunContext& run) {
  const uint8_t* pe = LoadedPeHeaders(run);
  return pe != nullptr && !LayoutOf(pe).wide_image_base;
}

// Whether the image base that the loaded headers hold now is `base`, as
// far as their field holds it.
bool HeadersNameBase(const RunContext& run, uint64_t base) {
  const PageMemory& memory = *run.image.memory;
  if (run.image.record.is_te != 0) {
    return ByteRange{0, memory.size()}.Fits(0, kTeHeaderSize) &&
           reinterpret_cast<const EFI_TE_IMAGE_HEADER*>(memory.data())->ImageBase.get() == base;
  }
  const uint8_t* pe = LoadedPeHeaders(run);
  if (pe == nullptr) return false;
  return LayoutOf(pe).ImageBase(pe) == (NarrowImageBase(run) ? static_cast<uint32_t>(base) : base);
}

// InspectImage on a fresh record; whether the driver described the image
// as the host build does, which the memory for it is then given by.
bool Inspect(RunContext& run, uint64_t loader, Step& inspect) {
  ImageContext& record = run.image.record;
  record = run.RecordForDriver();
  EFI_STATUS status = 0;
  if (!run.GuardedStep(inspect, "InspectImage", [&] {
        status = run.Call(Slot(loader, kSlot0), {loader, Address(&record)});
      })) {
    return false;
  }
  inspect.status = status;
  inspect.Fact("read callback",
               "the simulator's, over the " + std::to_string(run.image.file.size()) + " decompressed bytes");
  ImageContext host = baton::ContextForFile(run.image.file);
  const EFI_STATUS host_status = InspectImage(nullptr, &host);
  if (EfiError(host_status)) return Refusal(run, inspect, "InspectImage", status, host_status, host.error_code);
  const bool inspected = SucceededAsOnHost(run, inspect, "InspectImage", status, host_status, host.error_code);
  inspect.Fact("image", std::string(record.is_te ? "TE" : "PE") + ", " + MachineName(record.machine) + ", " +
                            SubsystemName(record.subsystem));
  inspect.Fact("needs", std::to_string(record.image_size) + " bytes at a multiple of " + Hex(record.section_alignment) +
                            ", " + MemoryTypeName(record.code_memory_type) + " / " +
                            MemoryTypeName(record.data_memory_type));
  inspect.Fact("linked at",
               Hex(record.base_address) + (record.relocs_stripped ? ", relocations stripped" : ", relocatable"));
  const bool described = inspect.Expect(SameRecordAs(run, host),
                                        "the host build of the loader describes the image the same way, field for "
                                        "field");
  run.Record(inspect);
  // The memory for the image is given by this description, and the host
  // build loads into it by its own: the two must be one.
  return inspected && described;
}

// Where the host build puts the entry point: in the image's code as a
// rule, 0 for one outside the image.  The driver's must be the same.
void CheckEntryPoint(RunContext& run, Step& load, uint64_t host_entry) {
  const ImageContext& record = run.image.record;
  const uint64_t base = run.image.memory->address();
  run.image.entry_point = host_entry;
  const bool same_entry = record.entry_point == host_entry;
  const std::string entry_rva = "RVA " + Hex(record.entry_point - base);
  if (host_entry == 0) {
    load.Expect(same_entry,
                "the entry point lies outside the image, and is 0 as the host build of the loader gives it");
  } else if (host_entry >= base && InCode(run.image.sections, host_entry - base)) {
    load.Expect(same_entry,
                "the entry point, " + entry_rva + ", is code of the image" +
                    (same_entry ? "" : " (the host build of the loader gives RVA " + Hex(host_entry - base) + ")"));
  } else {
    load.Expect(same_entry, "the entry point, " + entry_rva +
                                ", is where the host build of the loader puts it, in no code section");
  }
}

// LoadImage into memory of the size and alignment the record asks for.
bool Load(RunContext& run, uint64_t loader) {
  ImageContext& record = run.image.record;
  Step load{"LoadImage through ImageLoaderTable at a second address"};
  if (record.image_size == 0 || record.image_size > kLargestImage) {
    load.skipped = "the image's size is not one to provide memory for";
    run.report.image_not_loaded =
        "it needs " + std::to_string(record.image_size) + " bytes, not a size the simulator provides memory for";
    run.Record(load);
    return false;
  }
  // Memory at the alignment the image asks for (inspection takes only a
  // power of two) up to the 2 MiB the host can give; above that
  // page-aligned, and LoadImage judges.
  const uint64_t alignment = record.section_alignment;
  PageMemory& memory =
      run.image.memory.emplace(record.image_size, IsGivableAlignment(alignment) ? alignment : PageSize());
  run.trap.AddData({"the memory of the loaded image", memory.address(), RoundUp(record.image_size, PageSize())});
  run.trap.AddData({"the guard page behind the loaded image", memory.guard_address(), PageSize()});
  run.image.linked_base = record.base_address;
  record.base_address = memory.address();
  EFI_STATUS status = 0;
  if (!run.GuardedStep(load, "LoadImage", [&] {
        status = run.Call(Slot(loader, kSlot1), {loader, Address(&record)});
      })) {
    return false;
  }
  load.status = status;
  load.Fact("at", Hex(memory.address()) + " (" + std::to_string(memory.size()) + " bytes, guard page behind)");
  // The driver is held to the host build's answer.  An image that runs
  // only at its linked base, or that no loader may load (a runtime driver
  // without relocations), is refused; one whose entry point or debug
  // directory lies outside it is loaded with IMAGE_ERR_ADDRESS noted.
  ImageContext host_load{};
  const EFI_STATUS host_load_status = HostLoad(run, host_load);
  if (EfiError(status) && EfiError(host_load_status)) {
    return Refusal(run, load, "LoadImage", status, host_load_status, host_load.error_code);
  }
  if (!SucceededAsOnHost(run, load, "LoadImage", status, host_load_status, host_load.error_code)) {
    run.Record(load);
    return false;
  }
  run.image.sections = LoadedSections({memory.data(), memory.size()}, record);
  CheckEntryPoint(run, load, host_load.entry_point);
  // The rest of what LoadImage leaves in the record (the fixup log's size,
  // by which the log is given, the CodeView record and name, the header
  // count) is the host build's too.
  load.Expect(SameRecordAs(run, host_load),
              "the host build of the loader leaves the record the same way, field for field");
  load.Fact("fixup log", std::to_string(record.fixup_log_size) + " bytes needed");
  if (record.pdb_name != nullptr) load.Fact("debug symbols", PdbName(run));
  run.Record(load);
  return true;
}

// RelocateImage for the load address, with a fixup log where the image
// asks for one the simulator can give.
bool Relocate(RunContext& run, uint64_t loader) {
  ImageContext& record = run.image.record;
  const uint64_t base = run.image.memory->address();
  Step relocate{"RelocateImage through ImageLoaderTable for the load address, with a fixup log"};
  const TailBuffer* log = nullptr;
  if (record.fixup_log_size > 0 && record.fixup_log_size <= kLargestImage) {
    log = &run.Buffer(record.fixup_log_size, "the fixup log");
    record.fixup_log = log->data();
  } else if (record.fixup_log_size > kLargestImage) {
    relocate.Fact("fixup log", "none: the " + std::to_string(record.fixup_log_size) +
                                   " bytes the image asks for are more than the simulator provides");
  }
  record.relocate_to = 0;
  ImageContext unchanged = record;
  EFI_STATUS status = 0;
  if (!run.GuardedStep(relocate, "RelocateImage", [&] {
        status = run.Call(Slot(loader, kSlot2), {loader, Address(&record)});
      })) {
    return false;
  }
  relocate.status = status;
  // An image whose relocations no loader may apply (a block that ends
  // outside it) is refused here; one with an empty relocation directory is
  // relocated with IMAGE_ERR_ADDRESS noted.  The host build's answer says
  // which.
  const HostRelocation on_host = HostRelocate(run, log != nullptr ? log->data() : nullptr);
  if (on_host.loaded && EfiError(on_host.status)) {
    return Refusal(run, relocate, "RelocateImage", status, on_host.status, on_host.error_code);
  }
  const bool relocated = SucceededAsOnHost(run, relocate, "RelocateImage", status, on_host.status, on_host.error_code);
  // error_code is the one field of the record RelocateImage writes.
  unchanged.error_code = record.error_code;
  relocate.Expect(std::memcmp(&unchanged, &record, sizeof unchanged) == 0,
                  "the image's record is unchanged but for error_code");
  const uint64_t linked = run.image.linked_base;
  relocate.Fact("adjustment", Hex(base - linked) + " (from " + Hex(linked) + " to " + Hex(base) + ")");
  relocate.Expect(HeadersNameBase(run, base),
                  "the loaded headers name the load address as their image base" +
                      std::string(NarrowImageBase(run) ? " (its low 32 bits, in a PE32 header)" : ""));
  relocate.Expect(on_host.same,
                  "the host build of the loader, loading the same file for the same address, gives the "
                  "same " +
                      std::to_string(run.image.memory->size()) + " bytes" +
                      (log == nullptr ? std::string()
                                      : " and the same " + std::to_string(record.fixup_log_size) + "-byte fixup log"));
  run.Record(relocate);
  return relocated;
}

}  // namespace

bool InspectLoadRelocate(RunContext& run) {
  Step inspect{"InspectImage through ImageLoaderTable"};
  if (!run.Published(Item::kImageLoader, inspect)) return false;
  const uint64_t loader = run.Table(Item::kImageLoader);
  return Inspect(run, loader, inspect) && Load(run, loader) && Relocate(run, loader);
}

void RunLoadedEntry(RunContext& run) {
  PageMemory& memory = *run.image.memory;
  Step step{"the loaded test application's entry point, at its load address"};
  ProtectSections(memory, memory.size(), run.image.sections);
  run.trap.AddCode({"the test application", memory.address(), memory.size()});
  EFI_STATUS status = 0;
  // The entry point the host build found: the driver's was checked
  // against it, and a wrong one is no address to jump to.
  const uint64_t entry = run.image.entry_point;
  const uint64_t base = memory.address();
  if (run.Guarded("the test application's entry point", [&] { status = run.Call(entry, {base, 0}); })) {
    step.status = status;
    step.Expect(status == EFI_SUCCESS,
                "it ran and found every absolute address it holds pointing at its own code and data");
  }
  run.Record(step);
}

}  // namespace baton::sim

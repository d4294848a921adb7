// The harness as a DXE core: it finds the seven records, loads images
// through the published loader and walks the typical use through the
// published tables only.
#include "common/bytes.h"
#include "entry/entry.h"
#include "host/jump_probe/jump_probe.h"
#include "tests/metal/bootstrap.h"
#include "tests/metal/driver_copy.h"
#include "tests/metal/machine.h"
#include "tests/metal/report.h"

extern "C" {
// data.S: the built-in test application and its streams in both variants.
extern const uint8_t metal_payload[], metal_payload_end[];
extern const uint8_t metal_stream4[], metal_stream4_end[];
extern const uint8_t metal_stream5[], metal_stream5_end[];
}

namespace metal {

// The GUIDs as a consumer spells them, apart from the driver's own copy.
const Item kItems[kItemCount] = {
    {"CacheFlushTableGuid",
     {{0xFC, 0x7C, 0x11, 0xD8, 0xA6, 0x94, 0xD4, 0x11, 0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}},
     "CacheFlushTable", 1},
    {"JumpContextTableGuid",
     {{0x02, 0x7D, 0x11, 0xD8, 0xA6, 0x94, 0xD4, 0x11, 0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}},
     "JumpContextTable", 2},
    {"ImageLoaderTableGuid",
     {{0xFF, 0x7C, 0x11, 0xD8, 0xA6, 0x94, 0xD4, 0x11, 0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}},
     "ImageLoaderTable", 4},
    {"EFI_DECOMPRESS_PROTOCOL_GUID",
     {{0xFE, 0x7C, 0x11, 0xD8, 0xA6, 0x94, 0xD4, 0x11, 0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}},
     "EFI_DECOMPRESS_PROTOCOL", 2},
    {"ExtendedDecompressTableGuid",
     {{0x9C, 0xF2, 0x4C, 0xE8, 0x1F, 0x19, 0xAE, 0x4E, 0x96, 0xE1, 0xF4, 0x6A, 0xEC, 0xEA, 0xEA, 0x0B}},
     "ExtendedDecompressTable", 2},
    {"MachineRelocateTableGuid",
     {{0x8E, 0x19, 0x44, 0x9A, 0xA2, 0xA4, 0xE6, 0x44, 0x8A, 0x1F, 0x39, 0xBE, 0xFD, 0xAC, 0x89, 0x6F}},
     "MachineRelocateTable", 2},
    {"ReportStatusGuid",
     {{0x28, 0xB8, 0xB2, 0xD2, 0x26, 0x08, 0xA7, 0x48, 0xB3, 0xDF, 0x98, 0x3C, 0x00, 0x60, 0x24, 0xF0}},
     "ReportStatus", 0},
};

namespace {

constexpr uint64_t kGuidRecordSize = sizeof(GuidRecord);
constexpr uint64_t kFreeBytes = 4096;
constexpr uint64_t kContextSize = 96;
// GetInfo must report exactly this size, and Decompress is then handed a buffer of just this many
// bytes that ends at a guard page.
constexpr uint32_t kScratchSize = 13376;
constexpr uint16_t kMachineX64 = 0x8664;
constexpr EFI_STATUS kEndOfFile = 0x800000000000001FULL;  // the read callback's own refusal

template <typename T>
uint64_t Address(const T* pointer) {
  return reinterpret_cast<uint64_t>(pointer);
}

const char* StatusName(EFI_STATUS status) {
  switch (status) {
    case EFI_SUCCESS: return "EFI_SUCCESS";
    case EFI_LOAD_ERROR: return "EFI_LOAD_ERROR";
    case EFI_INVALID_PARAMETER: return "EFI_INVALID_PARAMETER";
    case EFI_UNSUPPORTED: return "EFI_UNSUPPORTED";
    case EFI_BUFFER_TOO_SMALL: return "EFI_BUFFER_TOO_SMALL";
    case EFI_OUT_OF_RESOURCES: return "EFI_OUT_OF_RESOURCES";
    default: return "another status";
  }
}

// The status goes out by name and in hex, so a code that StatusName does not know can still be
// read from the report.
Text Titled(const Text& title, EFI_STATUS status) {
  return Text(title) << " -> " << StatusName(status) << " (" << Hex{status} << ")";
}

// With a base of 0x100000, the address 0x101234 reads "RVA 0x1234". An address outside the image
// is printed whole, since subtracting the base would give a meaningless number.
Text Rva(const DriverCopy& driver, uint64_t address) {
  return driver.Contains(address, 1) ? Text("RVA ") << Hex{address - driver.base}
                                     : Text("outside the image, at ") << Hex{address};
}

struct FileView {
  const uint8_t* bytes;
  uint64_t size;
};

// The loader's read callback over a file in memory: a read past the end is
// short; one that starts at or beyond it copies nothing (kEndOfFile).
EFI_STATUS EFIAPI ReadFile(void* handle, uint64_t offset, uint64_t* count, void* buffer) {
  const auto* file = static_cast<const FileView*>(handle);
  // Offsets beyond the end are refused here first, so `size - offset` below cannot wrap around. A
  // read of 0 bytes exactly at the end still succeeds.
  if (offset > file->size || (offset == file->size && *count != 0)) {
    *count = 0;
    return kEndOfFile;
  }
  // Cuts the read to what is left and tells the loader so through `count`: in a file of 3072
  // bytes, 200 bytes asked for at offset 3000 become 72.
  if (file->size - offset < *count) *count = file->size - offset;
  MoveBytes(buffer, file->bytes + offset, *count);
  return EFI_SUCCESS;
}

// A copy of `size` bytes that ends at a guard page.
uint8_t* GuardedCopy(const uint8_t* bytes, uint64_t size, const char* what) {
  // The last byte of the copy lies right before the guard page, so a read even one byte past the
  // data faults instead of going unnoticed. The result is null when there is no memory.
  uint8_t* copy = AllocateEndingAtGuard(size, what);
  if (copy != nullptr) MoveBytes(copy, bytes, size);
  return copy;
}

// The first offset at which two byte runs differ, or `size`.
uint64_t FirstDifference(const uint8_t* a, const uint8_t* b, uint64_t size) {
  uint64_t k = 0;
  while (k < size && a[k] == b[k]) ++k;
  return k;
}

// InspectImage, LoadImage and RelocateImage through `loader`, each checked
// against the file's own headers; the loaded copy is compared with the
// harness's placement for the same address.  Null when a step failed.
uint8_t* LoadThrough(const ImageLoaderTableLayout* loader, const FileView& file, const char* name,
                     ImageContext& context) {
  // The harness parses the headers by itself, so the loader's answers below are compared with a
  // second reading and not with its own.
  const PeHeaders headers = ReadHeaders(file.bytes, file.size);
  // The text is built even when the check holds; `refusal` is then null, which Text ignores.
  if (!Need(headers.refusal == nullptr, Text(name) << " has headers the harness cannot read: " << headers.refusal)) {
    return nullptr;
  }
  ZeroBytes(&context, sizeof context);
  context.read_image = &ReadFile;
  // The context keeps a pointer to the caller's FileView, so that view must live as long as the
  // context is in use. The const_cast only fits the field's type: ReadFile does not write through
  // the handle.
  context.read_handle = const_cast<FileView*>(&file);

  // Names the call in progress, which a fault report prints as "during ...". It is set back right
  // after the call, so a later fault in the harness is not blamed on the driver.
  EnterCall("InspectImage");
  EFI_STATUS status = loader->InspectImage(loader, &context);
  EnterCall("the harness's own code");
  Say(Titled(Text("InspectImage through ImageLoaderTable on ") << name, status));
  if (!Check(status == EFI_SUCCESS, "InspectImage succeeds")) return nullptr;
  // `base_address` still holds the linked base here; it is overwritten with the load address
  // below, so this comparison has to come first. A mismatch is counted but does not end the load.
  Check(context.image_size == headers.image_size && context.section_alignment == headers.section_alignment &&
            context.base_address == headers.linked_base,
        Text("image size ") << Hex{context.image_size} << ", section alignment " << Hex{context.section_alignment}
                            << " and linked base " << Hex{context.base_address} << ", as the headers say");
  Check(context.machine == kMachineX64 && context.subsystem == headers.subsystem,
        Text("machine ") << Hex{context.machine} << " (x64) and subsystem " << uint64_t{context.subsystem});

  // Size and alignment are the ones InspectImage reported, as a consumer of the table would use
  // them.
  uint8_t* memory = AllocateAligned(context.image_size, context.section_alignment, name);
  if (!Need(memory != nullptr, "memory for the image")) return nullptr;
  // LoadImage takes its destination from this field, so it must be set between InspectImage and
  // LoadImage.
  context.base_address = Address(memory);
  EnterCall("LoadImage");
  status = loader->LoadImage(loader, &context);
  EnterCall("the harness's own code");
  Say(Titled(Text("LoadImage through ImageLoaderTable at ") << Hex{context.base_address}, status));
  if (!Check(status == EFI_SUCCESS, "LoadImage succeeds")) return nullptr;
  // `entry_point` is an absolute address in the loaded copy; without the base it must equal the
  // RVA in the headers.
  Check(context.entry_point == context.base_address + headers.entry_rva,
        Text("entry point at RVA ") << Hex{context.entry_point - context.base_address}
                                    << ", as AddressOfEntryPoint says");

  // The log gets exactly the size the loader asked for and ends at a guard page, so an entry
  // written too far faults. An image that needs no log gets a null pointer.
  uint8_t* log = context.fixup_log_size == 0 ? nullptr : AllocateEndingAtGuard(context.fixup_log_size, "a fixup log");
  context.fixup_log = log;
  // Zero asks for relocation to `base_address`, the place where the image already lies; the
  // comparison below expects the fields to be fixed up for that address.
  context.relocate_to = 0;
  EnterCall("RelocateImage");
  status = loader->RelocateImage(loader, &context);
  EnterCall("the harness's own code");
  Say(Titled(Text("RelocateImage through ImageLoaderTable for its load address, fixup log of ")
                 << context.fixup_log_size << " bytes",
             status));
  if (!Check(status == EFI_SUCCESS, "RelocateImage succeeds")) return nullptr;

  // This second copy lies elsewhere in memory but is relocated for `context.base_address`. Its
  // address fields therefore hold the same values as the loader's copy, and the two can be
  // compared byte by byte.
  uint8_t* placed = AllocateAligned(headers.image_size, kPageSize, "the harness's own placement");
  const Placement placement =
      placed == nullptr ? Placement{"no memory", 0}
                        : PlaceImage(file.bytes, file.size, headers, placed, context.base_address);
  // The sizes were checked above; only the bytes both hold are compared.
  const uint64_t compared = context.image_size < headers.image_size ? context.image_size : headers.image_size;
  // Equality shows as `differs` reaching the full size from the headers. If the loader reported
  // 0x4000 bytes and the headers say 0x5000, the result is at most 0x4000 and the check fails. A
  // refused placement counts as a difference at RVA 0.
  const uint64_t differs = placement.refusal == nullptr ? FirstDifference(memory, placed, compared) : 0;
  Check(placement.refusal == nullptr && differs == headers.image_size,
        differs == headers.image_size
            ? Text("the loaded image is, byte for byte, the harness's own placement at that address (")
                  << placement.fixups << " fields relocated)"
            : Text("the loaded image differs from the harness's own placement at RVA ") << Hex{differs});
  // The image is returned even when the comparison failed: the failure is in the tally, and the
  // caller can still run the entry point.
  return memory;
}

bool SameBytes(const void* a, const void* b, uint64_t size) {
  return FirstDifference(static_cast<const uint8_t*>(a), static_cast<const uint8_t*>(b), size) == size;
}

// ----- the steps of the road -----

struct Stream {
  // 4 or 5, the bit count in the report's wording. It picks the names used in the text; the
  // decoder itself is chosen by the table passed along with the stream.
  int variant;
  const uint8_t* bytes;
  uint64_t size;
};

// GetInfo and Decompress through `table` on `stream`; the decompressed
// bytes (null when a step failed).
const uint8_t* Decompressed(const DecompressTableLayout* table, const char* table_name, const Stream& stream) {
  // The built-in application in its plain form: its size is what GetInfo must answer, and its
  // bytes are what Decompress must produce.
  const FileView payload = {metal_payload, static_cast<uint64_t>(metal_payload_end - metal_payload)};
  const char* const copy_name = stream.variant == 4 ? "the 4-bit stream" : "the 5-bit stream";
  const uint8_t* source = GuardedCopy(stream.bytes, stream.size, copy_name);
  if (!Need(source != nullptr, "memory for the stream")) return nullptr;
  uint32_t destination_size = 0;
  uint32_t scratch_size = 0;
  EnterCall("GetInfo");
  EFI_STATUS status =
      table->GetInfo(table, source, static_cast<uint32_t>(stream.size), &destination_size, &scratch_size);
  EnterCall("the harness's own code");
  Say(Titled(Text("GetInfo through ") << table_name << " on the " << uint64_t(stream.variant) << "-bit stream ("
                                      << stream.size << " bytes)",
             status));
  if (!Check(status == EFI_SUCCESS, "GetInfo succeeds")) return nullptr;
  Check(destination_size == payload.size && scratch_size == kScratchSize,
        Text("destination ") << uint64_t{destination_size} << " bytes (the test application's size), scratch "
                             << uint64_t{scratch_size} << " bytes");
  // The size check above only counts the failure. The step ends here because the buffer below is
  // sized by the driver's answer while the comparison reads `payload.size` bytes from it.
  if (destination_size != payload.size) return nullptr;

  // Output and scratch each end at a guard page, so a decoder that writes beyond either one faults
  // during Decompress.
  uint8_t* destination = AllocateEndingAtGuard(destination_size, "the decompressed output");
  uint8_t* scratch = AllocateEndingAtGuard(kScratchSize, "the scratch buffer");
  if (!Need(destination != nullptr && scratch != nullptr, "memory for the output and the scratch")) return nullptr;
  EnterCall(stream.variant == 4 ? "Decompress (4-bit)" : "Decompress (5-bit)");
  status = table->Decompress(table, source, static_cast<uint32_t>(stream.size), destination, destination_size,
                             scratch, kScratchSize);
  EnterCall("the harness's own code");
  Say(Titled(Text("Decompress through ") << table_name << " (" << uint64_t(stream.variant) << "-bit variant)",
             status));
  if (!Check(status == EFI_SUCCESS, "Decompress succeeds")) return nullptr;
  // The offset of the first wrong byte, or the full size when there is none: if only the last of
  // 3072 bytes is wrong, this is 3071.
  const uint64_t differs = FirstDifference(destination, payload.bytes, payload.size);
  Check(differs == payload.size,
        differs == payload.size ? Text("the ") << payload.size << " bytes are the test application's, byte for byte"
                                : Text("the output differs from the test application at byte ") << differs);
  // Compares the guarded copy with the original stream, which the driver was not handed, to show
  // that decoding did not write to its input.
  Check(FirstDifference(source, stream.bytes, stream.size) == stream.size, "the stream is left as it was");
  // Output that differs is withheld, so WalkTheRoad does not load and run a damaged application.
  return differs == payload.size ? destination : nullptr;
}

// Feeds the decompressed bytes back into the driver's image loader and runs the result, so one
// pass covers decompression, loading and relocation together.
void RunTheApplication(const ImageLoaderTableLayout* loader, const uint8_t* decompressed) {
  const FileView file = {decompressed, static_cast<uint64_t>(metal_payload_end - metal_payload)};
  ImageContext context;
  uint8_t* image = LoadThrough(loader, file, "the decompressed test application", context);
  if (image == nullptr) return;
  // Registered before the entry is called, so that a fault inside the application can be reported
  // against its image.
  KnowImage("the test application", Address(image), context.image_size);
  using Entry = EFI_STATUS(EFIAPI*)(void* image_handle, void* system_table);
  EnterCall("the test application's entry point");
  // Handle and system table are null: the harness has neither to offer, and the test application
  // has to answer without them.
  const EFI_STATUS status = reinterpret_cast<Entry>(context.entry_point)(nullptr, nullptr);
  EnterCall("the harness's own code");
  Say(Titled("The test application's entry point, at its load address", status));
  Check(status == EFI_SUCCESS, "it answers EFI_SUCCESS: its own addresses were relocated right");

  // Taken after the entry has run and right before UnloadImage, so the comparison below shows
  // changes made by that call alone.
  const ImageContext before = context;
  using Unload = EFI_STATUS(EFIAPI*)(const ImageLoaderTableLayout*, ImageContext*);
  EnterCall("UnloadImage");
  const EFI_STATUS unloaded = reinterpret_cast<Unload>(loader->UnloadImage)(loader, &context);
  EnterCall("the harness's own code");
  Say(Titled("UnloadImage through ImageLoaderTable", unloaded));
  Check(unloaded == EFI_SUCCESS && SameBytes(&before, &context, sizeof context),
        "UnloadImage succeeds and leaves the image's record as it was");
}

// JumpProbe makes one SaveContext call that comes back three times: once directly and once after
// each of two ResumeContext calls. It logs the registers at the call and at each return, and the
// checks here work from that log.
void RoundTrip(const JumpContextTableLayout* table) {
  Say("SaveContext / ResumeContext through JumpContextTable");
  // The buffer below has room for a context of exactly 96 bytes, so a table that states another
  // size ends the step before anything is saved.
  if (!Check(table->ContextSize == kContextSize, Text("ContextSize ") << table->ContextSize)) return;
  // The 96-byte context between 16 bytes on either side that must stay.
  constexpr uint8_t kFill = 0xA5;
  // 16 + 96 + 16 = 128 bytes. With the array aligned to 16, the context at `buffer + 16` is
  // aligned to 16 as well.
  alignas(16) uint8_t buffer[16 + kContextSize + 16];
  FillBytes(buffer, kFill, sizeof buffer);
  ProbeLog log;
  ZeroBytes(&log, sizeof log);
  EnterCall("SaveContext or ResumeContext");
  JumpProbe(table, buffer + 16, &log);
  EnterCall("the harness's own code");
  // All three snapshots are read below, so the step stops unless each of them was filled.
  if (!Check(log.returns == 3, Text("the SaveContext call returned ") << log.returns << " times (3 expected)")) {
    return;
  }
  // An answer of 0 marks the direct return from SaveContext; 5 marks a return that came about
  // through ResumeContext.
  Check(log.snapshot[0][RAX] == 0 && log.snapshot[1][RAX] == 5 && log.snapshot[2][RAX] == 5,
        Text("it answered ") << log.snapshot[0][RAX] << ", then " << log.snapshot[1][RAX] << " and "
                             << log.snapshot[2][RAX] << " after each ResumeContext");
  bool first_kept = true;
  // RAX is left out because it carries the return value. The loop counts on the registers being
  // numbered without gaps from RBX to R15.
  for (int r = RBX; r <= R15; ++r) first_kept = first_kept && log.snapshot[0][r] == log.at_call[r];
  Check(first_kept, "its first return changed no register but RAX");
  bool restored = true;
  for (int resumed = 1; resumed <= 2; ++resumed) {
    // Snapshot 0 is the direct return, so the resumes are numbers 1 and 2. Here only RSP and the
    // registers in `kRestoredRegisters` are compared; the others may differ after a resume.
    restored = restored && log.snapshot[resumed][RSP] == log.at_call[RSP];
    for (ProbeRegister r : kRestoredRegisters) restored = restored && log.snapshot[resumed][r] == log.at_call[r];
  }
  Check(restored, "each resume brought back RSP, RBX, RBP, RDI, RSI and R10 to R15 as at the call");
  JumpContext saved;
  MoveBytes(&saved, buffer + 16, sizeof saved);
  // The call instruction pushes an 8-byte return address, so RSP on entry to SaveContext is 8
  // below its value at the call: 0x7FF0 becomes 0x7FE8.
  Check(saved.return_address == reinterpret_cast<uint64_t>(&JumpProbeReturnSite) && saved.rsp == log.at_call[RSP] - 8,
        "the context holds the return address and RSP on entry");
  bool around = true;
  // Tests both margins in one loop: bytes 0 to 15 before the context and bytes 112 to 127 behind
  // it must still hold the fill value.
  for (uint64_t k = 0; k < 16; ++k) around = around && buffer[k] == kFill && buffer[16 + kContextSize + k] == kFill;
  Check(around, "not a byte before or behind the 96-byte context was written");
}

// Calls the remaining services once each. A service whose table or function is not in the image is
// passed over without a word, because RunEntry has already failed a check for that record.
void TrivialServices(const DriverCopy& driver) {
  if (const auto* flush = driver.Table<CacheFlushTableLayout>(kCacheFlush)) {
    using Flush = EFI_STATUS(EFIAPI*)(const CacheFlushTableLayout*, uint64_t start, uint64_t length);
    EnterCall("FlushCache");
    const EFI_STATUS status = reinterpret_cast<Flush>(flush->FlushCache)(flush, driver.base, driver.size);
    EnterCall("the harness's own code");
    Say(Titled("FlushCache through CacheFlushTable", status));
    Check(status == EFI_SUCCESS, "FlushCache succeeds");
  }
  // The seventh record's value is the function's own address, not a table, so it is tested and
  // cast directly.
  if (driver.Contains(driver.value[kReportStatus], 1) && driver.present[kReportStatus]) {
    using Report = EFI_STATUS(EFIAPI*)(uint32_t type, uint32_t value, uint32_t instance, EFI_GUID* caller,
                                       void* data);
    // A local copy, so that a write through the pointer would show up in the comparison with
    // `kItems` and would not touch the table of GUIDs.
    EFI_GUID caller = kItems[kReportStatus].guid;
    EnterCall("ReportStatus");
    const EFI_STATUS status = reinterpret_cast<Report>(driver.value[kReportStatus])(1, 0x03000000, 0, &caller,
                                                                                   nullptr);
    EnterCall("the harness's own code");
    Say(Titled("ReportStatus, the function the seventh record names", status));
    Check(status == EFI_SUCCESS && SameBytes(&caller, &kItems[kReportStatus].guid, sizeof caller),
          "ReportStatus succeeds and leaves the caller's GUID as it was");
  }
  if (const auto* hooks = driver.Table<MachineRelocateTableLayout>(kMachineRelocate)) {
    Say("MachineRelocate through both hooks of MachineRelocateTable");
    const uint16_t entry = 0x5008;  // type 5, machine-specific, at offset 8 of its page
    uint8_t field[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t log[8] = {};
    uint8_t* cursor = log;
    bool refused = true;
    const decltype(&MachineRelocate) both[] = {hooks->FirstHook, hooks->SecondHook};
    // Both hooks work on the same field and cursor, and `refused` stays true only if each one
    // answers EFI_UNSUPPORTED. The state is compared once, after the second call.
    for (auto hook : both) {
      EnterCall("MachineRelocate");
      // The hook gets the cursor's address and so could move it; that it still equals the start of
      // `log` afterwards shows that no log entry was claimed.
      const EFI_STATUS status = hook(&entry, field, &cursor, 0x1000);
      EnterCall("the harness's own code");
      refused = refused && status == EFI_UNSUPPORTED;
    }
    const uint8_t expected[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    Check(refused && cursor == log && SameBytes(field, expected, sizeof field),
          "both answer EFI_UNSUPPORTED and change neither the field nor the log's cursor");
  }
}

}  // namespace

// Uses the addresses RunEntry stored in `driver`, so it has to run after it. Nothing is called
// here; the function pointers are only compared and placed within the image.
void CheckTables(const DriverCopy& driver) {
  Say("");
  Say("The published tables");
  for (int item = 0; item < kItemCount; ++item) {
    const uint32_t slots = kItems[item].function_slots;
    // The pointers may be read only if the whole run of slots lies in the image: 4 slots need 32
    // bytes. ReportStatus has 0 slots because its record names a function, and a missing record
    // was already reported by RunEntry.
    if (slots == 0 || !driver.present[item] || !driver.Contains(driver.value[item], 8 * slots)) continue;
    const auto* table = reinterpret_cast<const uint64_t*>(driver.value[item]);
    bool inside = true;
    // Just the leading `function_slots` words are treated as code addresses. Other fields, such as
    // the ContextSize that RoundTrip checks, are not covered by this loop.
    for (uint32_t k = 0; k < slots; ++k) inside = inside && driver.Contains(table[k], 1);
    const char* const slots_name = slots == 1 ? " slot names" : " slots name";
    Check(inside, Text(kItems[item].value_name) << ": " << uint64_t{slots} << slots_name << " code of " << driver.name);
  }
  const auto* four = driver.Table<DecompressTableLayout>(kDecompress);
  const auto* five = driver.Table<DecompressTableLayout>(kExtendedDecompress);
  if (four != nullptr && five != nullptr) {
    // The variants must differ in Decompress: were both pointers equal, one of the two streams
    // would go to the wrong decoder.
    Check(four->GetInfo == five->GetInfo && four->Decompress != five->Decompress,
          "both decompression tables share GetInfo and have a Decompress of their own");
  }
  if (const auto* hooks = driver.Table<MachineRelocateTableLayout>(kMachineRelocate)) {
    Check(hooks->FirstHook == hooks->SecondHook, "both machine relocation hooks are one routine");
  }
}

// Builds a fresh hand-off list, calls the driver's entry on it and looks up the published records.
// The caller sets the copy's name, base and size beforehand; the list, `present` and `value` are
// filled in here, and the later steps depend on them.
void RunEntry(DriverCopy& copy, uint64_t entry, const OtherRecord* records, uint32_t record_count) {
  copy.list = BuildList(records, record_count, kFreeBytes, &copy.list_size);
  if (!Need(copy.list != nullptr, "memory for the hand-off list")) return;
  // The entry changes the list in place, so both marks must be read before the call.
  const uint64_t end_before = copy.list->EfiEndOfHobList.get();
  const uint64_t bottom_before = copy.list->EfiFreeMemoryBottom.get();
  using Entry = EFI_STATUS(EFIAPI*)(void* hob_list);
  EnterCall("DriverEntry");
  const EFI_STATUS status = reinterpret_cast<Entry>(entry)(copy.list);
  EnterCall("the harness's own code");
  // The entry has programmed the UART by now, so the held lines can go out. When the second copy
  // runs, this call does nothing.
  LineIsReady();
  Say("");
  Say(Titled(Text("DriverEntry of ") << copy.name << " on the list at " << Hex{Address(copy.list)}, status));
  Check(status == EFI_SUCCESS, "DriverEntry answers EFI_SUCCESS");
  // The records must appear in the order of `kItems`. Indices 3, 4, 5 pass; with 4 followed by 3,
  // the second one fails its check.
  uint64_t last_index = 0;
  for (int item = 0; item < kItemCount; ++item) {
    const FoundRecord found = FindRecord(copy.list, copy.list_size, kItems[item].guid);
    // A list that cannot be walked ends the step, as the remaining lookups and the growth check
    // would rest on the same broken list.
    if (!Need(found.problem == nullptr, Text("the list after the entry is malformed: ") << found.problem)) return;
    // Stored even when the value lies outside the image; users of `value` therefore test it
    // against the image's bounds again before reading through it.
    copy.present[item] = found.present;
    copy.value[item] = found.value;
    const bool inside = found.present && copy.Contains(found.value, 1);
    Check(inside && found.index > last_index,
          found.present ? Text(kItems[item].guid_name) << ": " << kItems[item].value_name << " at "
                                                       << Rva(copy, found.value) << ", record " << found.index
                        : Text(kItems[item].guid_name) << ": no record");
    if (found.present) last_index = found.index;
  }
  // Each record takes the same number of bytes from the start of the free memory, so the end of
  // the list and the bottom of the free memory must move up by the same amount.
  const uint64_t grown = kItemCount * kGuidRecordSize;
  Check(copy.list->EfiEndOfHobList.get() == end_before + grown &&
            copy.list->EfiFreeMemoryBottom.get() == bottom_before + grown,
        Text("EfiEndOfHobList and EfiFreeMemoryBottom rose by ") << grown << " bytes");
}

// Lets the driver load its own file and then runs that copy on a list of its own. The copy lies at
// another address, so wrong relocation would show in its entry or in its records.
void LoadSecondCopy(const DriverCopy& driver, const uint8_t* file, uint64_t file_size, const char* file_name) {
  const auto* loader = driver.Table<ImageLoaderTableLayout>(kImageLoader);
  if (!Need(loader != nullptr, "an image loader to load a second copy with")) return;
  Say("");
  Say(Text("A second copy of ") << file_name << ", loaded by the first copy's ImageLoaderTable");
  const FileView view = {file, file_size};
  ImageContext context;
  uint8_t* image = LoadThrough(loader, view, file_name, context);
  if (image == nullptr) return;
  DriverCopy second;
  second.name = "the second copy";
  second.base = Address(image);
  second.size = context.image_size;
  // Must come before RunEntry, so that a fault in the second copy is reported under its own name.
  KnowImage(second.name, second.base, second.size);
  RunEntry(second, context.entry_point, nullptr, 0);
  bool same = true;
  for (int item = 0; item < kItemCount; ++item) {
    // Addresses differ between the copies, so each is compared relative to its own base: 0x102000
    // in an image at 0x100000 and 0x502000 in one at 0x500000 are both RVA 0x2000.
    same = same && second.present[item] == driver.present[item] &&
           second.value[item] - second.base == driver.value[item] - driver.base;
  }
  Check(same, "its records name the same RVAs as the first copy's");
}

// Goes the way of a consumer: decompress both streams, load and run the application, then try the
// jump context and the small services. A failed step does not stop the later ones unless they need
// its result.
void WalkTheRoad(const DriverCopy& driver) {
  Say("");
  Say("The consumer's road, through the first copy's published tables");
  const Stream streams[] = {
      {4, metal_stream4, static_cast<uint64_t>(metal_stream4_end - metal_stream4)},
      {5, metal_stream5, static_cast<uint64_t>(metal_stream5_end - metal_stream5)},
  };
  const uint8_t* decompressed = nullptr;
  // The order matches `streams`: index 0 pairs the standard protocol with the 4-bit stream, index
  // 1 the extended table with the 5-bit stream.
  const DecompressTableLayout* tables[] = {driver.Table<DecompressTableLayout>(kDecompress),
                                           driver.Table<DecompressTableLayout>(kExtendedDecompress)};
  for (int k = 0; k < 2; ++k) {
    const char* name = kItems[k == 0 ? kDecompress : kExtendedDecompress].value_name;
    // A missing table costs one failed check, and the other variant is still tried.
    if (!Need(tables[k] != nullptr, Text(name) << " is not published in the image")) continue;
    const uint8_t* output = Decompressed(tables[k], name, streams[k]);
    // Keeps the first good output. If the 4-bit variant fails, the application can still be run
    // from the 5-bit one.
    if (decompressed == nullptr) decompressed = output;
  }
  const auto* loader = driver.Table<ImageLoaderTableLayout>(kImageLoader);
  if (loader != nullptr && decompressed != nullptr) RunTheApplication(loader, decompressed);
  if (const auto* jump = driver.Table<JumpContextTableLayout>(kJumpContext)) RoundTrip(jump);
  TrivialServices(driver);
}

}  // namespace metal

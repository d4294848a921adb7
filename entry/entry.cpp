#include "entry/entry.h"

#include "handoff/hob.h"

constinit CacheFlushTableLayout CacheFlushTable = {FlushCache};
constinit JumpContextTableLayout JumpContextTable = {&SaveContext, &ResumeContext, kJumpContextSize};
constinit ImageLoaderTableLayout ImageLoaderTable = {&InspectImage, &LoadImage, &RelocateImage,
                                                     UnloadImage};
constinit EFI_DECOMPRESS_PROTOCOL DecompressProtocol = {&GetInfo, &DecompressFourBit};
constinit DecompressTableLayout ExtendedDecompressTable = {&GetInfo, &DecompressFiveBit};
constinit MachineRelocateTableLayout MachineRelocateTable = {&MachineRelocate, &MachineRelocate};

constinit const EFI_GUID CacheFlushTableGuid = {
    {0xFC, 0x7C, 0x11, 0xD8, 0xA6, 0x94, 0xD4, 0x11, 0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
constinit const EFI_GUID JumpContextTableGuid = {
    {0x02, 0x7D, 0x11, 0xD8, 0xA6, 0x94, 0xD4, 0x11, 0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
constinit const EFI_GUID ImageLoaderTableGuid = {
    {0xFF, 0x7C, 0x11, 0xD8, 0xA6, 0x94, 0xD4, 0x11, 0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
constinit const EFI_GUID EFI_DECOMPRESS_PROTOCOL_GUID = {
    {0xFE, 0x7C, 0x11, 0xD8, 0xA6, 0x94, 0xD4, 0x11, 0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
constinit const EFI_GUID ExtendedDecompressTableGuid = {
    {0x9C, 0xF2, 0x4C, 0xE8, 0x1F, 0x19, 0xAE, 0x4E, 0x96, 0xE1, 0xF4, 0x6A, 0xEC, 0xEA, 0xEA, 0x0B}};
constinit const EFI_GUID MachineRelocateTableGuid = {
    {0x8E, 0x19, 0x44, 0x9A, 0xA2, 0xA4, 0xE6, 0x44, 0x8A, 0x1F, 0x39, 0xBE, 0xFD, 0xAC, 0x89, 0x6F}};
constinit const EFI_GUID ReportStatusGuid = {
    {0x28, 0xB8, 0xB2, 0xD2, 0x26, 0x08, 0xA7, 0x48, 0xB3, 0xDF, 0x98, 0x3C, 0x00, 0x60, 0x24, 0xF0}};

namespace {
uint64_t AddressOf(const void* p) { return reinterpret_cast<uintptr_t>(p); }
template <typename Function>
uint64_t AddressOfFunction(Function* f) {
  return reinterpret_cast<uintptr_t>(f);
}
}  // namespace

// The tables hold their services from the moment the image is loaded.  The
// getters and the entry still store the function slots of the first two
// tables and of both decompression tables again, just before each record is
// written: a table whose slot was overwritten after an earlier run of the
// entry is then published with its services once more.  Otherwise the
// stores write what the slots already hold.
EFI_STATUS GetCacheFlushTable(CacheFlushTableLayout** out) {
  CacheFlushTable.FlushCache = FlushCache;
  *out = &CacheFlushTable;
  return EFI_SUCCESS;
}

EFI_STATUS GetJumpContextTable(JumpContextTableLayout** out) {
  JumpContextTable.SaveContext = &SaveContext;
  JumpContextTable.ResumeContext = &ResumeContext;
  *out = &JumpContextTable;
  return EFI_SUCCESS;
}

EFI_STATUS GetImageLoaderTable(uint64_t, ImageLoaderTableLayout** out, uint64_t) {
  if (out != nullptr) *out = &ImageLoaderTable;
  return EFI_SUCCESS;
}

EFI_STATUS GetMachineRelocateTable(MachineRelocateTableLayout** out) {
  *out = &MachineRelocateTable;
  return EFI_SUCCESS;
}

// The seven records in publication order, with the serial line programmed
// between the sixth and the seventh.  No status is looked at: an item that
// does not fit stays unpublished and the next one is tried.
extern "C" EFI_STATUS EFIAPI DriverEntry(void* hob_list) {
  if (hob_list == nullptr) return EFI_INVALID_PARAMETER;
  HandoffList = AddressOf(hob_list);

  // 1. Cache flush.
  CacheFlushTableLayout* cache_flush = nullptr;
  GetCacheFlushTable(&cache_flush);
  PublishInterface(&CacheFlushTableGuid, AddressOf(cache_flush));

  // 2. Jump context.
  JumpContextTableLayout* jump_context = nullptr;
  GetJumpContextTable(&jump_context);
  PublishInterface(&JumpContextTableGuid, AddressOf(jump_context));

  // 3. Image loader.
  ImageLoaderTableLayout* image_loader = nullptr;
  GetImageLoaderTable(0, &image_loader, 0);
  PublishInterface(&ImageLoaderTableGuid, AddressOf(image_loader));

  // 4. The 4-bit decompressor.
  DecompressProtocol.GetInfo = &GetInfo;
  DecompressProtocol.Decompress = &DecompressFourBit;
  PublishInterface(&EFI_DECOMPRESS_PROTOCOL_GUID, AddressOf(&DecompressProtocol));

  // 5. The 5-bit decompressor.
  ExtendedDecompressTable.GetInfo = &GetInfo;
  ExtendedDecompressTable.Decompress = &DecompressFiveBit;
  PublishInterface(&ExtendedDecompressTableGuid, AddressOf(&ExtendedDecompressTable));

  // 6. Machine relocation hooks.
  MachineRelocateTableLayout* machine_relocate = nullptr;
  GetMachineRelocateTable(&machine_relocate);
  PublishInterface(&MachineRelocateTableGuid, AddressOf(machine_relocate));

  // The serial line, then 7. the status reporter: PublishStatusReporter
  // programs the line and hands out ReportStatus, whose own address the
  // record holds.
  TrivialService status_reporter = nullptr;
  PublishStatusReporter(&status_reporter);
  PublishInterface(&ReportStatusGuid, AddressOfFunction(status_reporter));
  return EFI_SUCCESS;
}

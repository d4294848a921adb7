// The driver's entry point and the six tables it publishes.
//
// `DriverEntry` is called once with the address of the hand-off list.  It
// publishes seven GUID records in a fixed order (cache flush, jump context,
// image loader, the 4-bit and 5-bit decompressors, machine relocation, then
// the status reporter), programming the serial line just before the
// seventh.  It looks at no status: an item that does not fit stays
// unpublished and the entry goes on.  It answers EFI_SUCCESS for every list;
// a null list address is refused with EFI_INVALID_PARAMETER and nothing done.
//
// The tables are fixed interfaces read by offset by separately built code:
// every slot is 8 bytes, in the order below.  They are static data,
// constant-initialised with their functions' addresses, and live as long as
// the image.
#pragma once

#include "common/efi.h"
#include "decompress/decompress.h"
#include "image/image_loader.h"
#include "services/services.h"

// The slots' types, named apart from the functions: a member declared as
// `decltype(&SaveContext) SaveContext` would change what `SaveContext`
// means inside its class, which the language forbids.
using SaveContextSlot = decltype(&SaveContext);
using ResumeContextSlot = decltype(&ResumeContext);
using InspectImageSlot = decltype(&InspectImage);
using LoadImageSlot = decltype(&LoadImage);
using RelocateImageSlot = decltype(&RelocateImage);
using GetInfoSlot = decltype(&GetInfo);
using DecompressSlot = decltype(&DecompressFourBit);
using MachineRelocateSlot = decltype(&MachineRelocate);

struct CacheFlushTableLayout {
  TrivialService FlushCache;
};

struct JumpContextTableLayout {
  SaveContextSlot SaveContext;
  ResumeContextSlot ResumeContext;
  uint64_t ContextSize;
};

struct ImageLoaderTableLayout {
  InspectImageSlot InspectImage;
  LoadImageSlot LoadImage;
  RelocateImageSlot RelocateImage;
  TrivialService UnloadImage;
};

// The layout of both EFI_DECOMPRESS_PROTOCOL and ExtendedDecompressTable.
struct DecompressTableLayout {
  GetInfoSlot GetInfo;
  DecompressSlot Decompress;
};
using EFI_DECOMPRESS_PROTOCOL = DecompressTableLayout;

struct MachineRelocateTableLayout {
  MachineRelocateSlot FirstHook;
  MachineRelocateSlot SecondHook;
};

static_assert(sizeof(CacheFlushTableLayout) == 8);
static_assert(sizeof(JumpContextTableLayout) == 24);
static_assert(offsetof(JumpContextTableLayout, ResumeContext) == 8);
static_assert(offsetof(JumpContextTableLayout, ContextSize) == 16);
static_assert(sizeof(ImageLoaderTableLayout) == 32);
static_assert(offsetof(ImageLoaderTableLayout, LoadImage) == 8);
static_assert(offsetof(ImageLoaderTableLayout, RelocateImage) == 16);
static_assert(offsetof(ImageLoaderTableLayout, UnloadImage) == 24);
static_assert(sizeof(DecompressTableLayout) == 16);
static_assert(offsetof(DecompressTableLayout, Decompress) == 8);
static_assert(sizeof(MachineRelocateTableLayout) == 16);
static_assert(offsetof(MachineRelocateTableLayout, SecondHook) == 8);

extern CacheFlushTableLayout CacheFlushTable;
extern JumpContextTableLayout JumpContextTable;
extern ImageLoaderTableLayout ImageLoaderTable;
extern EFI_DECOMPRESS_PROTOCOL DecompressProtocol;
extern DecompressTableLayout ExtendedDecompressTable;
extern MachineRelocateTableLayout MachineRelocateTable;

// The seven GUIDs, as their 16 bytes are stored in a record's Name.
extern const EFI_GUID CacheFlushTableGuid;
extern const EFI_GUID JumpContextTableGuid;
extern const EFI_GUID ImageLoaderTableGuid;
extern const EFI_GUID EFI_DECOMPRESS_PROTOCOL_GUID;
extern const EFI_GUID ExtendedDecompressTableGuid;
extern const EFI_GUID MachineRelocateTableGuid;
extern const EFI_GUID ReportStatusGuid;

EFI_STATUS GetCacheFlushTable(CacheFlushTableLayout** out);
EFI_STATUS GetJumpContextTable(JumpContextTableLayout** out);
// The first and third arguments are ignored; a null out-location is skipped.
EFI_STATUS GetImageLoaderTable(uint64_t, ImageLoaderTableLayout** out, uint64_t);
EFI_STATUS GetMachineRelocateTable(MachineRelocateTableLayout** out);

extern "C" EFI_STATUS EFIAPI DriverEntry(void* hob_list);

// The image loader: inspects, loads and relocates PE32, PE32+ and TE images
// whose bytes it can only fetch through a read callback of its caller.
//
// Everything lives in the caller's `ImageContext`; the loader keeps no state
// between calls.  Order of use:
//   1. the caller sets `read_image`, `read_handle` (and 0 in `debug_dir_rva`)
//      and calls `InspectImage`, which fills in what the headers say: the
//      linked base (in `base_address`), `image_size`, `section_alignment`,
//      the memory types, `relocs_stripped`, the CodeView debug entry;
//   2. the caller provides `image_size` bytes at an address that is a multiple
//      of `section_alignment`, stores it in `base_address` (and may raise
//      `image_size` to the size of its buffer) and calls `LoadImage`, which
//      copies headers and sections there, clears section tails and records
//      the entry point, `fixup_log_size` and the CodeView record;
//   3. the caller may set `relocate_to` and `fixup_log` (a buffer of at least
//      `fixup_log_size` bytes) and calls `RelocateImage`, which rebases the
//      loaded image in place.
//
// What the caller owns: the record, the read callback and its handle, the
// memory `base_address` .. `base_address` + `image_size`, and the fixup log.
// The loader never touches memory outside these, and never writes the log
// beyond `fixup_log_size` bytes.
//
// What is trusted: the record's own fields between the calls (the loader
// relies on `is_te`, `pe_header_offset`, `header_size` and `debug_dir_rva`
// that the caller's `InspectImage` left there), and that the memory and log
// the caller names exist.  What is checked: every byte of the image file.
// Any header, section table, directory, length or offset in it may be
// hostile; each one is checked against the memory it indexes before use, so
// a malformed image yields a status and an `error_code`, never a byte read
// or written outside the caller's memory.
//
// Statuses.  Every operation answers an EFI_STATUS and first resets
// `error_code` to IMAGE_ERR_NONE; a failing step records its `ImageError`
// code.  A null context answers EFI_INVALID_PARAMETER and writes nothing.  A
// few outcomes break the pairing on purpose: an unsupported machine fails
// with `error_code` still IMAGE_ERR_NONE; a PE entry point, debug entry or
// relocation directory outside the image records IMAGE_ERR_ADDRESS while
// the call succeeds.  Nothing is undone on failure.
//
// Refusals of images whose pieces do not fit the memory they name:
//  - `LoadImage`: a `header_size` above `image_size`, headers or a section
//    table beyond the header bytes read, a section whose bytes run past the
//    end: IMAGE_ERR_SECTION, EFI_LOAD_ERROR.  A debug entry that does not
//    fit whole inside the image is treated as one outside it
//    (IMAGE_ERR_ADDRESS, no CodeView record, no failure); CodeView data
//    whose `SizeOfData` bytes do not fit behind its address is treated as
//    data without an address (IMAGE_ERR_READ, EFI_LOAD_ERROR).  The
//    CodeView signature is read only when its 4 bytes lie inside the image,
//    and `pdb_name` is set only when the name starts inside it.
//  - `RelocateImage`: headers beyond the image, a TE relocation directory
//    outside the image, a block header or block (its last entry included)
//    running past the end of the directory, a Block Size of 0, a PE Page RVA
//    outside the image, a field whose bytes run past the end of the image,
//    or a log record that would pass `fixup_log_size`: IMAGE_ERR_RELOC,
//    EFI_LOAD_ERROR.
#pragma once

#include "common/efi.h"

struct ImageLoaderTableLayout;

// Reads `*count` bytes at file `offset` into `buffer`; on return `*count`
// holds the number of bytes placed there.  A status with the top bit set is
// a failure.
using ImageReadCallback = EFI_STATUS(EFIAPI*)(void* read_handle, uint64_t offset, uint64_t* count,
                                              void* buffer);

// Values of `error_code`.
enum ImageError : uint32_t {
  IMAGE_ERR_NONE = 0,
  IMAGE_ERR_READ = 1,       // a read failed; or no place for the CodeView record
  IMAGE_ERR_HEADER = 3,     // neither TE nor PE, an unusable PE Machine and Magic, or a
                            // PE section alignment that is no power of two
  IMAGE_ERR_SUBSYSTEM = 4,  // subsystem not 10..13, or a stripped runtime driver
  IMAGE_ERR_ADDRESS = 5,    // an RVA outside the image, or an unusable load address
  IMAGE_ERR_SIZE = 6,       // the caller's memory is smaller than the image
  IMAGE_ERR_ALIGNMENT = 7,  // the load address breaks the section alignment
  IMAGE_ERR_SECTION = 8,    // a section (or the headers) outside the image
  IMAGE_ERR_RELOC = 9,      // relocation failed
};

// The record that carries one image through the loader.  Shared with
// separately built callers: offsets and widths are fixed, gaps included.
struct ImageContext {
  uint64_t base_address;  // linked base after inspection; then the load address
  uint64_t image_size;    // bytes the image needs; the caller may raise it
  uint64_t relocate_to;   // run-time address; 0 means base_address
  uint64_t entry_point;   // address of the entry point in the loaded image
  ImageReadCallback read_image;
  void* read_handle;       // passed unchanged to every read_image call
  uint8_t* fixup_log;      // optional log of fixed-up values; null for none
  uint32_t section_alignment;  // a power of two once InspectImage has succeeded
  uint32_t pe_header_offset;  // file offset of the PE signature or TE header
  uint32_t debug_dir_rva;     // RVA of the first CodeView debug entry; written only when found
  uint8_t unused_68[4];
  void* codeview_record;  // CodeView record in the loaded image, or null
  char* pdb_name;         // debug-symbols file name inside that record, or null
  uint64_t header_size;   // header bytes to copy; after LoadImage, the count read
  uint32_t code_memory_type;
  uint32_t data_memory_type;
  uint32_t error_code;  // an ImageError
  uint8_t unused_108[4];
  uint64_t fixup_log_size;  // bytes a fixup log needs
  uint16_t machine;
  uint16_t subsystem;
  uint8_t relocs_stripped;  // 1: a PE image with IMAGE_FILE_RELOCS_STRIPPED
  uint8_t is_te;
  uint8_t unused_126[2];
};
static_assert(sizeof(void*) == 8, "pointer fields of ImageContext are 64 bits wide");
static_assert(sizeof(ImageContext) == 128);
static_assert(offsetof(ImageContext, base_address) == 0);
static_assert(offsetof(ImageContext, image_size) == 8);
static_assert(offsetof(ImageContext, relocate_to) == 16);
static_assert(offsetof(ImageContext, entry_point) == 24);
static_assert(offsetof(ImageContext, read_image) == 32);
static_assert(offsetof(ImageContext, read_handle) == 40);
static_assert(offsetof(ImageContext, fixup_log) == 48);
static_assert(offsetof(ImageContext, section_alignment) == 56);
static_assert(offsetof(ImageContext, pe_header_offset) == 60);
static_assert(offsetof(ImageContext, debug_dir_rva) == 64);
static_assert(offsetof(ImageContext, codeview_record) == 72);
static_assert(offsetof(ImageContext, pdb_name) == 80);
static_assert(offsetof(ImageContext, header_size) == 88);
static_assert(offsetof(ImageContext, code_memory_type) == 96);
static_assert(offsetof(ImageContext, data_memory_type) == 100);
static_assert(offsetof(ImageContext, error_code) == 104);
static_assert(offsetof(ImageContext, fixup_log_size) == 112);
static_assert(offsetof(ImageContext, machine) == 120);
static_assert(offsetof(ImageContext, subsystem) == 122);
static_assert(offsetof(ImageContext, relocs_stripped) == 124);
static_assert(offsetof(ImageContext, is_te) == 125);

// Reads the headers, the section table and the debug directory through the
// callback and describes the image.  EFI_UNSUPPORTED for a format, machine,
// subsystem or PE section alignment (a power of two, so that whether a load
// address keeps it never depends on where memory lies) the loader does not
// take; a failed read answers with the callback's status (IMAGE_ERR_READ).
// `loader` is not used.
EFI_STATUS EFIAPI InspectImage(const ImageLoaderTableLayout* loader, ImageContext* context);

// Copies the image into the caller's memory at `base_address`, after
// re-inspecting a private copy of the record; see the contract above.
EFI_STATUS EFIAPI LoadImage(const ImageLoaderTableLayout* loader, ImageContext* context);

// Rebases the loaded image for `relocate_to` (or `base_address`): writes the
// new image base into the loaded headers and adds the difference to every
// field the base relocation directory names, logging each fixed value when
// `fixup_log` is set.
EFI_STATUS EFIAPI RelocateImage(const ImageLoaderTableLayout* loader, ImageContext* context);

// Machine-specific relocation hook: `entry` is the u16 relocation entry,
// `field` the address it names, `cursor` the fixup log cursor (holding null
// when there is no log), `adjustment` the new base minus the old.  This
// system handles no machine-specific type: it reads nothing, changes
// nothing and answers EFI_UNSUPPORTED.
EFI_STATUS EFIAPI MachineRelocate(const uint16_t* entry, uint8_t* field, uint8_t** cursor,
                                  uint64_t adjustment);

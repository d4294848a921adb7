/* libbaton: the decoder and the compressor of the EFI compression format
 * and the PE32, PE32+ and TE image loader, for programs that unpack, audit
 * or compare firmware.  C, usable from C++.
 *
 * The stream format.  8 bytes of header, compressed_size and
 * decompressed_size (little-endian u32 each), then compressed_size bytes of
 * bit stream.  Two variants exist, with a 4-bit and a 5-bit position-count
 * field; a stream does not say which one it is.
 *
 * Contract of every function:
 *  - It answers a baton_status; baton_status_string names it.  It never
 *    aborts and never lets a C++ exception out.
 *  - Any input bytes are safe: nothing is read outside [src, src + len) and
 *    nothing is written outside the output buffers named in the call, within
 *    their stated lengths.  Output pointers named "optional" may be NULL.
 *  - It allocates nothing unless its comment says so; the decoder works in
 *    13,376 bytes of stack.
 *  - It keeps no state between calls: calls may run at the same time on
 *    different threads as long as they do not share output buffers.
 */
#ifndef BATON_BATON_H
#define BATON_BATON_H

#include <stddef.h>
#include <stdint.h>

#define BATON_VERSION_MAJOR 1
#define BATON_VERSION_MINOR 0
#define BATON_VERSION_PATCH 0
/* major * 10000 + minor * 100 + patch */
#define BATON_VERSION_NUMBER (BATON_VERSION_MAJOR * 10000 + BATON_VERSION_MINOR * 100 + BATON_VERSION_PATCH)
#define BATON_VERSION_STRING "1.0.0"

#if defined(__GNUC__)
#define BATON_API __attribute__((visibility("default")))
#else
#define BATON_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef enum baton_status {
  BATON_OK = 0,
  BATON_ERR_INVALID_ARGUMENT = 1, /* a NULL buffer with a length, an unknown variant or level, address 0 */
  BATON_ERR_NOT_A_STREAM = 2,     /* fewer than the 8 bytes of the stream header */
  BATON_ERR_TRUNCATED = 3,        /* the header promises more bit-stream bytes than the source holds */
  BATON_ERR_TOO_LARGE = 4,        /* decompressed_size above max_size; an input of 4 GiB or more */
  BATON_ERR_BUFFER_TOO_SMALL = 5, /* an output buffer is short; the call says where the size needed is */
  BATON_ERR_CORRUPT = 6,          /* the stream does not decode with the variant (auto: with neither) */
  BATON_ERR_AMBIGUOUS = 7,        /* auto: both variants decode the stream, to different bytes */
  BATON_ERR_IMAGE = 8,            /* the image loader refused the image: the facts say where and why */
  BATON_ERR_OUT_OF_MEMORY = 9,    /* an allocation the call says it makes failed */
  BATON_ERR_INTERNAL = 10         /* a fault of the library itself */
} baton_status;

/* A fixed English phrase for the status; never NULL. */
BATON_API const char* baton_status_string(baton_status status);

/* BATON_VERSION_NUMBER of the library actually linked. */
BATON_API int baton_version(void);

/* Variants: the width of the position-count field.  BATON_VARIANT_AUTO,
 * for decoding only, tries both. */
#define BATON_VARIANT_AUTO 0
#define BATON_VARIANT_4 4
#define BATON_VARIANT_5 5

/* A reasonable max_size: 256 MiB. */
#define BATON_DEFAULT_MAX_SIZE ((uint64_t)256 << 20)

typedef struct baton_stream_info {
  uint64_t source_size;       /* len */
  uint32_t compressed_size;   /* the header's fields */
  uint32_t decompressed_size;
  uint32_t scratch_size;      /* what the decoder's GetInfo reports: 13,376 */
  uint8_t whole;              /* 1: the source holds 8 + compressed_size bytes */
  uint8_t decodes_4;          /* 1: the 4-bit variant decodes it */
  uint8_t decodes_5;          /* 1: the 5-bit variant decodes it */
  uint8_t variants_agree;     /* 1: both decode it, to the same bytes */
  uint32_t auto_variant;      /* what BATON_VARIANT_AUTO decodes it with: 4 or 5
                                 (4 when both agree); 0 when auto refuses it */
  uint32_t reserved;          /* 0 */
} baton_stream_info_t;

/* The header of the stream at src and which variants decode it.  Answers
 * BATON_ERR_NOT_A_STREAM for len < 8 and BATON_ERR_TOO_LARGE (with the
 * header's fields filled, nothing decoded) for a decompressed_size above
 * max_size; otherwise BATON_OK, whether the stream decodes or not.
 * Allocates decompressed_size bytes to decode it, and as many again to
 * compare when both variants decode it. */
BATON_API baton_status baton_stream_info(const void* src, size_t len, uint64_t max_size, baton_stream_info_t* info);

/* Decodes the stream at src into dst.  variant: 4, 5 or BATON_VARIANT_AUTO.
 * Tests, in this order, before anything is written to dst:
 *   len < 8                                  BATON_ERR_NOT_A_STREAM
 *   decompressed_size > max_size             BATON_ERR_TOO_LARGE
 *   (decompressed_size 0: BATON_OK, 0 bytes written)
 *   len - 8 < compressed_size                BATON_ERR_TRUNCATED
 *   dst_len < decompressed_size              BATON_ERR_BUFFER_TOO_SMALL; *written = decompressed_size
 * Then decodes: BATON_ERR_CORRUPT when the variant (auto: either variant)
 * refuses the stream; with auto, BATON_ERR_AMBIGUOUS when both decode it to
 * different bytes.  On success *written = decompressed_size and
 * *variant_used = 4 or 5 (auto: 4 when both variants give the same bytes).
 * On a failure after decoding began, dst holds undefined bytes (within its
 * first decompressed_size).  Auto allocates decompressed_size bytes to
 * compare the 5-bit decoding when the 4-bit one succeeds; nothing else is
 * allocated.  dst may be NULL when dst_len is 0 (a size query).
 * written, variant_used: optional. */
BATON_API baton_status baton_decompress(const void* src, size_t len, int variant, uint64_t max_size, void* dst,
                                        size_t dst_len, size_t* written, int* variant_used);

/* Compression levels. */
#define BATON_LEVEL_FAST 0
#define BATON_LEVEL_BEST 1

/* A dst_len with which baton_compress never answers BATON_ERR_BUFFER_TOO_SMALL
 * for an input of len bytes: 4 * len + 2,056, a worst case far above what
 * real data needs (incompressible data takes a little over len). */
BATON_API uint64_t baton_compress_bound(uint64_t len);

/* Compresses len bytes (below 4 GiB) into a whole stream of the variant (4
 * or 5), header included.  threads: how many threads share the best
 * level's work, 0 for one per processor, at most 1,024; the stream is the
 * same for every number.  Allocates working memory of several times
 * len, and starts the threads for the call.  BATON_ERR_BUFFER_TOO_SMALL when the stream is longer than dst_len,
 * with *written = its length and nothing written to dst.  written: optional. */
BATON_API baton_status baton_compress(const void* src, size_t len, int variant, int level, unsigned threads,
                                      void* dst, size_t dst_len, size_t* written);

/* Loader operations, in baton_image_facts_t.step. */
#define BATON_STEP_INSPECT 1
#define BATON_STEP_LOAD 2
#define BATON_STEP_RELOCATE 3

/* What the image loader found: the fields of its image record after the
 * last operation run, and that operation's status. */
typedef struct baton_image_facts {
  uint64_t status;            /* EFI_STATUS of that operation: 0 or a value with the top bit set */
  uint32_t step;              /* BATON_STEP_*: the last operation run (the one that failed, if any) */
  uint32_t error_code;        /* the loader's step code: 0 none, 1 read, 3 header, 4 subsystem,
                                 5 address, 6 size, 7 alignment, 8 section, 9 relocation */
  uint64_t base_address;      /* inspect: the linked image base; load: address */
  uint64_t image_size;        /* bytes of memory the image needs */
  uint64_t relocate_to;       /* load: address */
  uint64_t entry_point;       /* load: the entry point, as at address */
  uint64_t codeview_record;   /* load: the CodeView record, as at address; 0: none */
  uint64_t pdb_name;          /* load: the debug-symbols file name, as at address; 0: none */
  uint64_t pdb_name_length;   /* load: bytes of that name within dst before its NUL */
  uint64_t header_size;       /* header bytes copied from file offset 0 */
  uint64_t fixup_log_size;    /* load: bytes a fixup log needs */
  uint32_t section_alignment; /* dst must be a multiple of it (PE images) */
  uint32_t pe_header_offset;  /* file offset of the PE signature or TE header */
  uint32_t debug_dir_rva;     /* RVA of the first CodeView debug entry; 0: none */
  uint32_t code_memory_type;  /* EFI_MEMORY_TYPE for the code, by subsystem */
  uint32_t data_memory_type;  /* and for the data */
  uint16_t machine;
  uint16_t subsystem;
  uint8_t relocs_stripped;    /* 1: a PE image that can only run at its linked base */
  uint8_t is_te;              /* 1: a TE image, 0: PE */
  uint8_t reserved[6];        /* 0 */
} baton_image_facts_t;

/* Inspects the image file at file: its headers, section table and debug
 * directory.  BATON_ERR_IMAGE when the loader refuses it (facts->status and
 * facts->error_code say why), else BATON_OK.  facts is filled either way. */
BATON_API baton_status baton_image_inspect(const void* file, size_t len, baton_image_facts_t* facts);

/* Inspects the image, loads it into dst and relocates it to run at
 * address (not 0; pass (uintptr_t)dst to run it where it lies).  dst must
 * hold facts->image_size bytes, at a multiple of facts->section_alignment
 * for a PE image (see baton_image_inspect); an image whose relocations are
 * stripped loads only when dst is its linked base.  The first image_size
 * bytes of dst are zeroed and then loaded; bytes beyond stay untouched.
 * fixup_log (optional, log_len bytes) receives every relocated field's new
 * value, when it is at least facts->fixup_log_size bytes.  Answers
 * BATON_ERR_BUFFER_TOO_SMALL when dst_len < image_size or log_len <
 * fixup_log_size (the facts hold the sizes needed), BATON_ERR_IMAGE when a
 * loader operation refuses the image, else BATON_OK.  facts is filled
 * either way, with addresses in the image shown as at address. */
BATON_API baton_status baton_image_load(const void* file, size_t len, uint64_t address, void* dst, size_t dst_len,
                                        void* fixup_log, size_t log_len, baton_image_facts_t* facts);

#ifdef __cplusplus
}
#endif

#endif /* BATON_BATON_H */

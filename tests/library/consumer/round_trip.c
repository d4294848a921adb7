/* Compresses a text, decodes it again without naming the variant, then
 * inspects an EFI image and loads it to run at 0x10000000. */
#include <baton/baton.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Returns a heap buffer that the caller frees, or NULL when the file can't be opened or read in
   full. The length comes from seeking to the end, and the rewind is needed so that fread starts at
   the first byte. */
static unsigned char* read_file(const char* path, size_t* len) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) return NULL;
  fseek(f, 0, SEEK_END);
  *len = (size_t)ftell(f);
  rewind(f);
  /* malloc(0) may return NULL, so an empty file gets one byte and NULL keeps meaning failure. */
  unsigned char* bytes = malloc(*len ? *len : 1);
  if (bytes != NULL && fread(bytes, 1, *len, f) != *len) {
    free(bytes);
    bytes = NULL;
  }
  fclose(f);
  return bytes;
}

static int round_trip(void) {
  char text[4096] = "";
  while (strlen(text) + 40 < sizeof text) strcat(text, "the quick brown fox jumps over the dog. ");
  /* The phrase has 40 characters and the loop stops once another copy would not fit, so len is 102
     * 40 = 4080, without the terminator. */
  const size_t len = strlen(text);

  const size_t bound = (size_t)baton_compress_bound(len);
  unsigned char* stream = malloc(bound);
  size_t stream_len = 0;
  baton_status status = baton_compress(text, len, BATON_VARIANT_5, BATON_LEVEL_BEST, 0, stream, bound, &stream_len);
  if (status != BATON_OK) {
    fprintf(stderr, "compress: %s\n", baton_status_string(status));
    return 1;
  }

  char decoded[sizeof text];
  size_t written = 0;
  int variant = 0;
  status = baton_decompress(stream, stream_len, BATON_VARIANT_AUTO, BATON_DEFAULT_MAX_SIZE, decoded, sizeof decoded,
                            &written, &variant);
  /* Freed before the status is looked at, so that both outcomes release it. */
  free(stream);
  if (status != BATON_OK) {
    fprintf(stderr, "decompress: %s\n", baton_status_string(status));
    return 1;
  }
  printf("%zu bytes, compressed to %zu, decoded as the %d-bit variant: %s\n", len, stream_len, variant,
         written == len && memcmp(decoded, text, len) == 0 ? "the same bytes" : "OTHER BYTES");
  return written == len && memcmp(decoded, text, len) == 0 ? 0 : 1;
}

static int load(const char* path) {
  size_t len = 0;
  unsigned char* file = read_file(path, &len);
  if (file == NULL) {
    perror(path);
    return 1;
  }
  baton_image_facts_t facts;
  baton_status status = baton_image_inspect(file, len, &facts);
  if (status != BATON_OK) {
    fprintf(stderr, "%s: %s (status 0x%llx, error_code %u)\n", path, baton_status_string(status),
            (unsigned long long)facts.status, facts.error_code);
    return 1;
  }
  printf("%s: machine 0x%x, subsystem %u, %llu bytes of memory at a multiple of 0x%x\n", path, facts.machine,
         facts.subsystem, (unsigned long long)facts.image_size, facts.section_alignment);

  /* aligned_alloc wants a multiple of the alignment. */
  const size_t size = (size_t)facts.image_size;
  /* Rounds the size up: 0x12345 bytes at an alignment of 0x1000 become 0x13000. */
  const size_t alignment = facts.section_alignment;
  unsigned char* memory = aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
  const uint64_t address = 0x10000000;
  /* The bytes go to memory, while the addresses in them and in facts are those of an image at
     `address`. NULL and 0 ask for no fixup log. */
  status = baton_image_load(file, len, address, memory, size, NULL, 0, &facts);
  free(file);
  if (status != BATON_OK) {
    fprintf(stderr, "%s: %s (step %u, status 0x%llx, error_code %u)\n", path, baton_status_string(status),
            facts.step, (unsigned long long)facts.status, facts.error_code);
    free(memory);
    return 1;
  }
  printf("loaded for 0x%llx: entry point 0x%llx", (unsigned long long)address, (unsigned long long)facts.entry_point);
  if (facts.pdb_name != 0) {
    /* pdb_name is an address in the image as placed at `address`, so its offset is taken and
       applied to the buffer: 0x10002040 is read at memory + 0x2040. */
    printf(", debug symbols in \"%.*s\"", (int)facts.pdb_name_length, (const char*)memory + (facts.pdb_name - address));
  }
  printf("\n");
  free(memory);
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s IMAGE\n", argv[0]);
    return 2;
  }
  printf("libbaton %s (header %s)\n", baton_version() == BATON_VERSION_NUMBER ? "matches" : "DIFFERS",
         BATON_VERSION_STRING);
  /* The image is loaded only if the round trip returned 0; the exit status is 0 when both succeed
     and 1 otherwise. */
  return round_trip() || load(argv[1]);
}

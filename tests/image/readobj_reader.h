// An independent reading of a PE file: what llvm-readobj says about its
// headers, sections, base relocations and debug directory, and the image
// that the file describes, built from that and the raw file bytes alone.
// The tests hold the loader's results against this, never against the
// loader's own parsing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace image_test {

struct ReadobjSection {
  uint64_t virtual_size = 0;
  uint64_t virtual_address = 0;
  uint64_t raw_size = 0;
  uint64_t raw_pointer = 0;
};

struct ReadobjRelocation {
  std::string type;  // ABSOLUTE, HIGH, LOW, HIGHLOW, DIR64
  uint64_t rva = 0;
};

struct ReadobjCodeView {
  bool present = false;
  uint64_t size = 0;
  uint64_t address_of_raw_data = 0;
  uint64_t signature = 0;
  std::string pdb_file_name;
};

struct ReadobjImage {
  uint64_t magic = 0;
  uint64_t image_base = 0;
  uint64_t size_of_image = 0;
  uint64_t size_of_headers = 0;
  uint64_t entry_rva = 0;
  uint64_t optional_header_size = 0;
  uint64_t debug_rva = 0;
  bool relocs_stripped = false;
  std::vector<ReadobjSection> sections;
  std::vector<ReadobjRelocation> relocations;
  ReadobjCodeView codeview;
};

// Runs llvm-readobj on `path` and parses its text output.
ReadobjImage ReadWithReadobj(const std::string& path);

// The bytes an image loaded from `file` into `memory_size` bytes that held
// `fill` must hold after relocation to `target`: headers and sections copied
// from the file, section tails zero, every relocated field moved by the
// adjustment, the image base field holding the target, gaps untouched.
std::vector<uint8_t> ExpectedImage(const std::vector<uint8_t>& file, const ReadobjImage& info,
                                   uint64_t memory_size, uint8_t fill, uint64_t target);

// Width in bytes of the field a relocation of `type` fixes (0 for ABSOLUTE).
unsigned FieldWidth(const std::string& type);

// Offset of the first byte where `actual` and `expected` differ, or -1.
int64_t FirstDifference(const uint8_t* actual, const std::vector<uint8_t>& expected);

}  // namespace image_test

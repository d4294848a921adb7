/*
 * Turns the text that llvm-readobj prints about a PE file into a ReadobjImage, then builds from it
 * and the raw file bytes the memory a loader should produce. ReadWithReadobj runs the tool and
 * walks its output line by line, with the current block deciding what a key means. ExpectedImage
 * replays the load on a plain byte vector: copy, zero the tails, set the base, apply the
 * relocations. Its `info` must come from the same file as its bytes. Failures surface as
 * exceptions, so a test stops instead of comparing against a half-read image.
 */
#include "readobj_reader.h"

#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace image_test {

namespace {

std::string RunCommand(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
  // A nonzero exit status discards the output gathered so far, so a partial listing is never
  // parsed.
  if (pclose(pipe) != 0) throw std::runtime_error("failed: " + command);
  return output;
}

// "  Key: value" -> key and value, without the indentation.
bool SplitField(const std::string& line, std::string* key, std::string* value) {
  const size_t start = line.find_first_not_of(' ');
  const size_t colon = line.find(": ");
  if (start == std::string::npos || colon == std::string::npos || colon < start) return false;
  *key = line.substr(start, colon - start);
  *value = line.substr(colon + 2);
  return true;
}

// Base 0 accepts both "0x1000" and "4096"; text after the number is ignored, and a value without a
// number throws.
uint64_t Number(const std::string& value) { return std::stoull(value, nullptr, 0); }

uint64_t ReadLe(const std::vector<uint8_t>& bytes, uint64_t offset, unsigned width) {
  uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) value |= uint64_t{bytes.at(offset + i)} << (8 * i);
  return value;
}

// Bytes of `value` beyond `width` are dropped: 0x120000000 written with width 4 stores 0x20000000.
void WriteLe(std::vector<uint8_t>& bytes, uint64_t offset, unsigned width, uint64_t value) {
  for (unsigned i = 0; i < width; ++i) bytes.at(offset + i) = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

ReadobjImage ReadWithReadobj(const std::string& path) {
  const std::string text = RunCommand(std::string(LLVM_READOBJ) +
                                      " --file-headers --sections --coff-basereloc"
                                      " --coff-debug-directory '" + path + "'");
  ReadobjImage image;
  enum class Block { kHeaders, kSections, kRelocations, kDebug } block = Block::kHeaders;
  bool in_codeview = false;
  std::istringstream lines(text);
  std::string line, key, value;
  while (std::getline(lines, line)) {
    // The whole line must match, so only unindented headings switch the block.
    if (line == "Sections [") block = Block::kSections;
    if (line == "BaseReloc [") block = Block::kRelocations;
    if (line == "DebugDirectory [") block = Block::kDebug;
    if (line.find("IMAGE_FILE_RELOCS_STRIPPED") != std::string::npos) image.relocs_stripped = true;
    if (!SplitField(line, &key, &value)) {
      // Opens the record that the following fields fill through back().
      if (line.find("Section {") != std::string::npos) image.sections.emplace_back();
      // "Entry {" is also part of "DebugEntry {", hence the check of the block.
      if (line.find("Entry {") != std::string::npos && block == Block::kRelocations) {
        image.relocations.emplace_back();
      }
      continue;
    }
    switch (block) {
      case Block::kHeaders:
        // A textual Magic, such as "MZ", would make Number throw.
        if (key == "Magic" && value.rfind("0x", 0) == 0) image.magic = Number(value);
        if (key == "ImageBase") image.image_base = Number(value);
        if (key == "SizeOfImage") image.size_of_image = Number(value);
        if (key == "SizeOfHeaders") image.size_of_headers = Number(value);
        if (key == "AddressOfEntryPoint") image.entry_rva = Number(value);
        if (key == "OptionalHeaderSize") image.optional_header_size = Number(value);
        if (key == "DebugRVA") image.debug_rva = Number(value);
        break;
      case Block::kSections: {
        ReadobjSection& section = image.sections.back();
        if (key == "VirtualSize") section.virtual_size = Number(value);
        if (key == "VirtualAddress") section.virtual_address = Number(value);
        if (key == "RawDataSize") section.raw_size = Number(value);
        if (key == "PointerToRawData") section.raw_pointer = Number(value);
        break;
      }
      case Block::kRelocations:
        if (key == "Type") image.relocations.back().type = value;
        if (key == "Address") image.relocations.back().rva = Number(value);
        break;
      case Block::kDebug:
        // Only the first CodeView entry counts, as for the loader.
        if (key == "Type") in_codeview = value.rfind("CodeView", 0) == 0 && !image.codeview.present;
        if (!in_codeview) break;
        // Set on the Type line itself, so a second CodeView entry's Type line turns in_codeview
        // off and its fields cannot overwrite the first's.
        image.codeview.present = true;
        if (key == "SizeOfData") image.codeview.size = Number(value);
        if (key == "AddressOfRawData") image.codeview.address_of_raw_data = Number(value);
        if (key == "PDBSignature") image.codeview.signature = Number(value);
        if (key == "PDBFileName") image.codeview.pdb_file_name = value;
        break;
    }
  }
  return image;
}

// An unlisted type throws rather than being skipped, since its effect on the expected bytes would
// be unknown.
unsigned FieldWidth(const std::string& type) {
  if (type == "HIGH" || type == "LOW") return 2;
  if (type == "HIGHLOW") return 4;
  if (type == "DIR64") return 8;
  if (type == "ABSOLUTE") return 0;
  throw std::runtime_error("unexpected relocation type " + type);
}

std::vector<uint8_t> ExpectedImage(const std::vector<uint8_t>& file, const ReadobjImage& info,
                                   uint64_t memory_size, uint8_t fill, uint64_t target) {
  std::vector<uint8_t> image(memory_size, fill);
  std::memcpy(image.data(), file.data(), info.size_of_headers);
  for (const ReadobjSection& section : info.sections) {
    uint64_t count = section.virtual_size;
    // VirtualSize 0x1234 with 0x1400 raw bytes copies 0x1234, leaving out the file padding;
    // VirtualSize 0x3000 with 0x200 raw bytes copies 0x200 and zeroes 0x2E00. A VirtualSize of 0
    // copies all raw bytes.
    if (count == 0 || count > section.raw_size) count = section.raw_size;
    std::memcpy(image.data() + section.virtual_address, file.data() + section.raw_pointer, count);
    if (count < section.virtual_size) {
      std::memset(image.data() + section.virtual_address + count, 0, section.virtual_size - count);
    }
  }
  // The PE signature's offset is the u32 at 0x3C of the MS-DOS header; the
  // image base sits 0x34 (PE32, 4 bytes) or 0x30 (PE32+, 8 bytes) behind it.
  const uint64_t pe = ReadLe(file, 0x3C, 4);
  const bool pe32 = info.magic == 0x10B;
  // Unsigned wraparound makes a target below the linked base work too: the sum wraps back when
  // added.
  const uint64_t adjustment = target - info.image_base;
  // Must follow the header copy, which brings in the linked base.
  WriteLe(image, pe + (pe32 ? 0x34 : 0x30), pe32 ? 4 : 8, target);
  for (const ReadobjRelocation& relocation : info.relocations) {
    const unsigned width = FieldWidth(relocation.type);
    if (width == 0) continue;
    // A HIGH field holds bits 16 to 31 of an address, so an adjustment of 0x1FFFF adds 1 and
    // 0x1234 becomes 0x1235.
    const uint64_t addend = relocation.type == "HIGH" ? adjustment >> 16 : adjustment;
    // WriteLe cuts the sum to the field's width, so a LOW field of 0xFFFF plus 1 becomes 0 without
    // a carry into its neighbour.
    WriteLe(image, relocation.rva, width, ReadLe(image, relocation.rva, width) + addend);
  }
  return image;
}

// `actual` must hold at least expected.size() bytes; anything beyond them is not compared.
int64_t FirstDifference(const uint8_t* actual, const std::vector<uint8_t>& expected) {
  for (size_t i = 0; i < expected.size(); ++i) {
    if (actual[i] != expected[i]) return static_cast<int64_t>(i);
  }
  return -1;
}

}  // namespace image_test

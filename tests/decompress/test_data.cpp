/*
 * Produces repeatable inputs for the decompression tests and wraps compressed data in an archive,
 * with small helpers for files and shell commands. The generators draw straight from a seeded
 * mt19937, whose sequence the C++ standard fixes, and reduce it with plain arithmetic, so a seed
 * gives the same bytes with any standard library.
 */
#include "tests/decompress/test_data.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

namespace baton::test {
namespace {

// Low byte first; bits above the sixteenth are dropped, which lets Put32 pass its whole value for
// the low half.
void Put16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(Bytes& b, uint32_t v) {
  Put16(b, v);
  Put16(b, v >> 16);
}

// CRC-16 of LHA archives (polynomial 0x8005, reflected, initial 0).
uint16_t Crc16(const Bytes& data) {
  uint16_t crc = 0;
  for (uint8_t byte : data) {
    crc ^= byte;
    // 0xA001 is 0x8005 with its bits reversed, to suit shifting out the low bit first.
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return crc;
}

}  // namespace

// Appends randomly chosen chunks until the size is reached, then cuts the last one to fit. Adding,
// removing or reordering a pick call changes all the data that follows for the same seed.
Bytes FirmwareLike(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  static const std::vector<Bytes> kPatterns = {
      {0x55, 0x48, 0x89, 0xE5},       {0x48, 0x83, 0xEC},    {0x48, 0x8B, 0x45},
      {0x48, 0x89, 0x45},             {0xE8},                {0x0F, 0x84},
      {0x48, 0x8D, 0x0D},             {0xC3, 0xCC, 0xCC},    {0x31, 0xC0},
      {0x41, 0x57, 0x41, 0x56, 0x53}, {0x48, 0x85, 0xC0, 0x74}, {0xFF, 0x15}};
  static const char* const kNames[] = {"FirmwareVolume", "BootServices", "LoadImage", "Variable",
                                       "PciRootBridge", "SerialIo", "Decompress", "Handoff"};
  Bytes out;
  while (out.size() < size) {
    switch (pick(6)) {
      case 0: {  // a header: signature, fields, zeros
        out.insert(out.end(), {'M', 'Z', 0x90, 0});
        out.resize(out.size() + 56, 0);
        out.insert(out.end(), {'P', 'E', 0, 0, 0x64, 0x86});
        // About three in four of the twelve fields are zero, which leaves short zero runs between
        // varied values.
        for (int i = 0; i < 12; ++i) Put32(out, pick(4) == 0 ? pick(1u << 20) : 0);
        break;
      }
      case 1:
      case 2: {  // a function
        const int n = 8 + pick(40);
        for (int i = 0; i < n; ++i) {
          const Bytes& p = kPatterns[pick(static_cast<uint32_t>(kPatterns.size()))];
          out.insert(out.end(), p.begin(), p.end());
          // The optional operands break up the repeated patterns, so matches differ in length and
          // distance.
          if (pick(2)) out.push_back(static_cast<uint8_t>(pick(4) * 8));
          if (pick(3) == 0) Put32(out, pick(1u << 16));
        }
        break;
      }
      case 3: {  // a pointer table
        uint32_t base = 0x1000 + pick(1u << 16);
        for (int i = 0, n = 4 + pick(24); i < n; ++i) {
          // Entries are 8 bytes: a low half that rises by 8 to 71 each time and a zero high half.
          Put32(out, base += 8 + pick(64));
          Put32(out, 0);
        }
        break;
      }
      case 4: {  // UTF-16 names and a GUID
        for (int i = 0, n = 1 + pick(4); i < n; ++i) {
          for (const char* c = kNames[pick(8)]; *c; ++c) Put16(out, static_cast<uint8_t>(*c));
          Put16(out, 0);
        }
        for (int i = 0; i < 4; ++i) Put32(out, 0x8BE4DF61u + i * 0x1000193u * (1 + pick(2)));
        break;
      }
      default:  // padding to the next 4 KiB boundary, sometimes
        // Rounds up, so 5000 bytes grow to 8192, while a size already on a boundary stays as it
        // is.
        if (pick(4) == 0) out.resize((out.size() + 4095) & ~size_t{4095}, 0);
        break;
    }
  }
  out.resize(size);
  return out;
}

Bytes TextLike(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  static const char* const kWords[] = {
      "the", "of", "and", "a", "to", "in", "is", "that", "stream", "block", "decoder", "table",
      "length", "position", "code", "symbol", "match", "literal", "output", "bytes", "header",
      "firmware", "image", "section", "relocation", "services", "returns", "status", "each",
      "bits", "read", "first", "last", "when", "which", "its", "from", "with", "buffer"};
  constexpr uint32_t kCount = sizeof(kWords) / sizeof(kWords[0]);
  Bytes out;
  uint32_t column = 0;
  bool capital = true;
  while (out.size() < size) {
    // Skewed choice: the square of a uniform number favours early words.
    const uint32_t u = rng() % 1024;
    // With 39 words, u = 512 gives 256 and then index 9, so the lower half of the range reaches
    // only the first ten words. The largest u, 1023, gives index 38, the last one.
    const char* word = kWords[(u * u / 1024) * kCount / 1024];
    for (const char* c = word; *c; ++c) {
      // Subtracting 32 makes an ASCII lower-case letter upper case, so the vocabulary must start
      // with such letters.
      out.push_back(static_cast<uint8_t>(capital && c == word ? *c - 32 : *c));
    }
    capital = false;
    column += static_cast<uint32_t>(std::char_traits<char>::length(word)) + 1;
    if (rng() % 9 == 0) {
      out.push_back('.');
      capital = true;
    } else if (rng() % 7 == 0) {
      out.push_back(',');
    }
    // The column counts each word and one separator but not punctuation, so line lengths vary a
    // little around the limit.
    if (column > 70) {
      out.push_back('\n');
      column = 0;
    } else {
      out.push_back(' ');
    }
  }
  out.resize(size);
  return out;
}

Bytes RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(size);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// The stream must hold at least its 8-byte header, or the size subtraction wraps around. The CRC
// covers the original data, not the compressed bytes.
Bytes LzhArchive(const std::string& method, const Bytes& stream, const Bytes& original) {
  const std::string name = "data";
  Bytes header;
  header.insert(header.end(), method.begin(), method.end());
  Put32(header, static_cast<uint32_t>(stream.size() - 8));
  Put32(header, static_cast<uint32_t>(original.size()));
  Put32(header, 0x00210000);  // DOS time stamp: 1980-01-01
  header.push_back(0x20);     // attribute: archive
  header.push_back(0);        // level 0
  header.push_back(static_cast<uint8_t>(name.size()));
  header.insert(header.end(), name.begin(), name.end());
  Put16(header, Crc16(original));
  uint8_t checksum = 0;
  for (uint8_t b : header) checksum = static_cast<uint8_t>(checksum + b);
  // Neither of these two bytes counts itself or the other. A five-character method and the name
  // "data" give a header size of 26.
  Bytes archive = {static_cast<uint8_t>(header.size()), checksum};
  archive.insert(archive.end(), header.begin(), header.end());
  archive.insert(archive.end(), stream.begin() + 8, stream.end());
  archive.push_back(0);  // end of archive
  return archive;
}

// A file that cannot be opened yields an empty vector, so callers that need the data check for
// that.
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Replaces existing contents; the stream closes on return, so a command run afterwards can read
// the file.
void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool HaveTool(const std::string& tool) {
  return RunShell("command -v " + tool + " >/dev/null 2>&1");
}

bool RunShell(const std::string& command) { return std::system(command.c_str()) == 0; }

// mkdtemp replaces the X characters in place, so the string must be writable and then holds the
// created path. Failure gives an empty string, and removing the directory is left to the caller.
std::string TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "baton-decompress-XXXXXX").string();
  return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

}  // namespace baton::test

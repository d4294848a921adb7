// Writes the fuzz targets' seed corpora from the test fixtures.
//
//   fuzz_seeds OUT_DIR FILE...
//
// Each FILE is an EFI image (built or from a Debian package), an LZH archive
// made by a peer compressor (name ending in .lzh), or any other file.  Into
// OUT_DIR/<target>/ go:
//   image_loader  every image, and its TE form when it converts;
//   decompress    the streams of both variants of every image and TE form
//                 (their first 16 KiB), and every -lh5- or -lh7- archive
//                 member as a stream (the same block format behind the
//                 8-byte header);
//   compressor    the first 4 KiB of every file;
//   hob_list      hand-off lists in the target's input form: empty, with
//                 free memory for all, some or none of the seven records,
//                 with records of other types, and with some of the seven
//                 GUIDs already present.
// File names are derived from the contents, so reruns add nothing new.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "entry/entry.h"
#include "host/compressor/compressor.h"
#include "host/imagefile/image_file.h"
#include "host/lzh/lzh.h"
#include "host/te/te_image.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

void Write(const fs::path& dir, const std::string& stem, const Bytes& bytes) {
  uint64_t hash = 0xCBF29CE484222325;
  for (uint8_t b : bytes) hash = (hash ^ b) * 0x100000001B3;
  fs::create_directories(dir);
  char name[32];
  std::snprintf(name, sizeof name, "-%016llx", static_cast<unsigned long long>(hash));
  std::ofstream out(dir / (stem + name), std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes Prefix(const Bytes& bytes, size_t size) {
  return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(size, bytes.size())));
}

bool IsImage(const Bytes& file) {
  return file.size() >= 2 && (ReadLe16(file.data()) == 0x5A4D || ReadLe16(file.data()) == 0x5A56);
}

void WriteStreams(const fs::path& out, const std::string& stem, const Bytes& data) {
  using namespace baton::compressor;
  for (const Variant variant : {Variant::kFourBit, Variant::kFiveBit}) {
    const char* name = variant == Variant::kFourBit ? "-4bit" : "-5bit";
    Write(out / "decompress", stem + name, Compress(data, {variant, Level::kFast, 0}));
  }
}

// A peer's "-lh5-" or "-lh7-" member as a stream of the variant it matches.
void WritePeerStream(const fs::path& out, const std::string& stem, const Bytes& archive) {
  const std::optional<baton::lzh::Member> member = baton::lzh::ReadMember(archive);
  if (!member || (member->method != "-lh5-" && member->method != "-lh7-")) return;
  Write(out / "decompress", stem + member->method, baton::lzh::EfiStream(*member));
}

// A hand-off list input: the 15-byte header (no PHIT field moved, `free`
// bytes of free memory), then the records.
Bytes HobInput(uint16_t free, const std::vector<Bytes>& records) {
  Bytes input(15, 0);
  WriteLe16(input.data() + 1, free);
  for (const Bytes& record : records) input.insert(input.end(), record.begin(), record.end());
  return input;
}

Bytes HobRecord(uint16_t type, uint16_t length, const EFI_GUID* name) {
  Bytes record(length, 0x5A);
  WriteLe16(record.data(), type);
  WriteLe16(record.data() + 2, length);
  if (name != nullptr) std::copy(name->bytes, name->bytes + 16, record.begin() + 8);
  return record;
}

void WriteHobLists(const fs::path& dir) {
  const Bytes other = HobRecord(0x0003, 48, nullptr);
  const Bytes loader = HobRecord(0x0004, 32, &ImageLoaderTableGuid);
  const Bytes status = HobRecord(0x0004, 40, &ReportStatusGuid);
  const Bytes stranger = HobRecord(0x0004, 24, &ImageLoaderTableGuid);
  Write(dir, "empty-room-for-all", HobInput(224, {}));
  Write(dir, "empty-room-for-three", HobInput(100, {}));
  Write(dir, "empty-no-room", HobInput(31, {}));
  Write(dir, "others-and-two-published", HobInput(160, {other, loader, other, status}));
  Write(dir, "guid-record-without-data", HobInput(224, {other, stranger}));
  Write(dir, "end-record-moved", [&] {
    Bytes input = HobInput(224, {other});
    input[0] = 1;  // EfiEndOfHobList moved down by 40 bytes
    WriteLe16(input.data() + 3, 40);
    return input;
  }());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: fuzz_seeds OUT_DIR FILE...\n");
    return 2;
  }
  const fs::path out = argv[1];
  WriteHobLists(out / "hob_list");
  for (int i = 2; i < argc; ++i) {
    Bytes file;
    if (!baton::ReadFileBytes(argv[i], &file)) {
      std::fprintf(stderr, "fuzz_seeds: cannot read %s\n", argv[i]);
      return 1;
    }
    const std::string stem = fs::path(argv[i]).filename().string();
    Write(out / "compressor", stem, Prefix(file, 4096));
    if (stem.ends_with(".lzh")) {
      WritePeerStream(out, stem, file);
      continue;
    }
    if (!IsImage(file)) continue;
    Write(out / "image_loader", stem, file);
    WriteStreams(out, stem, Prefix(file, 16384));
    const baton::TeConversion te = baton::ConvertPeToTe(file);
    if (!te.error.empty()) continue;
    Write(out / "image_loader", stem + "-te", te.image);
    WriteStreams(out, stem + "-te", Prefix(te.image, 16384));
  }
  return 0;
}

#include "bench/corpus.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <zlib.h>


namespace baton::bench {
namespace {

uint32_t Le32(const Bytes& bytes, size_t offset) {
  return uint32_t{bytes[offset]} | uint32_t{bytes[offset + 1]} << 8 |
         uint32_t{bytes[offset + 2]} << 16 | uint32_t{bytes[offset + 3]} << 24;
}

// Level-2 LZH header: u16 total header size, the 5-byte method, u32 packed
// size, u32 original size, u32 time, a reserved byte, the level byte (2),
// then CRC, OS and extended headers up to the total header size.  The
// member's data follows the header.
constexpr size_t kMethodOffset = 2;
constexpr size_t kMethodSize = 5;
constexpr size_t kPackedSizeOffset = 7;
constexpr size_t kOriginalSizeOffset = 11;
constexpr size_t kLevelOffset = 20;
constexpr size_t kLevelTwoMinimumHeader = 26;

}  // namespace

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

LzhMember ReadLzhMember(const Bytes& archive, const std::string& expected_method) {
  if (archive.size() < kLevelTwoMinimumHeader || archive[kLevelOffset] != 2)
    throw std::runtime_error("not an LZH archive with a level-2 header");
  const size_t header_size = archive[0] | size_t{archive[1]} << 8;
  const uint32_t packed_size = Le32(archive, kPackedSizeOffset);
  if (header_size < kLevelTwoMinimumHeader || header_size > archive.size() ||
      archive.size() - header_size < packed_size)
    throw std::runtime_error("LZH member cut short");
  LzhMember member;
  member.method.assign(archive.begin() + kMethodOffset, archive.begin() + kMethodOffset + kMethodSize);
  if (member.method != expected_method)
    throw std::runtime_error("LZH member stored as " + member.method + ", not " + expected_method);
  member.original_size = Le32(archive, kOriginalSizeOffset);
  member.data.assign(archive.begin() + header_size, archive.begin() + header_size + packed_size);
  return member;
}

Bytes EfiStream(const LzhMember& member) {
  Bytes stream(8);
  const uint32_t fields[2] = {static_cast<uint32_t>(member.data.size()), member.original_size};
  for (int field = 0; field < 2; ++field)
    for (int byte = 0; byte < 4; ++byte) stream[field * 4 + byte] = static_cast<uint8_t>(fields[field] >> (8 * byte));
  stream.insert(stream.end(), member.data.begin(), member.data.end());
  return stream;
}

bool DecodeThroughTable(const DecompressTableLayout& table, const Bytes& stream, Bytes& output, Bytes& scratch) {
  const auto size = static_cast<uint32_t>(stream.size());
  uint32_t destination_size = 0;
  uint32_t scratch_size = 0;
  if (table.GetInfo(&table, stream.data(), size, &destination_size, &scratch_size) != EFI_SUCCESS ||
      destination_size != output.size())
    return false;
  if (scratch.size() < scratch_size) scratch.resize(scratch_size);
  return table.Decompress(&table, stream.data(), size, output.data(), destination_size, scratch.data(),
                          scratch_size) == EFI_SUCCESS;
}

const DecompressTableLayout& HostTable(int variant) {
  // The published layout, holding the host build's functions.
  static constexpr DecompressTableLayout kFourBit = {&GetInfo, &DecompressFourBit};
  static constexpr DecompressTableLayout kFiveBit = {&GetInfo, &DecompressFiveBit};
  return variant == 4 ? kFourBit : kFiveBit;
}

Bytes ZlibLevel9(const Bytes& original) {
  uLongf size = compressBound(original.size());
  Bytes compressed(size);
  if (compress2(compressed.data(), &size, original.data(), original.size(), 9) != Z_OK) return {};
  compressed.resize(size);
  return compressed;
}

Corpus ReadCorpus(const std::string& dir) {
  Corpus corpus;
  for (const char* name : {"firmware", "text"}) {
    const std::string stem = dir + "/" + name;
    CorpusHalf half;
    half.name = name;
    half.original = ReadFile(stem + ".bin");
    half.gzip9_size = ReadFile(stem + ".gz").size();
    half.lh5 = ReadLzhMember(ReadFile(stem + ".lh5.lzh"), "-lh5-");
    half.lh7 = ReadLzhMember(ReadFile(stem + ".lh7.lzh"), "-lh7-");
    corpus.halves.push_back(std::move(half));
  }
  std::ifstream list(dir + "/images.txt");
  for (std::string path; std::getline(list, path);)
    if (!path.empty()) corpus.images.push_back(path);
  if (corpus.images.empty()) throw std::runtime_error("no images listed in " + dir + "/images.txt");
  return corpus;
}

void Register(const BenchOptions& options, const std::string& name,
              std::function<void(benchmark::State&)> body) {
  benchmark::internal::Benchmark* bench = benchmark::RegisterBenchmark(name.c_str(), std::move(body));
  if (options.smoke) bench->Iterations(1);
}

void Require(bool ok, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "check failed: %s\n", what.c_str());
  std::exit(1);
}

void RequireSame(const std::string& what, const Bytes& got, const Bytes& want) {
  if (got == want) return;
  size_t first = 0;
  while (first < got.size() && first < want.size() && got[first] == want[first]) ++first;
  Require(false, what + ": output of " + std::to_string(got.size()) + " bytes differs from the " +
                     std::to_string(want.size()) + " original bytes at byte " + std::to_string(first));
}

}  // namespace baton::bench

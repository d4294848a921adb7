/*
 * Loads the benchmark inputs and holds the helpers the benchmark programs share. ReadCorpus builds
 * each half from its raw, gzip and two LZH files and reports bad input by throwing, while the
 * Require checks print to stderr and end the process. DecodeThroughTable works on whichever table
 * it is handed, so the host functions and a loaded image go through the same calls.
 */
#include "bench/corpus.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>

#include <zlib.h>


namespace baton::bench {
namespace {

// The one member of a peer's archive, made with `method`.
lzh::Member RequireMember(const Bytes& archive, const std::string& method) {
  std::optional<lzh::Member> member = lzh::ReadMember(archive);
  if (!member) throw std::runtime_error("not a one-member LZH archive, or cut short");
  if (member->method != method)
    throw std::runtime_error("LZH member stored as " + member->method + ", not " + method);
  // The move is needed because *member is an lvalue, which would otherwise be copied along with
  // its data.
  return std::move(*member);
}

}  // namespace

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool DecodeThroughTable(const DecompressTableLayout& table, const Bytes& stream, Bytes& output, Bytes& scratch) {
  const auto size = static_cast<uint32_t>(stream.size());
  uint32_t destination_size = 0;
  uint32_t scratch_size = 0;
  // The size check comes before Decompress, which is told it may write destination_size bytes into
  // output.
  if (table.GetInfo(&table, stream.data(), size, &destination_size, &scratch_size) != EFI_SUCCESS ||
      destination_size != output.size())
    return false;
  // The buffer never shrinks, so a caller that keeps it across calls pays for the allocation once,
  // outside most timed iterations.
  if (scratch.size() < scratch_size) scratch.resize(scratch_size);
  return table.Decompress(&table, stream.data(), size, output.data(), destination_size, scratch.data(),
                          scratch_size) == EFI_SUCCESS;
}

const DecompressTableLayout& HostTable(int variant) {
  // The published layout, holding the host build's functions.
  static constexpr DecompressTableLayout kFourBit = {&GetInfo, &DecompressFourBit};
  // Static storage lets callers keep the returned reference for the whole run.
  static constexpr DecompressTableLayout kFiveBit = {&GetInfo, &DecompressFiveBit};
  return variant == 4 ? kFourBit : kFiveBit;
}

Bytes ZlibLevel9(const Bytes& original) {
  // In: the capacity, set to zlib's worst case; out: the bytes written, to which the vector is
  // then cut.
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
    half.lh5 = RequireMember(ReadFile(stem + ".lh5.lzh"), "-lh5-");
    half.lh7 = RequireMember(ReadFile(stem + ".lh7.lzh"), "-lh7-");
    corpus.halves.push_back(std::move(half));
  }
  // A list that cannot be opened yields no lines, so it ends in the same error as an empty one.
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
  // When one buffer is a prefix of the other, the shorter length is reported: 3 matching bytes
  // against 5 gives byte 3.
  size_t first = 0;
  while (first < got.size() && first < want.size() && got[first] == want[first]) ++first;
  Require(false, what + ": output of " + std::to_string(got.size()) + " bytes differs from the " +
                     std::to_string(want.size()) + " original bytes at byte " + std::to_string(first));
}

}  // namespace baton::bench

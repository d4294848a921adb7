// Compression: size and speed (bytes of input per second) of the project's
// compressor, both variants at both levels, against zlib at level 9, on each
// half of the corpus:
//
//   compress/<half>/baton4-fast, baton4-best, baton5-fast, baton5-best
//   compress/<half>/zlib9
//
// Each benchmark reports its output size in the counter `compressed_bytes`.
// The peers' sizes that no library here makes go into the run's context:
// `<half>.original_bytes`, `<half>.gzip9_bytes` (the gzip -9 -n file) and
// `<half>.lh5_bytes`, `<half>.lh7_bytes` (jlha's member data with the 8-byte
// stream header in front, so that they compare with the project's streams,
// which carry that header).
//
// Before timing, every stream is decoded back to the exact original: the
// project's with the driver's decoder, zlib's with zlib.
#include <zlib.h>

#include <memory>
#include <utility>

#include "bench/corpus.h"
#include "host/compressor/compressor.h"

namespace baton::bench {
namespace {

using Compressor = std::function<Bytes(const Bytes& input)>;

void RegisterCompressor(const BenchOptions& options, const CorpusHalf& half, const std::string& compressor,
                        const Compressor& compress, const std::function<bool(const Bytes&, Bytes&)>& decode) {
  const std::string name = "compress/" + half.name + "/" + compressor;
  const Bytes stream = compress(half.original);
  Bytes decoded(half.original.size());
  Require(decode(stream, decoded), name + ": its stream does not decode");
  RequireSame(name + " (decoded)", decoded, half.original);
  const size_t size = stream.size();
  auto original = std::make_shared<const Bytes>(half.original);
  Register(options, name, [compress, original, size](benchmark::State& state) {
    for (auto _ : state) {
      const Bytes stream = compress(*original);
      if (stream.size() != size) state.SkipWithError("the output changed between runs");
      benchmark::DoNotOptimize(stream.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * original->size()));
    state.counters["compressed_bytes"] = static_cast<double>(size);
  });
}

bool ZlibDecode(const Bytes& stream, Bytes& output) {
  uLongf size = output.size();
  return uncompress(output.data(), &size, stream.data(), stream.size()) == Z_OK && size == output.size();
}

void RegisterHalf(const BenchOptions& options, const CorpusHalf& half) {
  for (const int variant : {4, 5}) {
    for (const auto& [level, level_name] :
         {std::pair{compressor::Level::kFast, "fast"}, std::pair{compressor::Level::kBest, "best"}}) {
      compressor::Options settings;
      settings.variant = variant == 4 ? compressor::Variant::kFourBit : compressor::Variant::kFiveBit;
      settings.level = level;
      auto scratch = std::make_shared<Bytes>();
      RegisterCompressor(
          options, half, "baton" + std::to_string(variant) + "-" + level_name,
          [settings](const Bytes& input) { return compressor::Compress(input, settings); },
          [variant, scratch](const Bytes& stream, Bytes& output) {
            return DecodeThroughTable(HostTable(variant), stream, output, *scratch);
          });
    }
  }
  RegisterCompressor(options, half, "zlib9", ZlibLevel9, ZlibDecode);

  const std::string key = half.name + ".";
  benchmark::AddCustomContext(key + "original_bytes", std::to_string(half.original.size()));
  benchmark::AddCustomContext(key + "gzip9_bytes", std::to_string(half.gzip9_size));
  benchmark::AddCustomContext(key + "lh5_bytes", std::to_string(lzh::EfiStream(half.lh5).size()));
  benchmark::AddCustomContext(key + "lh7_bytes", std::to_string(lzh::EfiStream(half.lh7).size()));
}

}  // namespace
}  // namespace baton::bench

void RegisterBenchmarks(const baton::bench::BenchOptions& options) {
  const baton::bench::Corpus corpus = baton::bench::ReadCorpus(options.corpus_dir);
  for (const baton::bench::CorpusHalf& half : corpus.halves) baton::bench::RegisterHalf(options, half);
}

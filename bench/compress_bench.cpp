// Compression: size and speed (bytes of input per second) of the project's
// compressor, both variants at both levels, against zlib at level 9, on each
// half of the corpus:
//
//   compress/<half>/baton4-fast, baton4-best, baton5-fast, baton5-best
//   compress/<half>/baton4-best-8threads, baton5-best-8threads
//   compress/<half>/zlib9
//
// Each benchmark reports its output size in the counter `compressed_bytes`
// and the most heap one compression held at once, per input byte, in
// `peak_heap_per_byte`.  One thread's speed is measured in CPU time, as the
// peers'; the 8-thread speed in wall-clock time, which is what threads
// shorten (and which only grows when the machine is busy).
// The peers' sizes that no library here makes go into the run's context:
// `<half>.original_bytes`, `<half>.gzip9_bytes` (the gzip -9 -n file) and
// `<half>.lh5_bytes`, `<half>.lh7_bytes` (jlha's member data with the 8-byte
// stream header in front, so that they compare with the project's streams,
// which carry that header).
//
// Before timing, every stream is decoded back to the exact original: the
// project's with the driver's decoder, zlib's with zlib.
#include <malloc.h>
#include <zlib.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

#include "bench/corpus.h"
#include "host/compressor/compressor.h"

namespace {

// The heap in use and the most of it in use since it was last set, as
// every allocation of the process goes through the operators below.
std::atomic<size_t> heap_in_use{0};
std::atomic<size_t> heap_peak{0};

// The block for one allocation, or null.
void* Allocate(size_t size, size_t alignment = alignof(std::max_align_t)) {
  size = size == 0 ? 1 : size;
  void* p = alignment <= alignof(std::max_align_t)
                ? std::malloc(size)
                : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
  if (p == nullptr) return nullptr;
  const size_t now = heap_in_use.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  size_t peak = heap_peak.load();
  while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void Release(void* p) {
  if (p == nullptr) return;
  heap_in_use.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

// Every form of the operators, so that no block is taken by one kind and
// given back by another.
void* operator new(size_t size) {
  if (void* p = Allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t size, std::align_val_t alignment) {
  if (void* p = Allocate(size, static_cast<size_t>(alignment))) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new[](size_t size, std::align_val_t alignment) { return operator new(size, alignment); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new(size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return Allocate(size, static_cast<size_t>(alignment));
}
void* operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return Allocate(size, static_cast<size_t>(alignment));
}
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { Release(p); }

namespace baton::bench {
namespace {

using Compressor = std::function<Bytes(const Bytes& input)>;

void RegisterCompressor(const BenchOptions& options, const CorpusHalf& half, const std::string& compressor,
                        const Compressor& compress, const std::function<bool(const Bytes&, Bytes&)>& decode,
                        bool wall_clock = false) {
  const std::string name = "compress/" + half.name + "/" + compressor;
  // The peak counts what the compression holds beyond what was in use
  // before it, its output included.
  const size_t before = heap_in_use.load();
  heap_peak.store(before);
  const Bytes stream = compress(half.original);
  const double peak_per_byte =
      static_cast<double>(heap_peak.load() - before) / static_cast<double>(std::max<size_t>(half.original.size(), 1));
  Bytes decoded(half.original.size());
  Require(decode(stream, decoded), name + ": its stream does not decode");
  RequireSame(name + " (decoded)", decoded, half.original);
  const size_t size = stream.size();
  auto original = std::make_shared<const Bytes>(half.original);
  auto body = [compress, original, size, peak_per_byte](benchmark::State& state) {
    for (auto _ : state) {
      const Bytes stream = compress(*original);
      if (stream.size() != size) state.SkipWithError("the output changed between runs");
      benchmark::DoNotOptimize(stream.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * original->size()));
    state.counters["compressed_bytes"] = static_cast<double>(size);
    state.counters["peak_heap_per_byte"] = peak_per_byte;
  };
  if (!wall_clock) {
    Register(options, name, body);
    return;
  }
  benchmark::internal::Benchmark* bench = benchmark::RegisterBenchmark(name.c_str(), body);
  bench->UseRealTime();
  if (options.smoke) bench->Iterations(1);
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
      auto decode = [variant, scratch](const Bytes& stream, Bytes& output) {
        return DecodeThroughTable(HostTable(variant), stream, output, *scratch);
      };
      const std::string name = "baton" + std::to_string(variant) + "-" + level_name;
      RegisterCompressor(
          options, half, name, [settings](const Bytes& input) { return compressor::Compress(input, settings); },
          decode);
      if (level != compressor::Level::kBest) continue;
      compressor::Options threaded = settings;
      threaded.threads = 8;
      const Bytes one_thread = compressor::Compress(half.original, settings);
      RequireSame(name + "-8threads (the stream of one thread)", compressor::Compress(half.original, threaded),
                  one_thread);
      RegisterCompressor(
          options, half, name + "-8threads",
          [threaded](const Bytes& input) { return compressor::Compress(input, threaded); }, decode, true);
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

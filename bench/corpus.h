// The benchmark corpus as bench/make_corpus.py leaves it in a folder, and the
// shared frame of the benchmark executables.
//
// Each half (firmware-like, text) is one file `<half>.bin`, with the peers'
// forms beside it: `<half>.gz` (gzip -9) and `<half>.lh5.lzh`,
// `<half>.lh7.lzh` (one-member LZH archives made by jlha).  `images.txt`
// lists the image files of the loading benchmark.
//
// Every executable checks, before anything is timed, that each decoder it
// times turns its input into the exact original bytes; a mismatch ends the
// run with a message and exit status 1, so a fast wrong answer never shows
// as a figure.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "entry/entry.h"
#include "host/lzh/lzh.h"

namespace baton::bench {

using Bytes = std::vector<uint8_t>;

// The whole file; throws std::runtime_error when it cannot be read.
Bytes ReadFile(const std::string& path);

struct CorpusHalf {
  std::string name;  // "firmware" or "text"
  Bytes original;
  uint64_t gzip9_size = 0;  // size of gzip -9 -n output
  lzh::Member lh5;
  lzh::Member lh7;
};

struct Corpus {
  std::vector<CorpusHalf> halves;
  std::vector<std::string> images;
};

Corpus ReadCorpus(const std::string& dir);

struct BenchOptions {
  std::string corpus_dir;
  bool smoke = false;  // one iteration of each benchmark
};

// Registers one benchmark; with `smoke` it runs a single iteration.
void Register(const BenchOptions& options, const std::string& name,
              std::function<void(benchmark::State&)> body);

// Decodes `stream` through a published decompression table, as a caller
// does: GetInfo, then Decompress into `output`, which must have the
// decompressed size; `scratch` grows to what GetInfo asks for.
bool DecodeThroughTable(const DecompressTableLayout& table, const Bytes& stream, Bytes& output, Bytes& scratch);

// A table of the published layout holding the host build's GetInfo and
// Decompress of the 4-bit or the 5-bit variant.
const DecompressTableLayout& HostTable(int variant);

// zlib's compress2 at level 9 (zlib format); empty when zlib fails.
Bytes ZlibLevel9(const Bytes& original);

// Ends the run (exit status 1) when `got` is not exactly `want`.
void RequireSame(const std::string& what, const Bytes& got, const Bytes& want);
// Ends the run when `ok` is false.
void Require(bool ok, const std::string& what);

}  // namespace baton::bench

// Defined by each benchmark executable: reads what it needs from the corpus,
// checks every decoder's output and registers its benchmarks.
void RegisterBenchmarks(const baton::bench::BenchOptions& options);

// The frame every benchmark executable shares: its own flags, the checks
// that end a run before timing, then Google Benchmark's run.
//
//   <bench> --corpus=DIR [--smoke] [Google Benchmark flags...]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "bench/corpus.h"

namespace baton::bench {

void Register(const BenchOptions& options, const std::string& name,
              std::function<void(benchmark::State&)> body) {
  benchmark::internal::Benchmark* bench = benchmark::RegisterBenchmark(name.c_str(), std::move(body));
  if (options.smoke) bench->Iterations(1);
}

void Require(bool ok, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "check failed before timing: %s\n", what.c_str());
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

int main(int argc, char** argv) {
  baton::bench::BenchOptions options;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--corpus=", 9) == 0)
      options.corpus_dir = argv[i] + 9;
    else if (std::strcmp(argv[i], "--smoke") == 0)
      options.smoke = true;
    else
      argv[kept++] = argv[i];
  }
  argc = kept;
  if (options.corpus_dir.empty()) {
    std::fprintf(stderr, "usage: %s --corpus=DIR [--smoke] [benchmark flags]\n", argv[0]);
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  try {
    RegisterBenchmarks(options);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", options.corpus_dir.c_str(), error.what());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

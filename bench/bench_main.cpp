// The main of every benchmark executable: its own flags, the corpus and the
// checks (RegisterBenchmarks), then Google Benchmark's run.
//
//   <bench> --corpus=DIR [--smoke] [Google Benchmark flags...]
#include <cstdio>
#include <cstring>
#include <exception>

#include "bench/corpus.h"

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

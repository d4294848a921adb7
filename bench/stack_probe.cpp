// Paints a stack, runs the published services of baton.efi itself on it and
// reports how deep each one wrote: a measurement of the stack each service
// uses on real work, next to footprint.py's static bound.
//
//   stack_probe --corpus=DIR --out=FILE.json
//
// Each call runs on a fresh 1 MiB stack filled with a pattern (through
// swapcontext); the stack pointer is taken right before the call, and the
// depth is the distance from there to the lowest word that no longer holds
// the pattern, the call's return address included.  The work: GetInfo and
// Decompress of both variants on the corpus halves (the project's own
// streams and jlha's), InspectImage, LoadImage and RelocateImage (with a
// fixup log) of every corpus image, and one call of each other service.
// For the image loader the figure includes the host read callback that the
// loader calls, which belongs to the caller.  ResumeContext leaves its stack
// for the saved one and is not measured.
#include <ucontext.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>

#include "bench/corpus.h"
#include "bench/shipped_image.h"
#include "host/compressor/compressor.h"
#include "host/imagefile/image_file.h"

namespace baton::bench {
namespace {

constexpr size_t kStackWords = (1 << 20) / 8;
constexpr uint64_t kPaint = 0x5AA5C33CA55A3CC3ULL;

// The call under measurement and the stack pointer it was made with; one at
// a time, so plain globals of this tool serve.
std::function<void()>* probe_body;
uintptr_t probe_stack_pointer;
ucontext_t probe_caller;

// Placed right before the call: the stack pointer at the call instruction.
#define MARK_STACK() asm volatile("mov %%rsp, %0" : "=r"(probe_stack_pointer))

void RunProbeBody() { (*probe_body)(); }

uint64_t PaintedDepth(std::function<void()> body) {
  std::vector<uint64_t> stack(kStackWords, kPaint);
  ucontext_t callee;
  Require(getcontext(&callee) == 0, "getcontext failed");
  callee.uc_stack.ss_sp = stack.data();
  callee.uc_stack.ss_size = stack.size() * sizeof(uint64_t);
  callee.uc_link = &probe_caller;
  makecontext(&callee, RunProbeBody, 0);
  probe_body = &body;
  probe_stack_pointer = 0;
  Require(swapcontext(&probe_caller, &callee) == 0, "swapcontext failed");
  size_t lowest = 0;
  while (lowest < stack.size() && stack[lowest] == kPaint) ++lowest;
  const auto lowest_address = reinterpret_cast<uintptr_t>(stack.data() + lowest);
  Require(probe_stack_pointer != 0 && lowest_address <= probe_stack_pointer, "the probe did not mark its call");
  return probe_stack_pointer - lowest_address;
}

class Probes {
 public:
  void Measure(const std::string& service, std::function<void()> body) {
    uint64_t& deepest = deepest_[service];
    deepest = std::max(deepest, PaintedDepth(std::move(body)));
  }
  void Write(const std::string& path) const {
    std::ofstream out(path);
    out << "{\n";
    for (auto it = deepest_.begin(); it != deepest_.end(); ++it)
      out << "  \"" << it->first << "\": " << it->second << (std::next(it) == deepest_.end() ? "\n" : ",\n");
    out << "}\n";
    for (const auto& [service, depth] : deepest_) std::printf("  %-40s %6llu bytes\n", service.c_str(),
                                                             static_cast<unsigned long long>(depth));
  }

 private:
  std::map<std::string, uint64_t> deepest_;
};

void ProbeDecoding(Probes& probes, const ShippedImage& image, const CorpusHalf& half) {
  for (const int variant : {4, 5}) {
    const std::string name = variant == 4 ? "EFI_DECOMPRESS_PROTOCOL" : "ExtendedDecompressTable";
    const DecompressTableLayout& table = image.Decompress(variant);
    compressor::Options settings;
    settings.variant = variant == 4 ? compressor::Variant::kFourBit : compressor::Variant::kFiveBit;
    for (const Bytes& stream : {compressor::Compress(half.original, settings),
                                lzh::EfiStream(variant == 4 ? half.lh5 : half.lh7)}) {
      // Between the mark and the call nothing but the call may use the
      // stack, so every argument is a plain value by then.
      const uint8_t* source = stream.data();
      const auto size = static_cast<uint32_t>(stream.size());
      uint32_t destination_size = 0;
      uint32_t scratch_size = 0;
      probes.Measure(name + ".GetInfo", [&] {
        MARK_STACK();
        table.GetInfo(&table, source, size, &destination_size, &scratch_size);
      });
      Bytes output(destination_size);
      Bytes scratch(scratch_size);
      uint8_t* destination = output.data();
      uint8_t* work = scratch.data();
      EFI_STATUS status = EFI_LOAD_ERROR;
      probes.Measure(name + ".Decompress", [&] {
        MARK_STACK();
        status = table.Decompress(&table, source, size, destination, destination_size, work, scratch_size);
      });
      Require(status == EFI_SUCCESS && output == half.original, name + ": the probed decode went wrong");
    }
  }
}

void ProbeLoading(Probes& probes, const ShippedImage& image, const std::string& path) {
  const ImageLoaderTableLayout& loader = image.Loader();
  const Bytes file = ReadFile(path);
  ImageContext context = ContextForFile(file);
  EFI_STATUS status = EFI_LOAD_ERROR;
  probes.Measure("ImageLoaderTable.InspectImage", [&] {
    MARK_STACK();
    status = loader.InspectImage(&loader, &context);
  });
  Require(status == EFI_SUCCESS, path + ": probed inspection failed");
  ImageBuffer memory(context.image_size, 4096);
  context.base_address = memory.address();
  probes.Measure("ImageLoaderTable.LoadImage", [&] {
    MARK_STACK();
    status = loader.LoadImage(&loader, &context);
  });
  Require(status == EFI_SUCCESS, path + ": probed loading failed");
  Bytes log(context.fixup_log_size);
  context.fixup_log = log.data();
  probes.Measure("ImageLoaderTable.RelocateImage", [&] {
    MARK_STACK();
    status = loader.RelocateImage(&loader, &context);
  });
  Require(status == EFI_SUCCESS, path + ": probed relocation failed");
}

void ProbeOthers(Probes& probes, const ShippedImage& image) {
  const auto& flush = image.Table<CacheFlushTableLayout>("CacheFlushTable");
  probes.Measure("CacheFlushTable.FlushCache", [&] {
    MARK_STACK();
    flush.FlushCache();
  });
  const ImageLoaderTableLayout& loader = image.Loader();
  probes.Measure("ImageLoaderTable.UnloadImage", [&] {
    MARK_STACK();
    loader.UnloadImage();
  });
  const auto& jump = image.Table<JumpContextTableLayout>("JumpContextTable");
  JumpContext saved{};
  probes.Measure("JumpContextTable.SaveContext", [&] {
    MARK_STACK();
    jump.SaveContext(&jump, &saved);
  });
  const auto& hooks = image.Table<MachineRelocateTableLayout>("MachineRelocateTable");
  uint16_t entry = 0xA000;
  uint8_t field[8] = {};
  uint8_t* cursor = nullptr;
  probes.Measure("MachineRelocateTable.first hook", [&] {
    MARK_STACK();
    hooks.FirstHook(&entry, field, &cursor, 0x1000);
  });
  probes.Measure("MachineRelocateTable.second hook", [&] {
    MARK_STACK();
    hooks.SecondHook(&entry, field, &cursor, 0x1000);
  });
}

}  // namespace
}  // namespace baton::bench

int main(int argc, char** argv) {
  std::string corpus_dir, out;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--corpus=", 9) == 0) corpus_dir = argv[i] + 9;
    if (std::strncmp(argv[i], "--out=", 6) == 0) out = argv[i] + 6;
  }
  if (corpus_dir.empty() || out.empty()) {
    std::fprintf(stderr, "usage: %s --corpus=DIR --out=FILE.json\n", argv[0]);
    return 2;
  }
  using namespace baton::bench;
  const Corpus corpus = ReadCorpus(corpus_dir);
  const ShippedImage& image = LoadShippedImage();
  Probes probes;
  for (const CorpusHalf& half : corpus.halves) ProbeDecoding(probes, image, half);
  for (const std::string& path : corpus.images) ProbeLoading(probes, image, path);
  ProbeOthers(probes, image);
  std::printf("deepest stack written by each service of %s:\n", BATON_EFI_PATH);
  probes.Write(out);
  return 0;
}

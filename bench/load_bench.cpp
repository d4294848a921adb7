// Loading: InspectImage + LoadImage + RelocateImage of each real image from
// a memory-backed read callback, against a plain memcpy of SizeOfImage
// bytes.  All write into memory that was provided and touched beforehand.
//
//   load/<image>/baton   the host build of the loader;
//   load/<image>/image   the same calls through baton.efi's own
//                        ImageLoaderTable (the code as shipped);
//   load/<image>/memcpy  the copy of SizeOfImage bytes.
//
// Before timing, each image is loaded once and checked against the file:
// the headers and every section's raw bytes where the section belongs, the
// rest of each section zero, and relocation reversible (rebasing back to the
// linked base gives the unrelocated bytes again).
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>

#include "bench/corpus.h"
#include "bench/shipped_image.h"
#include "common/bytes.h"
#include "host/imagefile/image_file.h"

namespace baton::bench {
namespace {

// The section table as the PE/COFF format lays it out, read independently
// of the loader.
struct Section {
  uint32_t virtual_size, virtual_address, raw_size, raw_offset;
};

std::vector<Section> Sections(const Bytes& file, const std::string& name) {
  Require(file.size() >= 64, name + ": too short for an MS-DOS header");
  const uint32_t pe = ReadLe32(&file[0x3C]);
  Require(pe < file.size() && file.size() - pe >= 24, name + ": no file header");
  const uint32_t count = ReadLe16(&file[pe + 6]);
  const uint64_t table = uint64_t{pe} + 24 + ReadLe16(&file[pe + 20]);
  Require(table <= file.size() && (file.size() - table) / 40 >= count, name + ": section table cut short");
  std::vector<Section> sections;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* header = &file[table + 40 * i];
    sections.push_back({ReadLe32(header + 8), ReadLe32(header + 12), ReadLe32(header + 16), ReadLe32(header + 20)});
  }
  return sections;
}

void CheckLayout(const std::string& name, const Bytes& file, const uint8_t* memory, const ImageContext& context) {
  Require(context.header_size <= file.size() && std::memcmp(memory, file.data(), context.header_size) == 0,
          name + ": headers not copied");
  for (const Section& section : Sections(file, name)) {
    const uint32_t copied = std::min(section.virtual_size, section.raw_size);
    Require(section.virtual_address <= context.image_size &&
                context.image_size - section.virtual_address >= section.virtual_size &&
                section.raw_offset <= file.size() && file.size() - section.raw_offset >= copied,
            name + ": section outside the image or the file");
    const uint8_t* placed = memory + section.virtual_address;
    Require(std::memcmp(placed, file.data() + section.raw_offset, copied) == 0,
            name + ": section at RVA " + std::to_string(section.virtual_address) + " differs from the file");
    for (uint32_t i = copied; i < section.virtual_size; ++i)
      Require(placed[i] == 0, name + ": section tail at RVA " + std::to_string(section.virtual_address) + " not zero");
  }
}

// The published layout, holding the host build's functions.
constexpr ImageLoaderTableLayout kHostLoader = {&InspectImage, &LoadImage, &RelocateImage, nullptr};

// The three calls as a caller makes them, through `loader`, into `memory`.
EFI_STATUS LoadInto(const ImageLoaderTableLayout& loader, const Bytes& file, const ImageBuffer& memory,
                    ImageContext& context) {
  context = ContextForFile(file);
  EFI_STATUS status = loader.InspectImage(&loader, &context);
  if (EfiError(status)) return status;
  context.base_address = memory.address();
  status = loader.LoadImage(&loader, &context);
  if (EfiError(status)) return status;
  return loader.RelocateImage(&loader, &context);
}

void RegisterImage(const BenchOptions& options, const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  auto file = std::make_shared<const Bytes>(ReadFile(path));

  // One load through the host tool gives memory of the image's size and
  // alignment.  Then the image is loaded there again, checked before and
  // after relocation, and moved away and back.
  LoadedImage first = LoadFile(*file);
  Require(first.failed_step == LoadStep::kDone, name + ": the loader refused the image");
  ImageContext& context = first.context;
  context = ContextForFile(*file);
  Require(InspectImage(nullptr, &context) == EFI_SUCCESS, name + ": inspection failed");
  context.base_address = first.memory.address();
  Require(LoadImage(nullptr, &context) == EFI_SUCCESS, name + ": loading failed");
  CheckLayout(name, *file, first.memory.data(), context);
  const Bytes unrelocated(first.memory.data(), first.memory.data() + first.memory.size());
  Require(RelocateImage(nullptr, &context) == EFI_SUCCESS, name + ": relocation failed");
  const Bytes relocated(first.memory.data(), first.memory.data() + first.memory.size());
  context.relocate_to = context.base_address + (uint64_t{1} << 32);
  const EFI_STATUS away = RelocateImage(nullptr, &context);
  context.relocate_to = context.base_address;
  Require(away == EFI_SUCCESS && RelocateImage(nullptr, &context) == EFI_SUCCESS &&
              std::memcmp(first.memory.data(), relocated.data(), relocated.size()) == 0,
          name + ": relocating away and back does not give the same bytes");

  const uint64_t memory_alignment = first.memory.address() & ~(first.memory.address() - 1);
  auto memory = std::make_shared<ImageBuffer>(std::move(first.memory));
  const uint64_t image_size = memory->size();
  for (const auto& [who, loader] : {std::pair<const char*, const ImageLoaderTableLayout*>{"baton", &kHostLoader},
                                     {"image", &LoadShippedImage().Loader()}}) {
    // Both builds leave the bytes checked above in memory cleared before.
    std::memset(memory->data(), 0, image_size);
    ImageContext context;
    Require(LoadInto(*loader, *file, *memory, context) == EFI_SUCCESS &&
                std::memcmp(memory->data(), relocated.data(), relocated.size()) == 0,
            name + ": " + who + " leaves other bytes than the checked load");
    Register(options, "load/" + name + "/" + who, [loader = loader, file, memory, image_size](benchmark::State& state) {
      ImageContext context;
      for (auto _ : state) {
        if (LoadInto(*loader, *file, *memory, context) != EFI_SUCCESS) state.SkipWithError("load failed");
        benchmark::ClobberMemory();
      }
      state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * image_size));
    });
  }

  // The copy goes into the same memory the loader writes, from a buffer of
  // the same alignment.
  auto source = std::make_shared<ImageBuffer>(image_size, memory_alignment);
  std::memcpy(source->data(), unrelocated.data(), image_size);
  Register(options, "load/" + name + "/memcpy", [source, memory, image_size](benchmark::State& state) {
    for (auto _ : state) {
      std::memcpy(memory->data(), source->data(), image_size);
      benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * image_size));
    state.counters["size_of_image"] = static_cast<double>(image_size);
  });
}

}  // namespace
}  // namespace baton::bench

void RegisterBenchmarks(const baton::bench::BenchOptions& options) {
  for (const std::string& path : baton::bench::ReadCorpus(options.corpus_dir).images)
    baton::bench::RegisterImage(options, path);
}

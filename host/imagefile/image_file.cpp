/*
 * Serves image bytes from host memory through the loader's read callback, and carries a whole file
 * through inspection, loading and relocation in memory obtained here. LoadFile keeps one
 * ImageContext for all three steps: inspection gives the size and alignment that shape the buffer,
 * and loading gives the log size needed before relocation. The context points into the caller's
 * file and into the LoadedImage's own buffers, so the file must outlive further reads through it.
 */
#include "host/imagefile/image_file.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <utility>

namespace baton {

EFI_STATUS EFIAPI ReadFromMemory(void* read_handle, uint64_t offset, uint64_t* count, void* buffer) {
  const auto& file = *static_cast<const FileInMemory*>(read_handle);
  // Testing the offset first keeps the subtraction below from wrapping. Reading 0 bytes exactly at
  // the end succeeds. With a size of 100, 20 bytes asked for at 90 become a count of 10.
  if (offset > file.size || (offset == file.size && *count != 0)) {
    *count = 0;
    return EFI_END_OF_FILE;
  }
  if (file.size - offset < *count) *count = file.size - offset;
  if (*count != 0) std::memcpy(buffer, file.data + offset, *count);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ReadFromBytes(void* read_handle, uint64_t offset, uint64_t* count, void* buffer) {
  const auto& bytes = *static_cast<const std::vector<uint8_t>*>(read_handle);
  FileInMemory file{bytes.data(), bytes.size()};
  return ReadFromMemory(&file, offset, count, buffer);
}

ImageContext ContextForFile(const std::vector<uint8_t>& file) {
  ImageContext context{};
  context.read_image = &ReadFromBytes;
  context.read_handle = const_cast<std::vector<uint8_t>*>(&file);
  return context;
}

ImageBuffer::ImageBuffer(uint64_t size, uint64_t alignment)
    : data_(static_cast<uint8_t*>(::operator new(size, std::align_val_t{alignment}))),
      size_(size),
      alignment_(alignment) {}

ImageBuffer::ImageBuffer(ImageBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      alignment_(other.alignment_) {}

ImageBuffer& ImageBuffer::operator=(ImageBuffer&& other) noexcept {
  // The swap hands the old memory to `other`, whose destructor frees it with the alignment it was
  // allocated with; all three fields must travel together for that.
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  std::swap(alignment_, other.alignment_);
  return *this;
}

ImageBuffer::~ImageBuffer() {
  if (data_ != nullptr) ::operator delete(data_, std::align_val_t{alignment_});
}

namespace {

// The section alignment of an inspected image (a power of two: inspection
// refuses any other) when the host can provide it; otherwise a page, and
// LoadImage judges the address.
uint64_t HostAlignment(uint32_t section_alignment) {
  // 2 MiB is the largest alignment asked of the host's allocator: a section alignment of 4 MiB
  // gets a page instead.
  constexpr uint64_t kLargest = uint64_t{1} << 21;
  return section_alignment <= kLargest ? section_alignment : 4096;
}

}  // namespace

LoadedImage LoadFile(const std::vector<uint8_t>& file, const LoadOptions& options) {
  LoadedImage image;
  ImageContext& context = image.context;
  context = ContextForFile(file);
  image.status = InspectImage(nullptr, &context);
  if (EfiError(image.status)) {
    image.failed_step = LoadStep::kInspect;
    return image;
  }

  const uint64_t size = std::max(context.image_size, options.minimum_size);
  if (size > options.size_limit) {
    image.failed_step = LoadStep::kProvideMemory;
    image.status = EFI_OUT_OF_RESOURCES;
    return image;
  }
  image.memory = ImageBuffer(size, HostAlignment(context.section_alignment));
  std::memset(image.memory.data(), options.fill, size);
  context.base_address = image.memory.address();
  // The loader is told the size really provided, which `minimum_size` may have raised above the
  // inspected one.
  context.image_size = size;

  image.status = LoadImage(nullptr, &context);
  if (EfiError(image.status)) {
    image.failed_step = LoadStep::kLoad;
    return image;
  }

  context.relocate_to = options.relocate_to;
  if (options.fixup_log) {
    if (context.fixup_log_size > options.size_limit) {
      image.failed_step = LoadStep::kProvideMemory;
      image.status = EFI_OUT_OF_RESOURCES;
      return image;
    }
    image.fixup_log.resize(context.fixup_log_size);
    // The pointer is taken only after the resize, since resizing may move the log's bytes.
    context.fixup_log = image.fixup_log.data();
  }
  image.status = RelocateImage(nullptr, &context);
  if (EfiError(image.status)) image.failed_step = LoadStep::kRelocate;
  return image;
}

bool ReadFileBytes(const std::string& path, std::vector<uint8_t>* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace baton

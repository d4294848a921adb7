#include <sys/mman.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "decompress/decompress.h"
#include "host/simulator/consumer_layout.h"
#include "host/simulator/names.h"
#include "host/simulator/steps.h"
#include "lib/stream.h"

namespace baton::sim {

namespace {

// The largest destination the simulator provides for Decompress.
constexpr uint64_t kLargestDecode = uint64_t{256} << 20;

std::string VariantName(int variant) { return variant == 4 ? "4-bit" : "5-bit"; }
Item VariantTable(int variant) { return variant == 4 ? Item::kDecompress : Item::kExtendedDecompress; }

// The driver's answer on one stream; `bytes` are its destination buffer,
// which lives as long as the run, so a stream that promises the largest
// size takes no copy of it.
struct Decoded {
  int variant;
  bool required;
  EFI_STATUS status;
  std::span<const uint8_t> bytes;
  bool ok() const { return status == EFI_SUCCESS; }
};

// A refusal of the consumer's stream by the host build's decoder, which the
// driver's `service` must answer with the same status.
void ExpectRefusedAlike(Step& step, const char* service, EFI_STATUS status, EFI_STATUS host_status) {
  const std::string answered = status == host_status ? "" : " (it answered " + StatusName(status) + ")";
  step.Expect(status == host_status, std::string(service) + " refused the stream as the host build's decoder does, " +
                                         "with " + StatusName(host_status) + answered);
}

// One stream through GetInfo and Decompress of its variant's table.
class StreamCalls {
 public:
  StreamCalls(RunContext& run, const CompressedStream& stream)
      : run_(run),
        stream_(stream),
        item_(VariantTable(stream.variant)),
        table_name_(Items()[static_cast<size_t>(item_)].value_name),
        what_("the " + VariantName(stream.variant) + " stream"),
        source_size_(static_cast<uint32_t>(stream.bytes.size())) {}

  // False on a fault; `decoded` is the driver's answer when Decompress ran.
  bool Run(std::optional<Decoded>& decoded) {
    Step info{"GetInfo through " + table_name_ + " on " + what_};
    if (!run_.Published(item_, info)) return true;
    table_ = run_.Table(item_);
    // The stream and GetInfo's two answers each end where a guard page
    // begins: a decoder that reads past the stream, or writes more than 32
    // bits of an answer, faults.
    // It is the consumer's input, read-only to the decoder.
    source_ = &run_.Buffer(source_size_, "the stream given to GetInfo and Decompress");
    std::copy(stream_.bytes.begin(), stream_.bytes.end(), source_->data());
    source_->Protect(PROT_READ);
    std::optional<Sizes> sizes;
    if (!AskGetInfo(info, sizes)) return false;
    return !sizes || Decompress(*sizes, decoded);
  }

 private:
  struct Sizes {
    uint32_t destination;
    uint32_t scratch;
  };

  // GetInfo, held to the host build's answer; `sizes` are the ones it
  // reported when the stream goes on to Decompress.
  bool AskGetInfo(Step& info, std::optional<Sizes>& sizes) {
    const TailBuffer& destination_answer = run_.Buffer(4, "the destination size GetInfo writes");
    const TailBuffer& scratch_answer = run_.Buffer(4, "the scratch size GetInfo writes");
    WriteLe32(destination_answer.data(), 0xFFFFFFFF);
    EFI_STATUS status = 0;
    if (!run_.GuardedStep(info, "GetInfo", [&] {
          status = run_.Call(Slot(table_, kSlot0), {table_, source_->address(), source_size_,
                                                    destination_answer.address(), scratch_answer.address()});
        })) {
      return false;
    }
    const uint32_t destination_size = ReadLe32(destination_answer.data());
    const uint32_t scratch_size = ReadLe32(scratch_answer.data());
    info.status = status;
    info.Fact("stream", std::to_string(stream_.bytes.size()) + " bytes");
    // A file too short for a header is refused by the host build too: the
    // driver is held to that answer, and the image is not loaded.
    uint32_t host_size = 0;
    uint32_t host_scratch_size = 0;
    const EFI_STATUS host_info = GetInfo(nullptr, stream_.bytes.data(), source_size_, &host_size, &host_scratch_size);
    if (host_info != EFI_SUCCESS) {
      ExpectRefusedAlike(info, "GetInfo", status, host_info);
      run_.Record(info);
      run_.report.image_not_loaded =
          "GetInfo refused " + run_.options.image.origin + ", as the host build's decoder does";
      return true;
    }
    info.Expect(status == EFI_SUCCESS, "GetInfo answered EFI_SUCCESS");
    info.Expect(scratch_size == kScratchSize, "the scratch size reported is 13376 bytes");
    const bool sized =
        stream_.bytes.size() >= 8 && info.Expect(destination_size == ReadLe32(stream_.bytes.data() + 4),
                                                 "the size reported, " + std::to_string(destination_size) +
                                                     " bytes, is the header's decompressed_size");
    run_.Record(info);
    if (status == EFI_SUCCESS && sized) sizes = Sizes{destination_size, scratch_size};
    return true;
  }

  // Decompress into buffers of exactly the sizes GetInfo reported.
  bool Decompress(Sizes sizes, std::optional<Decoded>& decoded) {
    Step step{"Decompress through " + table_name_ + " (" + VariantName(stream_.variant) + " variant) on " + what_};
    if (sizes.destination > kLargestDecode || sizes.scratch != kScratchSize) {
      step.skipped = "the sizes GetInfo reported are not ones to provide buffers for";
      run_.report.image_not_loaded = "the " + VariantName(stream_.variant) + " stream decodes to " +
                                     std::to_string(sizes.destination) + " bytes, more than the simulator provides";
      run_.Record(step);
      return true;
    }
    const TailBuffer& destination = run_.Buffer(sizes.destination, "the destination buffer of Decompress");
    const TailBuffer& scratch = run_.Buffer(sizes.scratch, "the scratch buffer of Decompress");
    EFI_STATUS status = 0;
    if (!run_.GuardedStep(step, "Decompress", [&] {
          status = run_.Call(Slot(table_, kSlot1), {table_, source_->address(), source_size_, destination.address(),
                                                    sizes.destination, scratch.address(), sizes.scratch});
        })) {
      return false;
    }
    step.status = status;
    step.Fact("buffers", "destination of exactly " + std::to_string(sizes.destination) +
                             " bytes and scratch of 13376 bytes, each right before a guard page");
    Decoded result{stream_.variant, stream_.required, status, {destination.data(), sizes.destination}};
    HoldToTheHostBuild(step, status, result);
    if (!stream_.required) step.Fact("result", result.ok() ? "decodes" : "does not decode in this variant");
    run_.Record(step);
    decoded = std::move(result);
    return true;
  }

  // The host build's answer on the same bytes: a stream it refuses must be
  // refused alike, and one it decodes must decode to its bytes.  Its
  // buffer is left uninitialised, so a refused stream that promises the
  // largest size costs only the pages decoded before the refusal.
  void HoldToTheHostBuild(Step& step, EFI_STATUS status, const Decoded& result) {
    const auto size = static_cast<uint32_t>(result.bytes.size());
    const auto host_bytes = std::make_unique_for_overwrite<uint8_t[]>(size);
    const auto host_scratch = std::make_unique_for_overwrite<uint8_t[]>(kScratchSize);
    const auto host_decompress = stream_.variant == 4 ? &DecompressFourBit : &DecompressFiveBit;
    const EFI_STATUS host_status = host_decompress(nullptr, stream_.bytes.data(), source_size_, host_bytes.get(), size,
                                                   host_scratch.get(), kScratchSize);
    const auto host_decoded = [&] { return std::equal(result.bytes.begin(), result.bytes.end(), host_bytes.get()); };
    const std::string size_text = std::to_string(size) + " bytes";
    const std::optional<std::vector<uint8_t>>& original = run_.options.image.original;
    // A stream compressed here from a known original must decode whatever
    // the host build's decoder answers: that decoder is the driver's own
    // code, so its refusal excuses nothing.
    const bool compressed_here = stream_.required && original;
    if (host_status != EFI_SUCCESS && !compressed_here) {
      ExpectRefusedAlike(step, "Decompress", status, host_status);
      if (stream_.required) {
        run_.report.image_not_loaded = "Decompress refused " + what_ + ", as the host build's decoder does";
      }
    } else if (stream_.required) {
      step.Expect(result.ok(), "the stream decoded (EFI_SUCCESS)");
      if (result.ok() && original) {
        step.Expect(std::ranges::equal(result.bytes, *original),
                    "the " + size_text + " decoded are the original file's");
      } else if (result.ok()) {
        step.Expect(host_decoded(), "the " + size_text + " decoded are the host build's decoder's");
      }
    } else {
      step.Expect(result.ok() && host_decoded(),
                  "the stream decodes in this variant, to the host build's decoder's " + size_text);
    }
  }

  RunContext& run_;
  const CompressedStream& stream_;
  const Item item_;
  const std::string table_name_;
  const std::string what_;
  const uint32_t source_size_;
  uint64_t table_ = 0;
  TailBuffer* source_ = nullptr;
};

// The image to go on with: the first required stream's, or, when the
// variant is unknown, the one the library's rule for auto takes.
bool ChooseImage(RunContext& run, std::vector<Decoded>& results) {
  for (Decoded& result : results) {
    if (result.required) {
      if (!result.ok()) return false;
      run.image.file.assign(result.bytes.begin(), result.bytes.end());
      return true;
    }
  }
  if (results.empty()) return false;
  library::Trials trials;
  const Decoded* decoding[2] = {};
  for (Decoded& result : results) {
    (result.variant == 4 ? trials.four : trials.five) = result.status;
    if (result.ok()) decoding[result.variant == 4 ? 0 : 1] = &result;
  }
  trials.agree = decoding[0] && decoding[1] && std::ranges::equal(decoding[0]->bytes, decoding[1]->bytes);
  Step step{"choosing the variant of " + run.options.image.origin};
  int variant = 0;
  // Each variant's answer was held to the host build's above; what is
  // left undecided is the file's, not the driver's.
  switch (library::ChooseVariant(trials, &variant)) {
    case BATON_OK: {
      const Decoded& taken = *decoding[variant == 4 ? 0 : 1];
      step.Fact("variant", trials.agree ? "both decode the stream, to the same bytes"
                                        : VariantName(variant) + " (the only one that decodes the stream)");
      run.Record(step);
      run.image.file.assign(taken.bytes.begin(), taken.bytes.end());
      return true;
    }
    case BATON_ERR_AMBIGUOUS:
      step.Fact("variant", "both decode the stream, to different bytes");
      run.Record(step);
      run.report.image_not_loaded =
          "both variants decode " + run.options.image.origin + ", to different bytes; name one with --variant";
      return false;
    default:
      step.Fact("variant", "neither decodes the stream");
      run.Record(step);
      run.report.image_not_loaded = "neither variant decodes " + run.options.image.origin;
      return false;
  }
}

}  // namespace

bool DecompressTheImage(RunContext& run) {
  std::vector<Decoded> results;
  for (const CompressedStream& stream : run.options.image.streams) {
    std::optional<Decoded> decoded;
    if (!StreamCalls(run, stream).Run(decoded)) return false;
    if (decoded) results.push_back(std::move(*decoded));
  }
  return ChooseImage(run, results);
}

}  // namespace baton::sim

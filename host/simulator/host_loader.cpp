/*
 * Repeats the driver's load and relocation with the host build of the loader and compares the two
 * answers. The host steps write into the image's own memory, so it must be writable when they run.
 * The checks read the driver's side from `run.image.record`, so they belong after the driver's
 * step has filled it.
 */
#include "host/simulator/host_loader.h"

#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "host/imagefile/image_file.h"
#include "host/simulator/names.h"

namespace baton::sim {

namespace {

// Runs `host_work`, which gets the driver's bytes of the loaded image and
// may use the image's memory for the host build, then puts the driver's
// bytes back.
template <typename Work>
auto KeepingTheDriversBytes(PageMemory& memory, Work&& host_work) {
  // The copy covers the whole region and also serves as the driver's side of the byte comparison
  // in HostRelocate.
  const std::vector<uint8_t> driver_bytes(memory.data(), memory.data() + memory.size());
  auto result = host_work(std::span<const uint8_t>(driver_bytes));
  std::memcpy(memory.data(), driver_bytes.data(), driver_bytes.size());
  return result;
}

EFI_STATUS HostLoadInPlace(RunContext& run, ImageContext& host) {
  PageMemory& memory = *run.image.memory;
  host = baton::ContextForFile(run.image.file);
  InspectImage(nullptr, &host);  // it took these bytes before the driver was asked to load them
  host.base_address = memory.address();
  // Without the clearing, a byte the host build leaves unwritten would still hold the driver's
  // value and compare as equal.
  std::memset(memory.data(), 0, memory.size());
  return LoadImage(nullptr, &host);
}

}  // namespace

EFI_STATUS HostLoad(RunContext& run, ImageContext& host) {
  return KeepingTheDriversBytes(*run.image.memory,
                                [&](std::span<const uint8_t>) { return HostLoadInPlace(run, host); });
}

HostRelocation HostRelocate(RunContext& run, const uint8_t* log) {
  PageMemory& memory = *run.image.memory;
  return KeepingTheDriversBytes(memory, [&](std::span<const uint8_t> driver_bytes) {
    ImageContext host{};
    HostRelocation answer;
    answer.loaded = !EfiError(HostLoadInPlace(run, host));
    std::vector<uint8_t> host_log;
    // Logs of different sizes cannot match, and comparing them could read past the end of `log`.
    // The relocation is then skipped, and the answer keeps `loaded` true, `status` EFI_SUCCESS and
    // `same` false.
    const bool same_log_size = log == nullptr || host.fixup_log_size == run.image.record.fixup_log_size;
    if (answer.loaded && same_log_size) {
      if (log != nullptr) {
        host_log.resize(host.fixup_log_size);
        host.fixup_log = host_log.data();
      }
      host.relocate_to = 0;
      answer.status = RelocateImage(nullptr, &host);
      answer.error_code = host.error_code;
      // Compared while the memory still holds the host build's result; once the lambda returns,
      // the driver's bytes replace it.
      answer.same = !EfiError(answer.status) &&
                    std::memcmp(driver_bytes.data(), memory.data(), driver_bytes.size()) == 0 &&
                    (log == nullptr || std::memcmp(host_log.data(), log, host_log.size()) == 0);
    }
    return answer;
  });
}

bool Refusal(RunContext& run, Step& step, const char* service, EFI_STATUS status, EFI_STATUS host_status,
             uint32_t host_error) {
  const uint32_t error_code = run.image.record.error_code;
  const bool same = status == host_status && error_code == host_error;
  step.Expect(
      same,
      std::string(service) + " refused the image as the host build of the loader does, with " +
          StatusName(host_status) + " and error_code " + ImageErrorName(host_error) +
          (same ? "" : " (it answered " + StatusName(status) + ", error_code " + ImageErrorName(error_code) + ")"));
  run.Record(step);
  // Only an agreed refusal is entered as the reason the image is not loaded; a mismatch leaves the
  // field alone.
  if (same) run.report.image_not_loaded = std::string(service) + " refused it, as the host build of the loader does";
  return false;
}

bool SucceededAsOnHost(const RunContext& run, Step& step, const char* service, EFI_STATUS status,
                       EFI_STATUS host_status, uint32_t host_error) {
  const uint32_t error_code = run.image.record.error_code;
  // A host warning counts as success here, while the driver's status must be exactly EFI_SUCCESS.
  const bool same = !EfiError(host_status) && error_code == host_error;
  std::string host_answer;
  if (EfiError(host_status)) {
    host_answer = " (the host build of the loader refuses it with " + StatusName(host_status) + ", " +
                  ImageErrorName(host_error) + ")";
  } else if (!same) {
    host_answer = " (the host build of the loader gives " + ImageErrorName(host_error) + ")";
  }
  return step.Expect(status == EFI_SUCCESS && same, std::string(service) + " answered EFI_SUCCESS with error_code " +
                                                        ImageErrorName(error_code) + host_answer);
}

bool SameRecordAs(const RunContext& run, ImageContext host) {
  const ImageContext given = run.RecordForDriver();
  // Taken from RecordForDriver and not from the driver's record, so a callback or handle the
  // driver changed still fails the comparison. `host` is a copy, so the caller's record stays as
  // it was.
  host.read_image = given.read_image;
  host.read_handle = given.read_handle;
  return std::memcmp(&host, &run.image.record, sizeof host) == 0;
}

}  // namespace baton::sim

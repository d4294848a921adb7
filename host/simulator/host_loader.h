// The host build of the image loader as the yardstick of the driver's: the
// same step on the consumer's image, in the very memory the driver was
// given, and the driver's answer held to it.
//
// In place, because whether a load address keeps the section alignment
// depends on the address itself (an alignment above 2 MiB is judged on the
// page the host gave), so memory of its own could get another answer.  Each host step puts the driver's bytes back after
// it, for the consumer to go on with them.
#pragma once

#include <cstdint>

#include "host/simulator/report.h"
#include "host/simulator/run_context.h"

namespace baton::sim {

// The host build's InspectImage and LoadImage of the consumer's file into
// the loaded image's memory; `host` is the record it leaves.
EFI_STATUS HostLoad(RunContext& run, ImageContext& host);

struct HostRelocation {
  bool loaded = false;              // the host build's LoadImage succeeded
  EFI_STATUS status = EFI_SUCCESS;  // its RelocateImage's answer, once loaded
  uint32_t error_code = IMAGE_ERR_NONE;
  bool same = false;  // relocated to the driver's bytes and fixup log
};

// The host build loads and relocates the image for its load address.
// `log`: the fixup log the image's RelocateImage filled, if it was given one.
HostRelocation HostRelocate(RunContext& run, const uint8_t* log);

// The driver's refusal of the image, checked against the host build's
// answer to the same step: the same refusal holds, anything else fails.
// Either way the image is not loaded: records the step and answers false.
bool Refusal(RunContext& run, Step& step, const char* service, EFI_STATUS status, EFI_STATUS host_status,
             uint32_t host_error);

// The driver's success, checked against the host build's answer to the
// same step: that succeeded too, and the error_code a successful step
// leaves (a note such as IMAGE_ERR_ADDRESS for an entry point outside the
// image) is the same.
bool SucceededAsOnHost(const RunContext& run, Step& step, const char* service, EFI_STATUS status,
                       EFI_STATUS host_status, uint32_t host_error);

// Whether the image's record is byte for byte the host build's `host`;
// whose callback reads the file is the one difference the two may have,
// and the driver's record must still name the callback it was given.
bool SameRecordAs(const RunContext& run, ImageContext host);

}  // namespace baton::sim

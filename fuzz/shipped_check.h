// What the two shipped-image targets share: running one step on baton.efi's
// own code and on the host build, and the check that both saw the same.
//
// baton.efi is met as its consumer meets it (tests/image_code/two_builds.h):
// loaded once per process, its entry run on a hand-off list under the
// simulator's trap, its services called through the published tables, each
// call guarded (a fault of the image's code, a call that outlives the time
// limit or a return that breaks the calling convention ends the run with
// the call and the RVA).  The trap's time limit takes the process's
// interval timer, which libFuzzer's own time limit runs on; the timer is
// put back after every step, so that libFuzzer's -timeout still holds for
// the host build's code.
#pragma once

#include <sys/time.h>

#include <cstdio>
#include <string>

#include "fuzz/fuzz_check.h"
#include "tests/image_code/two_builds.h"

namespace shipped {

// Runs `step` on baton.efi, then on the host build (each must set up the
// same state itself) and requires the two outcomes to be the same.
template <typename Step>
void RequireSame(const std::string& what, Step&& step) {
  itimerval timer{};
  getitimer(ITIMER_REAL, &timer);
  image_code::Outcome from_image;
  try {
    from_image = step(image_code::ShippedBuild());
  } catch (const image_code::ImageFault& fault) {
    std::fprintf(stderr, "%s: %s\n", what.c_str(), fault.what());
    FUZZ_CHECK(!"baton.efi's code faulted");
  }
  setitimer(ITIMER_REAL, &timer, nullptr);
  const image_code::Outcome from_host = step(image_code::HostBuild());
  const std::string difference = image_code::Difference(what, from_image, from_host);
  if (!difference.empty()) {
    std::fprintf(stderr, "%s\n", difference.c_str());
    FUZZ_CHECK(!"baton.efi and the host build differ");
  }
}

}  // namespace shipped

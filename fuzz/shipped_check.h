// What the two shipped-image targets share: the consumer's steps on
// baton.efi's own code and on the host build (tests/image_code/
// consumer_steps.h, which the image-code tests run over files), and the
// check that both saw the same.
//
// baton.efi is met as its consumer meets it (tests/image_code/two_builds.h):
// loaded once per process, its entry run on a hand-off list under the
// simulator's trap, its services called through the published tables, each
// call guarded (a fault of the image's code, a call that outlives the time
// limit or a return that breaks the calling convention ends the run with
// the call and the RVA).  A guarded call gives libFuzzer's interval timer
// back when it returns, so that -timeout still holds.
#pragma once

#include <cstdio>
#include <string>

#include "fuzz/fuzz_check.h"
#include "tests/image_code/consumer_steps.h"

namespace shipped {

// Runs `compare` (a function of the Survey) and requires that the two
// builds saw the same in every step and that baton.efi did not fault.
template <typename Compare>
void RequireSame(Compare&& compare) {
  image_code::Survey survey;
  try {
    compare(survey);
  } catch (const image_code::ImageFault& fault) {
    std::fprintf(stderr, "%s\n", fault.what());
    FUZZ_CHECK(!"baton.efi's code faulted");
  }
  for (const std::string& difference : survey.differences()) std::fprintf(stderr, "%s\n", difference.c_str());
  FUZZ_CHECK(survey.differences().empty());
}

}  // namespace shipped

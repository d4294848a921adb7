#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "host/jump_probe/jump_probe.h"
#include "host/simulator/consumer_layout.h"
#include "host/simulator/steps.h"

namespace baton::sim {

namespace {

constexpr const char* kNames[16] = {"RAX", "RBX", "RCX", "RDX", "RSP", "RBP", "RDI", "RSI",
                                    "R8",  "R9",  "R10", "R11", "R12", "R13", "R14", "R15"};

// Its first return: 0, with every register but RAX as at the call.
void CheckFirstReturn(Step& step, const ProbeLog& log) {
  const uint64_t(&first)[16] = log.snapshot[0];
  const bool returned_zero = log.returns == 3 && first[RAX] == 0;
  step.Expect(returned_zero, "SaveContext returned 0 from its call" +
                                 (returned_zero ? std::string()
                                                : " (it returned " + std::to_string(log.returns) +
                                                      " times, first with " + std::to_string(first[RAX]) + ")"));
  std::vector<std::string> changed;
  for (int r = RBX; r <= R15; ++r) {
    if (first[r] != log.at_call[r]) changed.emplace_back(kNames[r]);
  }
  step.Expect(changed.empty(), "SaveContext's first return left every register but RAX as it was" +
                                   (changed.empty() ? std::string() : " (changed: " + Join(changed) + ")"));
}

// The layout is an interface: slot by slot, the registers at the call,
// RSP on entry (pointing at the return address), and the return address.
void CheckSlots(Step& step, const ProbeLog& log, const uint8_t* context) {
  static constexpr ProbeRegister kSlots[11] = {RBX, RSP, RBP, RDI, RSI, R10, R11, R12, R13, R14, R15};
  std::vector<std::string> wrong;
  for (size_t slot = 0; slot < std::size(kSlots); ++slot) {
    const ProbeRegister r = kSlots[slot];
    const uint64_t expected = r == RSP ? log.at_call[RSP] - 8 : log.at_call[r];
    if (ReadLe64(context + 8 * slot) != expected) wrong.emplace_back(kNames[r]);
  }
  if (ReadLe64(context + kReturnAddressSlot) != Address(&JumpProbeReturnSite)) wrong.emplace_back("the return address");
  step.Expect(wrong.empty(),
              "the context holds the twelve slots at their offsets: RBX, RSP on entry, RBP, RDI, "
              "RSI, R10 to R15, the return address" +
                  (wrong.empty() ? std::string() : " (not as saved: " + Join(wrong) + ")"));
}

// Both resumptions: back after the call with 5, the kept registers and RSP
// as at the first return.
void CheckResumes(Step& step, const ProbeLog& log) {
  const uint64_t(&first)[16] = log.snapshot[0];
  const bool resumed = log.snapshot[1][RAX] == 5 && log.snapshot[2][RAX] == 5;
  step.Expect(resumed,
              "ResumeContext, called twice from deeper down the stack, came back after that call "
              "with the result 5" +
                  (resumed ? std::string()
                           : " (got " + std::to_string(log.snapshot[1][RAX]) + " and " +
                                 std::to_string(log.snapshot[2][RAX]) + ")"));
  std::vector<std::string> lost;
  for (int resume = 1; resume <= 2; ++resume) {
    for (ProbeRegister r : kRestoredRegisters) {
      if (log.snapshot[resume][r] != first[r]) lost.emplace_back(kNames[r]);
    }
    if (log.snapshot[resume][RSP] != first[RSP]) lost.emplace_back("RSP");
  }
  step.Expect(lost.empty(),
              "RBX, RBP, RDI, RSI and R10 to R15 came back as saved and RSP as after the first "
              "return" +
                  (lost.empty() ? std::string() : " (not as saved: " + Join(lost) + ")"));
}

}  // namespace

bool JumpRoundTrip(RunContext& run) {
  Step step{"SaveContext / ResumeContext through JumpContextTable"};
  if (!run.Published(Item::kJumpContext, step)) return true;
  const uint64_t table = run.Table(Item::kJumpContext);
  // The context ends 32 bytes before a guard page, and the rest of its
  // page lies before it: a write around its 96 bytes faults or leaves a
  // changed byte.
  constexpr uint8_t kUntouched = 0xA5;
  constexpr uint64_t kBehind = 32;
  const TailBuffer& page = run.Buffer(PageSize(), "the page of the context given to SaveContext and ResumeContext");
  std::memset(page.data(), kUntouched, page.size());
  uint8_t* const context = page.data() + page.size() - kBehind - kContextSize;
  ProbeLog log{};
  // The probe is called like image code, so that the pair runs on the image's stack too.
  if (!run.GuardedStep(step, "SaveContext / ResumeContext", [&] {
        run.Call(Address(&JumpProbe), {table, Address(context), Address(&log)});
      })) {
    return false;
  }
  step.Fact("context", "96 bytes with the rest of their page before them and 32 bytes behind");
  CheckFirstReturn(step, log);
  CheckSlots(step, log, context);
  CheckResumes(step, log);
  const auto untouched = [](const uint8_t* from, const uint8_t* to) {
    return std::all_of(from, to, [](uint8_t b) { return b == kUntouched; });
  };
  step.Expect(untouched(page.data(), context) && untouched(context + kContextSize, page.data() + page.size()),
              "nothing before or past the 96 bytes of the context was written");
  run.Record(step);
  return true;
}

}  // namespace baton::sim

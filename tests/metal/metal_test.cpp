// The bare-metal run as a person starts it: scripts/metal boots the harness
// in QEMU with a driver image, and the report comes over the serial line
// the driver programmed.  Each case names what the report must say and the
// script's exit status (0 pass, 1 fail, 3 no verdict).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "tests/cli/fixtures/wrapped_behaviour.h"

namespace {

struct MetalCase {
  const char* name;
  std::string driver;  // an image in the build's image folder; empty: the harness's own baton.efi
  std::vector<std::string> options;
  int status;
  std::vector<std::string> says;  // lines or parts of lines of the output, in order
};

// Test names carry the case's name, not its bytes.
void PrintTo(const MetalCase& c, std::ostream* out) { *out << c.name; }

std::string Record(baton_test::Behaviour behaviour) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%X:8", unsigned{baton_test::kBehaviourType} + behaviour);
  return text;
}

struct MetalOutput {
  int status = -1;
  std::string output;
};

MetalOutput RunMetal(const MetalCase& c) {
  std::string command = std::string(BATON_METAL_SCRIPT) + " --kernel " + BATON_METAL_KERNEL;
  if (!c.driver.empty()) command += std::string(" --driver ") + BATON_IMAGE_DIR + "/" + c.driver;
  for (const std::string& option : c.options) command += " " + option;
  command += " 2>&1";
  MetalOutput run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  for (size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.output.append(buffer, got);
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Every byte a printable character or a line end: what a garbled line
// (wrong speed, wrong word length) or terminal control codes would break.
bool Legible(const std::string& text) {
  for (unsigned char c : text) {
    if (c != '\n' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

const MetalCase kCases[] = {
    {"Defaults", "", {}, 0,
     {"Baton on bare metal", "DriverEntry of baton.efi", "-> EFI_SUCCESS",
      "  ok    the loaded image is, byte for byte, the harness's own placement at that address",
      "  ok    the 3072 bytes are the test application's, byte for byte",
      "  ok    it answers EFI_SUCCESS: its own addresses were relocated right",
      "  ok    it answered 0, then 5 and 5 after each ResumeContext",
      "  ok    both answer EFI_UNSUPPORTED",
      "divisor latch 0x0001 (115200 bit/s), line control 0x07 (8 data bits, 2 stop bits, no parity)",
      "Verdict: PASS"}},
    // Built with SerialBaud 19200, SerialStopBits 0 and SerialParity 3.
    {"OtherSerialSettings", "baton-19200.efi", {"--line", "6:0x1B"}, 0,
     {"Baton on bare metal", "DriverEntry of baton-19200.efi",
      "divisor latch 0x0006 (19200 bit/s), line control 0x1B (8 data bits, 1 stop bit, even parity)",
      "  ok    divisor latch 0x0006 and line control 0x1B, as the driver's build asked", "Verdict: PASS"}},
    // The check of the line can fail: the default driver asked for another line.
    {"LineNotAsAsked", "", {"--line", "6:0x1B"}, 1,
     {"divisor latch 0x0001 (115200 bit/s), line control 0x07",
      "  FAIL  divisor latch 0x0006 and line control 0x1B, as the driver's build asked", "Verdict: FAIL: 1 of"}},
    {"DecoderGetsAByteWrong", "cli_driver_wrapped.efi", {"--record", Record(baton_test::kDecodesAWrongByte)}, 1,
     {"DriverEntry of cli_driver_wrapped.efi", "Decompress through EFI_DECOMPRESS_PROTOCOL (4-bit variant)",
      "  FAIL  the output differs from the test application at byte 3071",
      "  FAIL  the output differs from the test application at byte 3071", "Verdict: FAIL: 2 of"}},
    // The stream ends at a guard page: the read behind it faults in the image.
    {"FaultInsideTheImage", "cli_driver_wrapped.efi", {"--record", Record(baton_test::kDecompressReadsPastTheStream)},
     1,
     {"FAULT  vector 14 (page fault), error code 0x0, during Decompress (4-bit)", "of cli_driver_wrapped.efi",
      "the unmapped page behind the 4-bit stream", "Verdict: FAIL: an exception in Decompress (4-bit)"}},
    // Frames of 16 KiB, 256 KiB down: they reach the pages below the
    // harness's stack, not the page tables under them.
    {"StackRunsOverInTheEntry", "cli_driver_deep_stack.efi", {}, 1,
     {"FAULT  vector 14 (page fault), error code 0x2, during DriverEntry", "of cli_driver_deep_stack.efi",
      "the unmapped pages below the stack", "Verdict: FAIL: an exception in DriverEntry"}},
    {"HangEndedByTheTimeout", "cli_driver_forever.efi", {"--timeout", "2"}, 3,
     {"scripts/metal: no verdict within 2 seconds"}},
};

class MetalRun : public testing::TestWithParam<MetalCase> {};

TEST_P(MetalRun, ReportsOverTheSerialLine) {
  const MetalCase& c = GetParam();
  const MetalOutput run = RunMetal(c);
  EXPECT_EQ(run.status, c.status) << run.output;
  size_t at = 0;
  for (const std::string& part : c.says) {
    const size_t found = run.output.find(part, at);
    ASSERT_NE(found, std::string::npos) << "missing, or out of order: \"" << part << "\"\n" << run.output;
    at = found + part.size();
  }
  EXPECT_TRUE(Legible(run.output)) << run.output;
}

INSTANTIATE_TEST_SUITE_P(Metal, MetalRun, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<MetalCase>& info) { return std::string(info.param.name); });

}  // namespace

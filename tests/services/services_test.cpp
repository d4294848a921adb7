/*
 * Checks three things: the byte sequence that programs a serial line, the service slots that just
 * answer success, and the save and jump routines of the jump context. The serial tests compare
 * values held in a process-wide list of port writes, so each clears that list before the calls it
 * measures. The jump tests run a probe that logs registers at the call and at each return, then
 * compare those snapshots with each other and with the saved context.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "entry/entry.h"
#include "host/jump_probe/jump_probe.h"
#include "serial_settings.h"
#include "tests/support/port_recorder.h"


namespace {

// --- Serial line -----------------------------------------------------------
// Settings inside their ranges; the build refuses the others when it is
// configured and compiled (tests/services/CMakeLists.txt holds that table).

struct SerialCase {
  const char* name;
  SerialSettings settings;
  // Order matters here, because the whole vector is compared: a correct set of writes in another
  // sequence fails.
  std::vector<PortWrite> writes;
};

constexpr SerialSettings kDefaults = {0x3F8, 115200, 8, 1, 0, 0};

// Takes a plain function pointer, which the captureless lambdas below convert to. Each case thus
// starts from a fresh copy of the defaults and names only the field it varies.
SerialSettings With(void (*change)(SerialSettings&)) {
  SerialSettings s = kDefaults;
  change(s);
  return s;
}

class SerialLineTest : public testing::TestWithParam<SerialCase> {
 protected:
  void SetUp() override { RecordedPortWrites().clear(); }
};

TEST_P(SerialLineTest, MakesFourWritesInOrder) {
  ProgramSerialLine(GetParam().settings, &PortWrite8);
  EXPECT_EQ(RecordedPortWrites(), GetParam().writes);
}

// The first write is the line control value with 0x80 added, which opens the divisor registers;
// the last is the same value without it. Between them go the divisor's high byte to base + 1 and
// its low byte to base. For 2 baud, 115200 / 2 = 57600 = 0xE100, giving 0xE1 and 0x00; for 50000
// the quotient 2.304 is cut to 2. Parity 3 adds 3 << 3 = 0x18 to the default 0x07, giving 0x1F,
// and 0x9F with 0x80.
INSTANTIATE_TEST_SUITE_P(
    Settings, SerialLineTest,
    testing::Values(
        SerialCase{"Defaults", kDefaults, {{0x3FB, 0x87}, {0x3F9, 0x00}, {0x3F8, 0x01}, {0x3FB, 0x07}}},
        SerialCase{"Baud9600", With([](SerialSettings& s) { s.baud = 9600; }),
                   {{0x3FB, 0x87}, {0x3F9, 0x00}, {0x3F8, 0x0C}, {0x3FB, 0x07}}},
        SerialCase{"BaudTruncates", With([](SerialSettings& s) { s.baud = 50000; }),
                   {{0x3FB, 0x87}, {0x3F9, 0x00}, {0x3F8, 0x02}, {0x3FB, 0x07}}},
        SerialCase{"BaudTwoFillsBothDivisorBytes", With([](SerialSettings& s) { s.baud = 2; }),
                   {{0x3FB, 0x87}, {0x3F9, 0xE1}, {0x3F8, 0x00}, {0x3FB, 0x07}}},
        SerialCase{"SevenDataBits", With([](SerialSettings& s) { s.data_bits = 7; }),
                   {{0x3FB, 0x86}, {0x3F9, 0x00}, {0x3F8, 0x01}, {0x3FB, 0x06}}},
        SerialCase{"FiveDataBits", With([](SerialSettings& s) { s.data_bits = 5; }),
                   {{0x3FB, 0x84}, {0x3F9, 0x00}, {0x3F8, 0x01}, {0x3FB, 0x04}}},
        SerialCase{"OneStopBit", With([](SerialSettings& s) { s.stop_bits = 0; }),
                   {{0x3FB, 0x83}, {0x3F9, 0x00}, {0x3F8, 0x01}, {0x3FB, 0x03}}},
        SerialCase{"Parity3", With([](SerialSettings& s) { s.parity = 3; }),
                   {{0x3FB, 0x9F}, {0x3F9, 0x00}, {0x3F8, 0x01}, {0x3FB, 0x1F}}},
        SerialCase{"Parity7", With([](SerialSettings& s) { s.parity = 7; }),
                   {{0x3FB, 0xBF}, {0x3F9, 0x00}, {0x3F8, 0x01}, {0x3FB, 0x3F}}},
        SerialCase{"Break", With([](SerialSettings& s) { s.break_bit = 1; }),
                   {{0x3FB, 0xC7}, {0x3F9, 0x00}, {0x3F8, 0x01}, {0x3FB, 0x47}}},
        SerialCase{"SecondPort", With([](SerialSettings& s) { s.base = 0x2F8; }),
                   {{0x2FB, 0x87}, {0x2F9, 0x00}, {0x2F8, 0x01}, {0x2FB, 0x07}}},
        SerialCase{"HighestBase", With([](SerialSettings& s) { s.base = 0xFFFC; }),
                   {{0xFFFF, 0x87}, {0xFFFD, 0x00}, {0xFFFC, 0x01}, {0xFFFF, 0x07}}}),
    [](const testing::TestParamInfo<SerialCase>& info) { return info.param.name; });

TEST(StatusReporterTest, TheLineIsProgrammedWithTheBuildSettingsAndReportingSendsNothing) {
  RecordedPortWrites().clear();
  ProgramSerialLine(kBuildSerialSettings, &PortWrite8);
  const auto expected = RecordedPortWrites();
  // The direct call's writes are kept as the expectation, then removed so that only those made by
  // publishing are compared.
  RecordedPortWrites().clear();

  TrivialService reporter = nullptr;
  PublishStatusReporter(&reporter);
  EXPECT_EQ(RecordedPortWrites(), expected);
  ASSERT_EQ(reporter, ReportStatus);
  EXPECT_EQ(reporter(), EFI_SUCCESS);
  // Still the four writes from publishing, since the list was not cleared before the reporter ran.
  EXPECT_EQ(RecordedPortWrites().size(), 4u) << "reporting sends nothing";
}

// The consumer is separately built code that calls the slot with its own
// argument list; the routine reads none of them.  (In C++ the call through
// another function type is outside the language, hence the sanitizer
// exemption: it stands for the foreign caller.)
#if defined(__clang__)
#define NOT_TYPE_CHECKED __attribute__((no_sanitize("function")))
#else
#define NOT_TYPE_CHECKED
#endif
NOT_TYPE_CHECKED EFI_STATUS CallAsConsumer(TrivialService slot, const void* a, const void* b, uint64_t c) {
  using WithArguments = EFIAPI EFI_STATUS (*)(const void*, const void*, uint64_t);
  // Through `void (*)()`, the one function type a cast may pass through
  // without a warning that the types differ.
  return reinterpret_cast<WithArguments>(reinterpret_cast<void (*)()>(slot))(a, b, c);
}

TEST(TrivialServiceTest, AnswersSuccessThroughEveryPublishedSlot) {
  // Every slot is called once with null and zero arguments and once with real pointers and all
  // bits set, so an answer that depended on an argument would show up.
  for (TrivialService slot : {CacheFlushTable.FlushCache, ImageLoaderTable.UnloadImage, ReportStatus}) {
    EXPECT_EQ(CallAsConsumer(slot, nullptr, nullptr, 0), EFI_SUCCESS);
    EXPECT_EQ(CallAsConsumer(slot, &CacheFlushTable, &slot, ~0ull), EFI_SUCCESS);
  }
}

// --- Jump context ----------------------------------------------------------

class JumpContextTest : public testing::Test {
 protected:
  // The context sits between guard bytes; only its 96 bytes may change.
  static constexpr size_t kGuard = 64;
  // A known fill lets a stray write be seen as any byte that is no longer 0xA5.
  void SetUp() override { std::memset(buffer_, 0xA5, sizeof(buffer_)); }
  JumpContext* context() { return reinterpret_cast<JumpContext*>(buffer_ + kGuard); }

  // The guard length is a multiple of 16, so the context at offset 64 keeps the buffer's 16-byte
  // alignment.
  alignas(16) uint8_t buffer_[kGuard + sizeof(JumpContext) + kGuard];
  ProbeLog log_{};
};

TEST_F(JumpContextTest, SaveReturnsZeroThenFiveWithRegistersAndStackRestored) {
  JumpProbe(&JumpContextTable, context(), &log_);
  // One ordinary return from the save plus two resumes. It is an ASSERT because the snapshots read
  // below mean nothing if a return did not happen.
  ASSERT_EQ(log_.returns, 3u);
  const uint64_t* first = log_.snapshot[0];
  EXPECT_EQ(first[RAX], 0u);
  EXPECT_EQ(log_.at_call[RCX], reinterpret_cast<uintptr_t>(&JumpContextTable));
  EXPECT_EQ(log_.at_call[RDX], reinterpret_cast<uintptr_t>(context()));
  for (int r = RBX; r <= R15; ++r) EXPECT_EQ(first[r], log_.at_call[r]) << "SaveContext changed register " << r;
  for (int resume = 1; resume <= 2; ++resume) {
    const uint64_t* again = log_.snapshot[resume];
    // RAX is the one register meant to differ between returns: 0 marks the direct save, 5 marks
    // arrival through a jump.
    EXPECT_EQ(again[RAX], 5u) << "resume " << resume;
    EXPECT_EQ(again[RSP], first[RSP]) << "resume " << resume;
    for (ProbeRegister r : kRestoredRegisters) EXPECT_EQ(again[r], first[r]) << "register " << r << ", resume " << resume;
  }
}

TEST_F(JumpContextTest, ContextHoldsTheTwelveSlots) {
  // The context is read after the probe has finished, so the slots must also have survived both
  // resumes.
  JumpProbe(&JumpContextTable, context(), &log_);
  const uint64_t* first = log_.snapshot[0];
  const JumpContext& saved = *context();
  EXPECT_EQ(saved.rbx, first[RBX]);
  // The call pushed an 8-byte return address that the return popped before the snapshot. If the
  // snapshot shows 0x1000, the saved value must be 0x0FF8.
  EXPECT_EQ(saved.rsp, first[RSP] - 8) << "RSP as on entry, pointing at the return address";
  EXPECT_EQ(saved.rbp, first[RBP]);
  EXPECT_EQ(saved.rdi, first[RDI]);
  EXPECT_EQ(saved.rsi, first[RSI]);
  EXPECT_EQ(saved.r10, first[R10]);
  EXPECT_EQ(saved.r11, first[R11]);
  EXPECT_EQ(saved.r12, first[R12]);
  EXPECT_EQ(saved.r13, first[R13]);
  EXPECT_EQ(saved.r14, first[R14]);
  EXPECT_EQ(saved.r15, first[R15]);
  EXPECT_EQ(saved.return_address, reinterpret_cast<uintptr_t>(&JumpProbeReturnSite));
}

TEST_F(JumpContextTest, TouchesOnlyNinetySixBytes) {
  JumpProbe(&JumpContextTable, context(), &log_);
  // One index walks both guards: bytes 0 to 63 before the context and, with a 96-byte context,
  // bytes 160 to 223 after it.
  for (size_t i = 0; i < kGuard; ++i) {
    ASSERT_EQ(buffer_[i], 0xA5) << "byte before the context at " << i;
    ASSERT_EQ(buffer_[kGuard + sizeof(JumpContext) + i], 0xA5) << "byte after the context at " << i;
  }
  EXPECT_EQ(JumpContextTable.ContextSize, sizeof(JumpContext));
}

}  // namespace

#include "serial_settings.h"
#include "services/services.h"

static_assert(kBuildSerialSettings.baud != 0,
              "SerialBaud is 0: the UART divisor 115200 / SerialBaud cannot be formed");

namespace {
// 16550 registers, as offsets from the base while the divisor latch is open.
constexpr uint16_t kDivisorLow = 0;
constexpr uint16_t kDivisorHigh = 1;
constexpr uint16_t kLineControl = 3;
constexpr uint8_t kDivisorLatchAccess = 0x80;
constexpr uint64_t kMaximumBaud = 115200;
}  // namespace

void ProgramSerialLine(const SerialSettings& settings, PortWriter write) {
  const uint64_t divisor = kMaximumBaud / settings.baud;
  const auto line_control = static_cast<uint8_t>((settings.data_bits - 5) | (settings.stop_bits << 2) |
                                                 (settings.parity << 3) | (settings.break_bit << 6));
  const auto base = static_cast<uint16_t>(settings.base);
  write(static_cast<uint16_t>(base + kLineControl), line_control | kDivisorLatchAccess);
  write(static_cast<uint16_t>(base + kDivisorHigh), static_cast<uint8_t>(divisor >> 8));
  write(static_cast<uint16_t>(base + kDivisorLow), static_cast<uint8_t>(divisor));
  write(static_cast<uint16_t>(base + kLineControl), line_control);
}

void InitSerialLine() { ProgramSerialLine(kBuildSerialSettings, &PortWrite8); }

EFI_STATUS EFIAPI AnswerSuccess() { return EFI_SUCCESS; }

/*
 * Turns serial settings into a UART divisor and a line-control byte and sends both out through the
 * write function it is given. The compile-time checks cover the build's settings alone; the
 * programming routine tests nothing at run time. The do-nothing service shares no state with the
 * serial code.
 */
#include "serial_settings.h"
#include "services/services.h"

// The build's settings program the line they name, or the driver does not
// build (cmake/SerialSettings.cmake refuses them first, with the fix).
static_assert(kBuildSerialSettings.baud != 0,
              "SerialBaud is 0: the UART divisor 115200 / SerialBaud cannot be formed");
static_assert(kBuildSerialSettings.baud <= 115200, "a SerialBaud above 115200 gives the UART divisor 0");
static_assert(kBuildSerialSettings.baud != 1,
              "a SerialBaud of 1 gives the divisor 115200, too wide for the UART's 16-bit divisor");
static_assert(kBuildSerialSettings.data_bits >= 5 && kBuildSerialSettings.data_bits <= 8,
              "a SerialDataBits outside 5 to 8 is no word length of the UART");
static_assert(kBuildSerialSettings.stop_bits <= 1, "a SerialStopBits other than 0 or 1 spills out of its one-bit field");
static_assert(kBuildSerialSettings.parity <= 7, "a SerialParity outside 0 to 7 spills out of its three-bit field");
static_assert(kBuildSerialSettings.break_bit <= 1, "a SerialBreak other than 0 or 1 spills out of its one-bit field");
// The highest register written is base + 3, so a base of 0xFFFC ends exactly at port 0xFFFF.
static_assert(kBuildSerialSettings.base <= 0xFFFF - 3,
              "a SerialBase outside 0 to 0xFFFC puts a UART register outside the I/O ports");

namespace {
// 16550 registers, as offsets from the base while the divisor latch is open.
constexpr uint16_t kDivisorLow = 0;
constexpr uint16_t kDivisorHigh = 1;
constexpr uint16_t kLineControl = 3;
constexpr uint8_t kDivisorLatchAccess = 0x80;
constexpr uint64_t kMaximumBaud = 115200;
}  // namespace

void ProgramSerialLine(const SerialSettings& settings, PortWriter write) {
  // The division rounds down: 9600 gives 12, but 100000 gives 1, the same line speed as 115200.
  const uint64_t divisor = kMaximumBaud / settings.baud;
  // With 8 data bits, stop_bits 1 and no parity or break this is 3 | 4 = 0x07.
  const auto line_control = static_cast<uint8_t>((settings.data_bits - 5) | (settings.stop_bits << 2) |
                                                 (settings.parity << 3) | (settings.break_bit << 6));
  const auto base = static_cast<uint16_t>(settings.base);
  // While bit 7 is set, offsets 0 and 1 reach the divisor instead of the data and interrupt-enable
  // registers.
  write(static_cast<uint16_t>(base + kLineControl), line_control | kDivisorLatchAccess);
  write(static_cast<uint16_t>(base + kDivisorHigh), static_cast<uint8_t>(divisor >> 8));
  write(static_cast<uint16_t>(base + kDivisorLow), static_cast<uint8_t>(divisor));
  // Clearing bit 7 comes last, as it closes the divisor latch again.
  write(static_cast<uint16_t>(base + kLineControl), line_control);
}

void InitSerialLine() { ProgramSerialLine(kBuildSerialSettings, &PortWrite8); }

EFI_STATUS EFIAPI AnswerSuccess() { return EFI_SUCCESS; }

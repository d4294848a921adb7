/*
 * Text formats one line in a fixed buffer, and Say and Check pass it byte by byte to Put. While
 * `line_ready` is false, Put stores into `held`; LineIsReady flips the flag and replays the buffer
 * through the same Put. After that, bytes go straight to the polled UART, and two counters keep
 * the tally.
 */
#include "tests/metal/report.h"

#include "tests/metal/machine.h"

namespace metal {

namespace {

constexpr uint16_t kTransmit = 0x3F8;    // transmit holding register (divisor latch closed)
constexpr uint16_t kLineStatus = 0x3FD;  // line status register
constexpr uint8_t kTransmitEmpty = 0x20;
// A UART that never empties its transmit register must not stop the run:
// after this many polls the byte is written anyway.
constexpr uint32_t kMostPolls = 1u << 20;

// Lines said before the line is set up, in order.
constexpr uint32_t kHeldCapacity = 32 * 1024;
char held[kHeldCapacity];
uint32_t held_length = 0;
bool line_ready = false;

uint64_t checks_made = 0;
uint64_t checks_failed = 0;

void Send(char byte) {
  for (uint32_t polls = 0; polls < kMostPolls && (PortRead8(kLineStatus) & kTransmitEmpty) == 0; ++polls) {
  }
  PortWrite8(kTransmit, static_cast<uint8_t>(byte));
}

void Put(char byte) {
  if (line_ready) {
    if (byte == '\n') Send('\r');
    Send(byte);
  } else if (held_length < kHeldCapacity) {
    held[held_length++] = byte;
  }
}

}  // namespace

Text& Text::operator<<(const char* text) {
  if (text == nullptr) return *this;
  while (*text != '\0' && length_ < kCapacity) bytes_[length_++] = *text++;
  bytes_[length_] = '\0';
  return *this;
}

Text& Text::operator<<(uint64_t number) {
  // Twenty digits hold the largest 64-bit value, 18446744073709551615. They come out lowest first
  // and are reversed below; the do loop runs once for 0, giving "0".
  char digits[20];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number != 0);
  char text[21];
  for (int k = 0; k < count; ++k) text[k] = digits[count - 1 - k];
  text[count] = '\0';
  return *this << text;
}

Text& Text::operator<<(Hex number) {
  char text[19] = {'0', 'x'};
  int count = 0;
  for (int shift = 60; shift >= 0; shift -= 4) {
    const unsigned nibble = (number.value >> shift) & 0xF;
    // Leading zeros are dropped down to the asked width: Hex{1, 4} gives 0x0001, and with the
    // default width 0 gives 0x0.
    if (count == 0 && nibble == 0 && shift >= 4 * number.digits) continue;
    text[2 + count++] = "0123456789ABCDEF"[nibble];
  }
  text[2 + count] = '\0';
  return *this << text;
}

void Say(const Text& line) {
  for (const char* c = line.c_str(); *c != '\0'; ++c) Put(*c);
  Put('\n');
}

void LineIsReady() {
  if (line_ready) return;
  // Must come before the loop: with the flag still false, Put would append the replayed bytes to
  // `held` again.
  line_ready = true;
  for (uint32_t k = 0; k < held_length; ++k) Put(held[k]);
  held_length = 0;
}

bool Check(bool held_true, const Text& text) {
  ++checks_made;
  if (!held_true) ++checks_failed;
  Say(Text(held_true ? "  ok    " : "  FAIL  ") << text);
  return held_true;
}

bool Need(bool held_true, const Text& text) { return held_true || Check(false, text); }

uint64_t ChecksMade() { return checks_made; }
uint64_t ChecksFailed() { return checks_failed; }

}  // namespace metal

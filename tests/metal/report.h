// The harness's report, written as text over the serial line at 0x3F8.
//
// The harness never programs the UART: it only polls the line status
// register and writes the transmit register, so the text is legible only
// when the driver's entry has set the line up.  Until `LineIsReady` is
// called (after the entry returns, or when a fault ends the run) lines are
// held in memory; then they go out in order.
//
// `Text` is a fixed buffer for one line; what does not fit is cut off, and
// a null string adds nothing.
// `Check` writes one "ok" or "FAIL" line and keeps the tally the verdict
// is made of.
#pragma once

#include <stdint.h>

namespace metal {

struct Hex {
  uint64_t value;
  int digits = 1;  // at least this many
};

class Text {
 public:
  Text() = default;
  Text(const char* text) { *this << text; }  // implicit: a line from a literal
  Text& operator<<(const char* text);
  Text& operator<<(uint64_t number);  // decimal
  Text& operator<<(Hex number);
  Text& operator<<(const Text& other) { return *this << other.c_str(); }
  const char* c_str() const { return bytes_; }

 private:
  static constexpr uint32_t kCapacity = 240;
  char bytes_[kCapacity + 1] = {};
  uint32_t length_ = 0;
};

// Writes one line (a newline is added).
void Say(const Text& line);
// Sends what is held and writes every later line at once.
void LineIsReady();

// One check of the run: "  ok    text" or "  FAIL  text"; returns `held`.
bool Check(bool held, const Text& text);
// What the harness itself needs to go on (memory, a list it can walk):
// nothing is said when it holds, a failed check when it does not.
bool Need(bool held, const Text& text);
uint64_t ChecksMade();
uint64_t ChecksFailed();

}  // namespace metal

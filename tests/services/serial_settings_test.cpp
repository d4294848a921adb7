// Linked against serial.cpp built with the settings of this suite's
// CMakeLists.txt: base 0x2F8, 9600 baud, 7 data bits, stop-bit field 0,
// parity 3, break 1.
#include <gtest/gtest.h>

#include "services/services.h"
#include "tests/support/port_recorder.h"

namespace {

TEST(BuildSettingsTest, TheLineIsProgrammedWithTheConfiguredSettings) {
  RecordedPortWrites().clear();
  InitSerialLine();
  // Divisor 115200 / 9600 = 12; line control 0x02 | 0x18 | 0x40.
  const std::vector<PortWrite> expected = {{0x2FB, 0xDA}, {0x2F9, 0x00}, {0x2F8, 0x0C}, {0x2FB, 0x5A}};
  EXPECT_EQ(RecordedPortWrites(), expected);
}

}  // namespace

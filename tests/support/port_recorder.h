// A recording stand-in for the processor's port output.  Test programs that
// link the driver's services get this PortWrite8 instead of the `out`
// instruction, which a host process may not execute.
#pragma once

#include <cstdint>
#include <vector>

struct PortWrite {
  uint16_t port;
  uint8_t value;
  bool operator==(const PortWrite&) const = default;
};

std::vector<PortWrite>& RecordedPortWrites();

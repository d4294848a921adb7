/*
 * Keeps port writes in call order in one process-wide list that callers clear.
 */
#include "tests/support/port_recorder.h"

#include "common/efi.h"

std::vector<PortWrite>& RecordedPortWrites() {
  static std::vector<PortWrite> writes;
  return writes;
}

extern "C" EFIAPI void PortWrite8(uint16_t port, uint8_t value) {
  RecordedPortWrites().push_back({port, value});
}

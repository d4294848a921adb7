// The names a person reads instead of numbers: statuses, loader step codes,
// memory types, subsystems and machines.
#pragma once

#include <cstdint>
#include <string>

#include "common/efi.h"

namespace baton::sim {

// "EFI_SUCCESS", ...; an unknown status as its hexadecimal value.
std::string StatusName(EFI_STATUS status);
// "IMAGE_ERR_NONE", ...
std::string ImageErrorName(uint32_t code);
std::string MemoryTypeName(uint32_t type);
std::string SubsystemName(uint16_t subsystem);
std::string MachineName(uint16_t machine);
std::string Hex(uint64_t value);
// "0x07": a byte, two digits.
std::string HexByte(uint8_t value);

}  // namespace baton::sim

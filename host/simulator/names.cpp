/*
 * Turns numeric codes into the text that the simulator's steps show to a person. Listed values
 * give their symbolic name, and any other value falls back to a short label with the number, so a
 * result is never empty. Statuses and machines fall back to hexadecimal through Hex, the other
 * codes to decimal.
 */
#include "host/simulator/names.h"

#include <cstdio>

#include "host/imagefile/image_file.h"
#include "host/imagefile/image_layout.h"
#include "image/image_loader.h"

namespace baton::sim {

std::string Hex(uint64_t value) {
  // The longest result is "0x", 16 digits and the terminator, 19 bytes in all.
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "0x%llX", static_cast<unsigned long long>(value));
  return buffer;
}

std::string HexByte(uint8_t value) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "0x%02X", value);
  return buffer;
}

std::string StatusName(EFI_STATUS status) {
  switch (status) {
    case EFI_SUCCESS: return "EFI_SUCCESS";
    case EFI_LOAD_ERROR: return "EFI_LOAD_ERROR";
    case EFI_INVALID_PARAMETER: return "EFI_INVALID_PARAMETER";
    case EFI_UNSUPPORTED: return "EFI_UNSUPPORTED";
    case EFI_BUFFER_TOO_SMALL: return "EFI_BUFFER_TOO_SMALL";
    case EFI_OUT_OF_RESOURCES: return "EFI_OUT_OF_RESOURCES";
    case baton::EFI_END_OF_FILE: return "EFI_END_OF_FILE";
    // EFI error statuses have the top bit set, so hexadecimal keeps the code legible:
    // EFI_DEVICE_ERROR reads "status 0x8000000000000007".
    default: return "status " + Hex(status);
  }
}

std::string ImageErrorName(uint32_t code) {
  switch (code) {
    case IMAGE_ERR_NONE: return "IMAGE_ERR_NONE";
    case IMAGE_ERR_READ: return "IMAGE_ERR_READ";
    case IMAGE_ERR_HEADER: return "IMAGE_ERR_HEADER";
    case IMAGE_ERR_SUBSYSTEM: return "IMAGE_ERR_SUBSYSTEM";
    case IMAGE_ERR_ADDRESS: return "IMAGE_ERR_ADDRESS";
    case IMAGE_ERR_SIZE: return "IMAGE_ERR_SIZE";
    case IMAGE_ERR_ALIGNMENT: return "IMAGE_ERR_ALIGNMENT";
    case IMAGE_ERR_SECTION: return "IMAGE_ERR_SECTION";
    case IMAGE_ERR_RELOC: return "IMAGE_ERR_RELOC";
    default: return "error code " + std::to_string(code);
  }
}

// Only the loader, boot services and runtime services types have names here; 7, for example, gives
// "memory type 7".
std::string MemoryTypeName(uint32_t type) {
  switch (type) {
    case 1: return "EfiLoaderCode";
    case 2: return "EfiLoaderData";
    case 3: return "EfiBootServicesCode";
    case 4: return "EfiBootServicesData";
    case 5: return "EfiRuntimeServicesCode";
    case 6: return "EfiRuntimeServicesData";
    default: return "memory type " + std::to_string(type);
  }
}

// The file layout's names, or the number where the layout has none.
std::string SubsystemName(uint16_t subsystem) {
  // The qualifier is needed: unqualified, the name would find this function and recurse without
  // end. The same holds for MachineName below.
  const std::string name = baton::SubsystemName(subsystem);
  return name.empty() ? "subsystem " + std::to_string(subsystem) : name;
}

std::string MachineName(uint16_t machine) {
  const std::string name = baton::MachineName(machine);
  return name.empty() ? "machine " + Hex(machine) : name;
}

}  // namespace baton::sim

/*
 * Converts GUIDs between registry text and their 16 stored bytes, and looks up the driver's seven
 * published GUIDs in one constant table. The table holds text only; the lookups turn it into bytes
 * through ParseGuid each time.
 */
#include "host/simulator/guid.h"

#include <cstdio>
#include <cstring>

namespace baton::sim {

namespace {

// Rows must stay in the order of enum Item, because ItemGuid uses the enum value as the index. The
// entry check also expects appended records in this order.
constexpr std::array<ItemInfo, kItemCount> kItems = {{
    {Item::kCacheFlush, "CacheFlushTableGuid", "D8117CFC-94A6-11D4-9A3A-0090273FC14D", "CacheFlushTable", 8},
    {Item::kJumpContext, "JumpContextTableGuid", "D8117D02-94A6-11D4-9A3A-0090273FC14D", "JumpContextTable", 24},
    {Item::kImageLoader, "ImageLoaderTableGuid", "D8117CFF-94A6-11D4-9A3A-0090273FC14D", "ImageLoaderTable", 32},
    {Item::kDecompress, "EFI_DECOMPRESS_PROTOCOL_GUID", "D8117CFE-94A6-11D4-9A3A-0090273FC14D",
     "EFI_DECOMPRESS_PROTOCOL", 16},
    {Item::kExtendedDecompress, "ExtendedDecompressTableGuid", "E84CF29C-191F-4EAE-96E1-F46AECEAEA0B",
     "ExtendedDecompressTable", 16},
    {Item::kMachineRelocate, "MachineRelocateTableGuid", "9A44198E-A4A2-44E6-8A1F-39BEFDAC896F",
     "MachineRelocateTable", 16},
    {Item::kReportStatus, "ReportStatusGuid", "D2B2B828-0826-48A7-B3DF-983C006024F0", "ReportStatus", 0},
}};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<EFI_GUID> ParseGuid(std::string_view text) {
  // Groups of 8, 4, 4, 4 and 12 digits; the first three are numbers stored
  // little-endian, the last two are bytes in order.
  constexpr size_t kGroups[] = {8, 4, 4, 4, 12};
  // 32 digits and 4 dashes. With the length settled here, the loops can read text[at] and text[at
  // + 1] without further bounds checks.
  if (text.size() != 36) return std::nullopt;
  uint8_t digits[16] = {};
  size_t at = 0;
  size_t byte = 0;
  for (size_t group = 0; group < 5; ++group) {
    if (group > 0 && text[at++] != '-') return std::nullopt;
    for (size_t k = 0; k < kGroups[group]; k += 2) {
      const int high = HexDigit(text[at]);
      const int low = HexDigit(text[at + 1]);
      if (high < 0 || low < 0) return std::nullopt;
      digits[byte++] = static_cast<uint8_t>(high << 4 | low);
      at += 2;
    }
  }
  EFI_GUID guid{};
  // Reverses the bytes within each of the first three groups: D8117CFC is parsed as D8 11 7C FC
  // and stored as FC 7C 11 D8.
  const uint8_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (size_t k = 0; k < 16; ++k) guid.bytes[k] = digits[order[k]];
  return guid;
}

std::string FormatGuid(const EFI_GUID& guid) {
  const uint8_t* b = guid.bytes;
  char text[40];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[3], b[2],
                b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(a.bytes, b.bytes, 16) == 0; }

const std::array<ItemInfo, kItemCount>& Items() { return kItems; }

// Dereferences without a check, so each guid_text in the table has to be one that ParseGuid
// accepts.
EFI_GUID ItemGuid(Item item) { return *ParseGuid(kItems[static_cast<size_t>(item)].guid_text); }

// Names match in exact case only; other text must be a GUID in registry form, or nothing is
// returned.
std::optional<EFI_GUID> GuidFromText(std::string_view text) {
  for (const ItemInfo& info : kItems) {
    if (text == info.guid_name) return ParseGuid(info.guid_text);
  }
  return ParseGuid(text);
}

std::optional<std::string_view> GuidName(const EFI_GUID& guid) {
  for (const ItemInfo& info : kItems) {
    if (SameGuid(guid, ItemGuid(info.item))) return info.guid_name;
  }
  return std::nullopt;
}

}  // namespace baton::sim

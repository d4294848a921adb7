// GUIDs as a person writes them, and the seven that the driver publishes.
//
// The consumer side keeps its own copy of the seven GUIDs, written in the
// registry format, as separately built firmware would: a driver that
// published under a wrong GUID is then found missing instead of being
// matched against its own mistake.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "common/efi.h"

namespace baton::sim {

// "D8117CFC-94A6-11D4-9A3A-0090273FC14D": a little-endian u32, two
// little-endian u16, then eight bytes in order.  Case does not matter.
std::optional<EFI_GUID> ParseGuid(std::string_view text);
std::string FormatGuid(const EFI_GUID& guid);
bool SameGuid(const EFI_GUID& a, const EFI_GUID& b);

// The seven published items, in publication order.
enum class Item { kCacheFlush, kJumpContext, kImageLoader, kDecompress, kExtendedDecompress, kMachineRelocate, kReportStatus };
inline constexpr size_t kItemCount = 7;

struct ItemInfo {
  Item item;
  std::string_view guid_name;  // e.g. "ImageLoaderTableGuid"
  std::string_view guid_text;
  std::string_view value_name; // what the record's value is the address of
  uint64_t table_size;         // 0: the value is a function, not a table
};

const std::array<ItemInfo, kItemCount>& Items();
EFI_GUID ItemGuid(Item item);

// A GUID given by its registry text or by one of the seven names.
std::optional<EFI_GUID> GuidFromText(std::string_view text);
// The name of one of the seven GUIDs, or nothing.
std::optional<std::string_view> GuidName(const EFI_GUID& guid);

}  // namespace baton::sim

// Reports in columns: `baton inspect`'s tables and `baton hob`'s records.
#pragma once

#include <string>
#include <vector>

namespace baton::cli {

// Rows in left-aligned columns two spaces apart, each column as wide as
// its widest cell, so that a header lines up with its values; the first
// row is the header.  Each line is indented by four spaces.
std::string Table(const std::vector<std::vector<std::string>>& rows);

}  // namespace baton::cli

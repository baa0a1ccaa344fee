#pragma once

#include <span>
#include <string_view>

namespace corvanta {

struct MimeRow {
  std::string_view extension;  // lower case, without the dot
  std::string_view type;
};

// Every known extension once, sorted by extension in byte order.
std::span<const MimeRow> mime_rows();

}  // namespace corvanta

/*
 * Helpers for typing, sizing and naming received files. mime_for_name binary-searches the sorted
 * table from mime_rows. free_space walks up to the nearest existing ancestor before asking the
 * volume. unique_path uses split_extension to choose a free "stem (n).ext" name. Both free_space
 * and unique_path depend on platform::path_present.
 */
#include "core/files/file_utils.hpp"

#include <algorithm>

#include "core/files/mime_table.hpp"
#include "core/platform/files.hpp"
#include "core/util/ids.hpp"

namespace corvanta {

namespace fs = std::filesystem;

std::string mime_for_name(std::string_view name) {
  constexpr std::string_view kUnknown = "application/octet-stream";
  std::string_view last = last_path_component(name);
  auto dot = last.rfind('.');
  // Names with no dot, or only a leading one such as ".bashrc", have no extension.
  if (dot == std::string_view::npos || dot == 0) return std::string(kUnknown);
  std::string ext(last.substr(dot + 1));
  // Only ASCII letters are lowered, so "PDF" matches "pdf" and other bytes stay as they are.
  std::ranges::transform(ext, ext.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  auto rows = mime_rows();
  // lower_bound is valid only because mime_rows is sorted in byte order.
  auto it = std::ranges::lower_bound(rows, std::string_view(ext), {}, &MimeRow::extension);
  if (it == rows.end() || it->extension != ext) return std::string(kUnknown);
  return std::string(it->type);
}

std::optional<std::uint64_t> free_space(const fs::path& path) {
  fs::path p = path;
  for (;;) {
    if (p.empty()) p = ".";  // a relative path ends at the working folder
    if (platform::path_present(p)) return platform::volume_free_bytes(p);
    fs::path parent = p.parent_path();
    // A root's parent is itself, which ends the walk when nothing on the path exists.
    if (parent == p) return std::nullopt;
    p = std::move(parent);
  }
}

std::string_view last_path_component(std::string_view text) {
  auto pos = text.find_last_of("/\\");
  return pos == std::string_view::npos ? text : text.substr(pos + 1);
}

std::string truncate_utf8(std::string_view text, std::size_t n) {
  if (text.size() <= n) return std::string(text);
  // The cut steps back over continuation bytes. Example: a three-byte character at bytes 4..6 with
  // n = 5 gives text[5] as a continuation byte, so end becomes 4 and four bytes are returned.
  std::size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

std::pair<std::string, std::string> split_extension(std::string_view name) {
  auto dot = name.rfind('.');
  // ".env" gives (".env", ""), so its copies become ".env (1)".
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), {}};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

fs::path unique_path(const fs::path& folder, std::string_view name, ConflictPolicy policy) {
  fs::path first = folder / name;
  if (policy == ConflictPolicy::Overwrite || !platform::path_present(first)) return first;
  auto [stem, ext] = split_extension(name);
  // "a.txt" becomes "a (1).txt", then "a (2).txt", and so on.
  auto numbered = [&](std::int64_t n) { return folder / (stem + " (" + std::to_string(n) + ")" + ext); };
  for (int i = 1; i <= 9999; ++i) {
    if (auto candidate = numbered(i); !platform::path_present(candidate)) return candidate;
  }
  // Ten thousand copies: a timestamp is as good as unique, and checking on is pointless.
  return numbered(now_ms());
}

}  // namespace corvanta

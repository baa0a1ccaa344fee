/*
 * Finds, decompresses and types files compiled into the program. Both lookups use a binary search,
 * so the embedded tables and the mime rows must stay sorted by key. decompress fills a buffer of
 * the recorded original size. shell_file joins lookup and decompression and ends the process when
 * either fails. media_type_for maps a lower-cased extension through the mime table.
 */
#include "app/desktop/embedded_files.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "core/files/mime_table.hpp"

namespace corvanta::desktop {

const EmbeddedFile* find_embedded(std::span<const EmbeddedFile> table, std::string_view key) {
  // The lower bound lands on the key itself only when it is present; an unsorted table can miss
  // keys that are there.
  auto it = std::lower_bound(table.begin(), table.end(), key,
                             [](const EmbeddedFile& f, std::string_view k) { return f.key < k; });
  if (it == table.end() || it->key != key) return nullptr;
  return &*it;
}

Result<std::string> decompress(const EmbeddedFile& file) {
  std::string out(file.original_size, '\0');
  size_t size = out.size();
  auto rc = BrotliDecoderDecompress(file.size, file.data, &size, reinterpret_cast<uint8_t*>(out.data()));
  // A stream that decodes to fewer bytes than original_size, or would need more room, fails.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || size != file.original_size) {
    return fail("the embedded file " + std::string(file.key) + " does not decompress");
  }
  return out;
}

std::string shell_file(std::string_view key) {
  const EmbeddedFile* file = find_embedded(shell_files(), key);
  auto text = file ? decompress(*file) : Result<std::string>(fail("not built in"));
  if (!text) {
    std::fprintf(stderr, "[desktop] broken invariant: shell file %.*s: %s\n", static_cast<int>(key.size()), key.data(),
                 text.error().full().c_str());
    std::abort();
  }
  return std::move(*text);
}

std::string media_type_for(std::string_view name) {
  const auto slash = name.rfind('/');
  const auto dot = name.rfind('.');
  // A dot only in a folder name, as in "a.d/readme", is no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext(name.substr(dot + 1));
  // "PNG" and "png" find the same row.
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto rows = mime_rows();
  auto it = std::lower_bound(rows.begin(), rows.end(), ext,
                             [](const MimeRow& r, const std::string& e) { return r.extension < e; });
  if (it == rows.end() || it->extension != ext) return "application/octet-stream";
  return std::string(it->type);
}

}  // namespace corvanta::desktop

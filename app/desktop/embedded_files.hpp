#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/util/error.hpp"

namespace corvanta::desktop {

// One file compiled into the program, Brotli-compressed (the web view does not decode
// Brotli from a custom scheme, so it is decompressed before it is served).
struct EmbeddedFile {
  std::string_view key;  // "/" + the path inside the folder it came from
  const unsigned char* data;
  std::size_t size;
  std::size_t original_size;
};

// Generated at build time, sorted by key: the front end's dist/ (or the placeholder page
// until the front end exists), and the shell's own files (resources/: the bridge script and
// the icons).
std::span<const EmbeddedFile> page_files();
std::span<const EmbeddedFile> shell_files();

// A shell file by key; a missing or broken one is a broken build and ends the process.
std::string shell_file(std::string_view key);

// Exact key only: no case folding, no trimming, no index fallback.
const EmbeddedFile* find_embedded(std::span<const EmbeddedFile> table, std::string_view key);

Result<std::string> decompress(const EmbeddedFile& file);

// The media type for a file name, by its extension (lower-cased); "application/octet-stream"
// when the extension is unknown. Text is UTF-8 throughout.
std::string media_type_for(std::string_view name);

}  // namespace corvanta::desktop

#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/local_files.hpp"
#include "app/desktop/app_scheme.hpp"

namespace corvanta::desktop {

// The path in a file-scheme address: what follows kLocalFilePrefix up to a query or
// fragment, percent-decoded. None when the address is not of that form or its escapes are
// broken.
std::optional<std::string> local_file_path(std::string_view uri);

// A file opened for an answer: the descriptor is owned, -1 when the answer is an error.
struct OpenedLocalFile {
  SchemeAnswer answer;
  int fd = -1;
  std::uint64_t size = 0;

  OpenedLocalFile() = default;
  OpenedLocalFile(OpenedLocalFile&& o) noexcept : answer(std::move(o.answer)), fd(std::exchange(o.fd, -1)), size(o.size) {}
  OpenedLocalFile& operator=(OpenedLocalFile&&) = delete;
  ~OpenedLocalFile();
};

// Serves exactly the admitted paths: GET only (405), the path must be on the allow-list
// before anything is looked at (403), and it must be a regular file itself, not a link or a
// folder (404). Nothing else is opened or read.
OpenedLocalFile open_local_file(const LocalFileAllowList& allowed, std::string_view method, std::string_view uri);

// Serves open_local_file() answers to `view`'s pages under kLocalFilePrefix.
void register_file_scheme(WebKitWebContext* context, WebKitWebView* view, std::shared_ptr<LocalFileAllowList> allowed);

}  // namespace corvanta::desktop

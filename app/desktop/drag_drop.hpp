#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvanta::desktop {

struct Shell;

// Files dragged over the window reach the page through onDragDrop, with native paths on
// enter and drop, instead of WebKit's own handling (which would navigate to a dropped file).
// Drags of anything but files are left to WebKit.
void enable_file_drops(Shell& shell);

// The local paths of a text/uri-list (RFC 2483): comments and non-file addresses are left
// out; escapes are decoded.
std::vector<std::string> paths_from_uri_list(std::string_view list);

}  // namespace corvanta::desktop

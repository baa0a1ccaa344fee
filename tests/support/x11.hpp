#pragma once

// X11, as a person at the screen: find a window, ask it to close, type into it, drag files
// onto it, read the clipboard, take a picture of the screen.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvanta::test::x11 {

bool window_mapped(const std::string& display, const std::string& title);
bool window_exists(const std::string& display, const std::string& title);
// The window manager's close request, as the title bar's × sends it.
bool request_close(const std::string& display, const std::string& title);
std::optional<std::string> clipboard_text(const std::string& display);
// The whole screen as a PNG.
bool screenshot(const std::string& display, const std::filesystem::path& file);

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  int min_width = 0, min_height = 0;
  std::vector<std::pair<int, int>> icon_sizes;  // from _NET_WM_ICON, in order
  std::string wm_instance, wm_class;             // WM_CLASS
};
std::optional<Geometry> window_geometry(const std::string& display, const std::string& title);

// Types text into the window of that title (printable ASCII; '\n' is Return), as a keyboard.
bool type_into(const std::string& display, const std::string& title, const std::string& text);

// Drags files from a window of the test's own onto the window's centre over the XDND
// protocol, as a file manager would: enter, `moves` positions, then a drop (or a leave).
bool drag_files(const std::string& display, const std::string& title, const std::vector<std::string>& paths,
                int moves, bool drop);

}  // namespace corvanta::test::x11

#pragma once

#include "core/util/error.hpp"

namespace corvanta::desktop {

struct Shell;

inline constexpr const char* kWindowTitle = "Corvanta · 局域网跨端文件互传";
inline constexpr int kWindowWidth = 1360;
inline constexpr int kWindowHeight = 880;
inline constexpr int kWindowMinWidth = 1080;
inline constexpr int kWindowMinHeight = 700;

// The one window and its web view, loading the app page; shown at once. Runs after the
// setup step, so every command and close request finds AppCore registered.
Result<void> create_main_window(Shell& shell);

// Shows the window, restored and focused, from hidden, minimised or behind others.
void show_main_window(Shell& shell);

bool window_is_focused(const Shell& shell);
// Mapped and not hidden (a window hidden to the tray is not visible).
bool window_is_visible(const Shell& shell);

}  // namespace corvanta::desktop

#pragma once

#include <memory>

#include "core/util/error.hpp"

namespace corvanta::desktop {

struct Shell;

inline constexpr const char* kTrayId = "corvanta-tray";
inline constexpr const char* kTrayTitle = "Corvanta · 局域网互传";
inline constexpr const char* kTrayShowLabel = "打开 Corvanta";
inline constexpr const char* kTrayQuitLabel = "退出";

// The tray icon (a StatusNotifierItem through libayatana-appindicator) with its menu
// "打开 Corvanta" / "退出". That interface has no click events and no tooltip: its menu
// opens on a click, the middle click shows the window, and the title stands in for the
// tooltip where the tray shows one.
class Tray {
 public:
  // Made whatever the settings say; an icon image that cannot be written leaves the item
  // without an image, with no error.
  static Result<std::unique_ptr<Tray>> create(Shell& shell);
  ~Tray();

  // Whether a tray is there to show the item: a StatusNotifierWatcher with a host, or an
  // XEmbed system tray (where the library falls back to one). Asked at every close.
  bool host_present() const;

  struct Impl;

 private:
  explicit Tray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvanta::desktop

#pragma once

// What the window tests stand on, beyond the shared harness in tests/support: one display
// session for the whole test process, fake notification and file manager services (and a
// tray host when asked for), and the program with the bridge's calls at hand.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/util/json.hpp"
#include "support/desktop_program.hpp"
#include "support/display_session.hpp"
#include "support/processes.hpp"
#include "support/session_bus.hpp"
#include "support/x11.hpp"

namespace corvanta::test {

// Xvfb and a session bus, started on first use for every window test of the process; null
// where they cannot be had, and display_unavailable() says why.
DisplaySession* shared_display();
const std::string& display_unavailable();

// Where a screenshot of that name goes, for a look after the run.
std::filesystem::path screenshot_file(const std::string& name);

// Services of a desktop session, on the private bus: they record what the program asks of them.
class FakeDesktopServices {
 public:
  struct Notification {
    std::string app, summary, body;
  };
  struct Options {
    bool tray = false;           // a StatusNotifierWatcher with a host
    bool notifications = true;   // a notification server
  };
  FakeDesktopServices(const std::string& bus_address, Options options);
  ~FakeDesktopServices();

  std::vector<Notification> notifications();
  std::vector<std::vector<std::string>> shown_items();
  std::optional<FakeTray::Item> tray_item();

  // The tray item's properties and menu, read and clicked as a tray host would.
  std::optional<std::string> item_property(const std::string& name);
  std::vector<std::pair<int, std::string>> menu_items();  // id, label
  bool click_menu_item(int id);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The program on the shared display session, with the bridge's calls at hand.
class WindowProgram : public DesktopProgram {
 public:
  WindowProgram(const std::filesystem::path& root, Options options);
  explicit WindowProgram(const std::filesystem::path& root) : WindowProgram(root, Options{}) {}

  // Attaches WebKitWebDriver, once the page has loaded its bridge. False with a message.
  bool attach(std::string& why);

  // A command through window.corvanta.invoke: {"ok":true,"value":...} or {"ok":false,"error":...}.
  Json invoke(const std::string& cmd, const Json& args = Json::object());
  // One of the bridge's own calls by path ("window.isVisible"), with its answer as above.
  Json call(const std::string& member, const Json& arg = nullptr);
  // Waits until the page has painted what it holds now (two animation frames).
  void settle_paint();

  bool wait_for_error_text(const std::string& text, std::chrono::milliseconds timeout = 10s) const;
};

}  // namespace corvanta::test

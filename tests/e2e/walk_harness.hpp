#pragma once

// What the walk through the real window stands on, beyond the shared harness in
// tests/support: the desktop services a person's desktop would offer (the file chooser
// portal, a tray host) and the program as host A runs it.
//
// The test's main thread lives in host A's network namespace, so every process it starts
// (Xvfb, the bus, the program, WebKitWebDriver) is on host A, and WebDriver is reached on
// host A's loopback.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/desktop_program.hpp"
#include "support/display_session.hpp"
#include "support/processes.hpp"
#include "support/webdriver.hpp"
#include "support/x11.hpp"

namespace corvanta::test::e2e {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace x11 = test::x11;
using test::DisplaySession;
using test::Reaper;
using test::WebDriver;

// Every poll of the walk runs a script in the page: a gentler pace than the harness's own.
inline bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  return test::wait_until(condition, timeout, 50ms);
}

// The element at `xpath` once the page shows it; none within `timeout`.
std::optional<std::string> wait_for_element(WebDriver& page, const std::string& xpath, std::chrono::milliseconds timeout);

// The desktop's own services on the session bus: the file chooser portal (answering as
// the person picking files would) and a tray host (StatusNotifierWatcher).
class FakeDesktop {
 public:
  explicit FakeDesktop(const std::string& bus_address);
  ~FakeDesktop();

  // The next file dialog is answered with these files (as if the person picked them).
  void pick_next(std::vector<fs::path> files);
  // The tray menu's item of this label, clicked as a tray host would.
  bool click_tray_item(const std::string& label);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The program as host A runs it: the desktop's file chooser (its portal), and attached only
// once the page has finished starting. `tag` tells its logs from an earlier start's.
// Start the Reaper first (as the walk and the window bench do): only then is the program
// cleaned up after an interruption.
class WalkProgram : public DesktopProgram {
 public:
  WalkProgram(const DisplaySession& display, const fs::path& root, const std::string& tag);

  bool attach(std::string& why);
  WebDriver& page() { return driver(); }
};

std::string sha256_file(const fs::path& path);
// A file of random bytes (nothing a transfer could pass by compressing or guessing), the same
// bytes for the same size; false when it could not be written.
bool write_random_file(const fs::path& path, std::size_t size);

}  // namespace corvanta::test::e2e

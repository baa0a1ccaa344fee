#pragma once

// What the walk through the real window stands on: a watchdog that cleans up after any
// ending, child processes in process groups of their own, Xvfb and a private session bus,
// the desktop services a person's desktop would offer (the file chooser portal, a tray
// host), WebDriver over HTTP, and the few X11 requests a person's actions stand for.
//
// The test's main thread lives in host A's network namespace, so every process it starts
// (Xvfb, the bus, the program, WebKitWebDriver) is on host A, and WebDriver is reached on
// host A's loopback.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/util/json.hpp"

namespace corvanta::test::e2e {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// A process that outlives the test: when the test ends in any way (an assertion, Ctrl-C,
// CTest's time-out), it kills the process groups and deletes the namespaces it was told of.
class Reaper {
 public:
  static Reaper& get();  // started on first use, before any thread
  void watch(pid_t pid);   // the process and the group it leads
  void forget(pid_t pid);  // ended and reaped by the test itself
  void watch_netns(const std::string& name);

 private:
  Reaper();
  void send(const std::string& line);
  int fd_ = -1;
};

// A child process, leader of its own process group (its helpers end with it), output to files.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& out,
        const fs::path& err, int pass_fd = -1);
  ~Child();  // SIGTERM to the group, SIGKILL when it will not end
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The exit code (128 + signal when a signal ended it), or none within `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  bool running() { return !wait_exit(0ms); }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Xvfb and a session bus with no activatable services.
class Display {
 public:
  // The session, or why it cannot be had here.
  static std::unique_ptr<Display> start(const fs::path& dir, std::string& why);

  const std::string& name() const { return display_; }
  const std::string& bus_address() const { return bus_; }

 private:
  Display() = default;
  std::unique_ptr<Child> xvfb_;
  std::unique_ptr<Child> bus_daemon_;
  std::string display_;
  std::string bus_;
};

// The desktop's own services on the session bus: the file chooser portal (answering as
// the person picking files would) and a tray host (StatusNotifierWatcher).
class FakeDesktop {
 public:
  explicit FakeDesktop(const std::string& bus_address);
  ~FakeDesktop();

  // The next file dialog is answered with these files (as if the person picked them).
  void pick_next(std::vector<fs::path> files);
  int dialogs_answered() const;
  // The tray menu's item of this label, clicked as a tray host would.
  bool click_tray_item(const std::string& label);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// W3C WebDriver over HTTP to WebKitWebDriver on this namespace's loopback.
class WebDriver {
 public:
  WebDriver(std::uint16_t port, std::string session) : port_(port), session_(std::move(session)) {}
  static std::optional<WebDriver> open_session(std::uint16_t port, std::string& why);

  Json execute(const std::string& script, const Json& args = Json::array());
  Json execute_async(const std::string& script, const Json& args = Json::array());
  std::optional<std::string> find(const std::string& xpath);  // element id
  std::vector<std::string> find_all(const std::string& xpath);
  void click(const std::string& element);
  void send_keys(const std::string& element, const std::string& text);
  std::string text(const std::string& element);
  std::string attribute(const std::string& element, const std::string& name);  // "" when absent
  Json property(const std::string& element, const std::string& name);         // the DOM's value

 private:
  Json command(const std::string& method, const std::string& path, const Json& body);
  std::uint16_t port_;
  std::string session_;
};

// The program's test build with its user folders under `root`, and WebDriver attached.
class DesktopProgram {
 public:
  DesktopProgram(const Display& display, const fs::path& root, const std::string& tag);
  ~DesktopProgram();

  // Attaches WebKitWebDriver once the page has loaded its bridge and finished starting.
  bool attach(std::string& why);
  WebDriver& page() { return *driver_; }
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) { return process_->wait_exit(timeout); }
  bool running() { return process_->running(); }

  // Lines of the page's console at level error (the test build writes the console out).
  std::vector<std::string> console_errors() const;
  std::string output() const;
  std::string errors() const;

 private:
  fs::path root_;
  std::string tag_;
  std::string display_;
  std::uint16_t driver_port_ = 0;
  std::unique_ptr<Child> process_;
  std::unique_ptr<Child> driver_process_;
  std::unique_ptr<WebDriver> driver_;
};

// X11 as a person at the screen.
namespace x11 {
bool window_mapped(const std::string& display, const std::string& title);
// The window manager's close request, as the title bar's × sends it.
bool request_close(const std::string& display, const std::string& title);
// The whole screen as a PNG.
bool screenshot(const std::string& display, const fs::path& file);
}  // namespace x11

std::string sha256_file(const fs::path& path);
// A file of random bytes (nothing a transfer could pass by compressing or guessing), the same
// bytes for the same size; false when it could not be written.
bool write_random_file(const fs::path& path, std::size_t size);

}  // namespace corvanta::test::e2e

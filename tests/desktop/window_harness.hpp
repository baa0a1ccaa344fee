#pragma once

// What the window tests stand on: Xvfb and a private session bus, fake desktop services on
// that bus (notifications, file manager, optionally a tray), the program started as a test
// build, WebKitWebDriver attached to it, and a few X11 requests a person's actions stand for.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/util/json.hpp"

namespace corvanta::test {

using namespace std::chrono_literals;

// A child process whose output goes to files.
class ChildProcess {
 public:
  ChildProcess(std::vector<std::string> argv, std::vector<std::string> env, const std::filesystem::path& out,
               const std::filesystem::path& err, int pass_fd = -1);
  ~ChildProcess();  // SIGTERM, then SIGKILL if it will not end
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The exit code (128 + signal when killed by one), or none within `timeout`.
  // Waits until the page has painted what it holds now (two animation frames).
  void settle_paint();

  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  bool running();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Xvfb and a session bus, started once per test process. unavailable() says why not.
class DisplaySession {
 public:
  static DisplaySession* get();
  static const std::string& unavailable();
  ~DisplaySession();

  const std::string& display() const { return display_; }
  const std::string& bus_address() const { return bus_; }

 private:
  DisplaySession() = default;
  bool start(std::string& why);

  std::filesystem::path dir_;
  std::unique_ptr<ChildProcess> xvfb_;
  std::unique_ptr<ChildProcess> bus_daemon_;
  std::string display_;
  std::string bus_;
};

// Services of a desktop session, on the private bus, in a thread of their own: they record
// what the program asks of them.
class FakeDesktopServices {
 public:
  struct Notification {
    std::string app, summary, body;
  };
  struct TrayItem {
    std::string service, path;
  };

  struct Options {
    bool tray = false;           // a StatusNotifierWatcher with a host
    bool notifications = true;   // a notification server
  };
  FakeDesktopServices(const std::string& bus_address, Options options);
  ~FakeDesktopServices();

  std::vector<Notification> notifications();
  std::vector<std::vector<std::string>> shown_items();
  std::optional<TrayItem> tray_item();

  // The tray item's properties and menu, read and clicked as a tray host would.
  std::optional<std::string> item_property(const std::string& name);
  std::vector<std::pair<int, std::string>> menu_items();  // id, label
  bool click_menu_item(int id);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Talks W3C WebDriver to WebKitWebDriver, which drives the program through its inspector.
class WebDriver {
 public:
  WebDriver(std::uint16_t driver_port, std::string session_id) : port_(driver_port), session_(std::move(session_id)) {}
  // The script's return value; throws with WebDriver's message on a script error.
  Json execute(const std::string& script, const Json& args = Json::array());
  // Runs `script` with a callback as its last argument; returns what it was called with.
  Json execute_async(const std::string& script, const Json& args = Json::array());
  std::string url();

 private:
  Json command(const std::string& method, const std::string& path, const Json& body);
  std::uint16_t port_;
  std::string session_;
};

// The program (its test build) with a private data folder, and WebDriver attached to it.
class DesktopProgram {
 public:
  struct Options {
    bool automation = true;
    std::vector<std::string> extra_env;
  };
  DesktopProgram(const std::filesystem::path& root, Options options);
  explicit DesktopProgram(const std::filesystem::path& root) : DesktopProgram(root, Options{}) {}
  ~DesktopProgram();

  // Attaches WebKitWebDriver, once the page has loaded its bridge. False with a message.
  bool attach(std::string& why);
  WebDriver& driver() { return *driver_; }
  std::uint16_t driver_port() const { return driver_port_; }
  std::string session_id() const { return session_id_; }

  // A command through window.corvanta.invoke: {"ok":true,"value":...} or {"ok":false,"error":...}.
  Json invoke(const std::string& cmd, const Json& args = Json::object());
  // One of the bridge's own calls by path ("window.isVisible"), with its answer as above.
  Json call(const std::string& member, const Json& arg = nullptr);

  // Waits until the page has painted what it holds now (two animation frames).
  void settle_paint();

  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 20s) { return process_->wait_exit(timeout); }
  void signal(int sig);
  std::string console() const;  // what the program wrote, the page's console included
  std::string errors() const;   // standard error
  std::vector<std::string> console_errors() const;
  bool wait_for_error_text(const std::string& text, std::chrono::milliseconds timeout = 10s) const;

  const std::filesystem::path& data_folder() const { return data_folder_; }
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
  std::filesystem::path data_folder_;
  std::uint16_t inspector_port_ = 0;
  std::uint16_t driver_port_ = 0;
  std::unique_ptr<ChildProcess> process_;
  std::unique_ptr<ChildProcess> driver_process_;
  std::unique_ptr<WebDriver> driver_;
  std::string session_id_;
};

// X11, as a person at the screen: find the window, ask it to close, read the clipboard,
// take a picture of the screen.
namespace x11 {
bool window_mapped(const std::string& display, const std::string& title);
bool window_exists(const std::string& display, const std::string& title);
bool request_close(const std::string& display, const std::string& title);
std::optional<std::string> clipboard_text(const std::string& display);
std::filesystem::path screenshot(const std::string& display, const std::string& name);

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  int min_width = 0, min_height = 0;
  std::vector<std::pair<int, int>> icon_sizes;  // from _NET_WM_ICON, in order
};
std::optional<Geometry> window_geometry(const std::string& display, const std::string& title);

// Types text into the window of that title (printable ASCII; '\n' is Return), as a keyboard.
bool type_into(const std::string& display, const std::string& title, const std::string& text);

// Drags files from a window of the test's own onto the window's centre over the XDND
// protocol, as a file manager would: enter, `moves` positions, then a drop (or a leave).
bool drag_files(const std::string& display, const std::string& title, const std::vector<std::string>& paths,
                int moves, bool drop);
}  // namespace x11

std::uint16_t free_loopback_port();
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s);

}  // namespace corvanta::test

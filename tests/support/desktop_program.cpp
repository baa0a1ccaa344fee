/*
 * Runs the program's test build as a child process inside a sandbox folder, with its own
 * environment and log files, and optionally attaches WebKitWebDriver to its page. The constructor
 * makes the user folders, builds the environment and starts the program. attach() then starts the
 * driver against the program's inspector port and polls twice: first until a WebDriver session
 * opens, then until the page's readiness script returns true. The output readers re-read the log
 * files on each call, so they always show what has been written so far.
 */
#include "support/desktop_program.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <regex>
#include <sstream>

#include "support/sandbox.hpp"

#ifndef CORVANTA_AUTOMATION_BIN
#define CORVANTA_AUTOMATION_BIN ""
#endif

namespace corvanta::test {

namespace fs = std::filesystem;

// Each folder under `root` is created before the program starts, so the XDG variables below always
// point at folders that exist.
DesktopProgram::DesktopProgram(const DisplaySession& session, const fs::path& root, Options options)
    : root_(root), tag_(std::move(options.tag)), display_(session.display()), inspector_port_(options.inspector_port) {
  for (const char* d : {"home", "data", "config", "cache", "runtime"}) fs::create_directories(root / d);
  ::chmod((root / "runtime").c_str(), 0700);
  std::vector<std::string> env = {
      path_env(),
      "LANG=C.UTF-8",
      "DISPLAY=" + session.display(),
      "DBUS_SESSION_BUS_ADDRESS=" + session.bus_address(),
      "HOME=" + (root / "home").string(),
      "XDG_DATA_HOME=" + (root / "data").string(),
      "XDG_CONFIG_HOME=" + (root / "config").string(),
      "XDG_CACHE_HOME=" + (root / "cache").string(),
      "XDG_RUNTIME_DIR=" + (root / "runtime").string(),
  };
  std::vector<std::string> argv = {CORVANTA_AUTOMATION_BIN};
  if (options.automation) {
    // A caller-given port fixes both ports, the driver's being the next one; a zero port takes
    // free loopback ports instead.
    fixed_ports_ = inspector_port_ != 0;
    if (!fixed_ports_) inspector_port_ = free_loopback_port();
    env.push_back("WEBKIT_INSPECTOR_SERVER=127.0.0.1:" + std::to_string(inspector_port_));
    argv.emplace_back("--automation");
  }
  // Sanitizer settings are carried over by name, so a sanitizer build of the program runs with the
  // test run's settings.
  for (const char* passed : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* value = std::getenv(passed)) env.push_back(std::string(passed) + "=" + value);
  }
  for (auto& e : options.extra_env) env.push_back(std::move(e));
  process_ = std::make_unique<ChildProcess>(argv, env, log("program.out"), log("program.err"));
}

// The WebDriver session goes first, while its driver process still runs; then the driver process,
// then the program it targets.
DesktopProgram::~DesktopProgram() {
  driver_.reset();
  driver_process_.reset();
  process_.reset();
}

// A tag goes before the extension: "program.out" with tag "second" gives "program-second.out", so
// restarts in one root keep separate logs.
fs::path DesktopProgram::log(const std::string& name) const {
  if (tag_.empty()) return root_ / name;
  const auto dot = name.find('.');
  return root_ / (name.substr(0, dot) + "-" + tag_ + name.substr(dot));
}

bool DesktopProgram::attach(std::string& why, const std::string& ready, std::chrono::milliseconds timeout) {
  const std::uint16_t driver_port = fixed_ports_ ? static_cast<std::uint16_t>(inspector_port_ + 1) : free_loopback_port();
  driver_process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"WebKitWebDriver", "--port=" + std::to_string(driver_port),
                               "--target=127.0.0.1:" + std::to_string(inspector_port_)},
      std::vector<std::string>{path_env(), "DISPLAY=" + display_}, log("driver.out"), log("driver.err"));
  std::optional<WebDriver> session;
  // Polls until a session opens, or until the program has exited, which ends the wait early and
  // then fails with the program's stderr.
  const bool started = wait_until(
      [&] {
        if (!process_->running()) return true;
        session = WebDriver::open_session(driver_port, why);
        return session.has_value();
      },
      timeout);
  if (!started || !session) {
    why = "no WebDriver session (" + why + "); program stderr:\n" + errors() + "\ndriver: " +
          read_file(log("driver.err"));
    return false;
  }
  driver_ = std::make_unique<WebDriver>(std::move(*session));
  const bool loaded = wait_until(
      [&] {
        try {
          return driver_->execute(ready) == true;
        } catch (const std::exception&) {
          return false;
        }
      },
      timeout);
  if (!loaded) why = "the page never got ready; stderr:\n" + errors();
  return loaded;
}

// Only the program gets the signal; the driver process is left alone.
void DesktopProgram::signal(int sig) { ::kill(process_->pid(), sig); }

std::string DesktopProgram::output() const { return read_file(log("program.out")); }
std::string DesktopProgram::errors() const { return read_file(log("program.err")); }

std::vector<std::string> DesktopProgram::console_errors() const {
  std::vector<std::string> out;
  // A line at a time: "[source:line:column: ]CONSOLE <kind> <level> <message>", the kind left
  // out for scripts run from outside the page.
  static const std::regex error_line(R"((^|: )CONSOLE (\S+ )?ERROR )");
  std::stringstream lines(console());
  std::string line;
  while (std::getline(lines, line)) {
    // Matches "x.js:3:5: CONSOLE JS ERROR boom" and "CONSOLE ERROR boom", but not a line whose
    // level is WARN.
    if (std::regex_search(line, error_line)) out.push_back(line);
  }
  return out;
}

}  // namespace corvanta::test

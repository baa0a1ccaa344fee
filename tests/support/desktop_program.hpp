#pragma once

// The program's test build on a display session, with its user folders under a root of the
// test's, and WebKitWebDriver attached to its page.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/display_session.hpp"
#include "support/processes.hpp"
#include "support/webdriver.hpp"

namespace corvanta::test {

class DesktopProgram {
 public:
  struct Options {
    bool automation = true;            // open to WebKitWebDriver
    std::uint16_t inspector_port = 0;  // WebDriver's is the one after; 0: free ones
    std::string tag;                   // names its logs, where the program starts again in one root
    std::vector<std::string> extra_env;
  };
  DesktopProgram(const DisplaySession& session, const std::filesystem::path& root, Options options);
  ~DesktopProgram();

  // Attaches WebKitWebDriver once the script `ready` holds in the page. False with a message.
  bool attach(std::string& why, const std::string& ready, std::chrono::milliseconds timeout);
  WebDriver& driver() { return *driver_; }

  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 20s) { return process_->wait_exit(timeout); }
  bool running() { return process_->running(); }
  void signal(int sig);
  std::string output() const;
  std::string errors() const;
  // What the program wrote, the page's console included (WebKit writes it to either stream).
  std::string console() const { return output() + errors(); }
  // Lines of the page's console at level error.
  std::vector<std::string> console_errors() const;

  std::filesystem::path data_folder() const { return root_ / "data" / "org.corvanta.desktop"; }

 private:
  std::filesystem::path log(const std::string& name) const;

  std::filesystem::path root_;
  std::string tag_;
  std::string display_;
  std::uint16_t inspector_port_ = 0;
  bool fixed_ports_ = false;
  std::unique_ptr<ChildProcess> process_;
  std::unique_ptr<ChildProcess> driver_process_;
  std::unique_ptr<WebDriver> driver_;
};

}  // namespace corvanta::test

#pragma once

// Xvfb and a session bus of their own: the desktop session a window under test is shown in.

#include <filesystem>
#include <memory>
#include <string>

#include "support/processes.hpp"

namespace corvanta::test {

class DisplaySession {
 public:
  enum class Bus {
    Session,  // the machine's session bus setup: services it knows of may be activated
    Bare,     // nothing to activate: every service on it is the test's own
  };
  // The session, its processes' output in `dir`; null with why it cannot be had here (a tool
  // or the program's test build missing).
  static std::unique_ptr<DisplaySession> start(const std::filesystem::path& dir, Bus bus, std::string& why);

  const std::string& display() const { return display_; }
  const std::string& bus_address() const { return bus_; }

 private:
  DisplaySession() = default;
  std::unique_ptr<ChildProcess> xvfb_;
  std::unique_ptr<ChildProcess> bus_daemon_;
  std::string display_;
  std::string bus_;
};

}  // namespace corvanta::test

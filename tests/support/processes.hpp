#pragma once

// Child processes for tests that start whole programs (Xvfb, a bus, the program, WebDriver):
// each leads a process group of its own, so the helpers it starts end with it.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvanta::test {

using namespace std::chrono_literals;

// Polls `condition` every `poll` until it holds or `timeout` passes.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s,
                std::chrono::milliseconds poll = 20ms);

// A process that outlives the test: when the test ends in any way (an assertion, Ctrl-C,
// CTest's time-out), it kills the process groups and deletes the namespaces it was told of.
// Once started, every ChildProcess tells it of its group.
class Reaper {
 public:
  static Reaper& get();       // started on first use; it forks, so before any thread
  static Reaper* running();   // null until get() started it
  void watch(pid_t pid);      // the process and the group it leads
  void forget(pid_t pid);     // ended and reaped by the test itself
  void watch_netns(const std::string& name);

 private:
  Reaper();
  void send(const std::string& line);
  int fd_ = -1;
};

// A child process, leader of its own process group, its output going to files.
class ChildProcess {
 public:
  // `pass_fd` stays open in the child (a pipe it reports on, as Xvfb's -displayfd).
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::filesystem::path& out, const std::filesystem::path& err, int pass_fd = -1);
  ~ChildProcess();  // SIGTERM to the group, SIGKILL when it will not end
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The exit code (128 + signal when a signal ended it), or none within `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  bool running() { return !wait_exit(0ms); }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// "PATH=..." for a child: the test's own search path, with the system folders after it.
std::string path_env();
bool on_path(const char* program);
// One line from a pipe, within the deadline.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds timeout);
std::uint16_t free_loopback_port();

}  // namespace corvanta::test

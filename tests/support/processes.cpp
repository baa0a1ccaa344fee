/*
 * Process helpers for tests: polling waits, PATH lookups, a timed line reader, a free loopback
 * port, and two classes that keep child processes from outliving the test. ChildProcess forks each
 * program as the leader of its own process group and reports it to the Reaper, if one was started.
 * Reaper::get forks a helper that reads "+ pid", "- pid" and "netns name" lines from a pipe; when
 * the pipe reaches end of file, the test process is gone, and the helper kills the groups still
 * listed and deletes the namespaces.
 */
#include "support/processes.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/netns_lan.hpp"

namespace corvanta::test {

namespace fs = std::filesystem;

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                std::chrono::milliseconds poll) {
  // The condition is always tested at least once, even with a zero timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(poll);
  }
}

std::string path_env() {
  const char* path = std::getenv("PATH");
  // The sbin folders are appended so that children can find `ip`.
  return std::string("PATH=") + (path ? path : "/usr/bin:/bin") + ":/usr/sbin:/sbin";
}

bool on_path(const char* program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(std::string(path ? path : "") + ":/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// One byte per read, so nothing past the newline is taken from fd; a timeout, end of file or read
// error answers nullopt and drops the partial line.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    // A poll timeout or interruption only loops back to recompute the time left.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

std::uint16_t free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // sin_port stays 0, so bind lets the kernel choose the port that getsockname then reports.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("no loopback port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

// --- Reaper ------------------------------------------------------------------------------

namespace {
Reaper* started_reaper = nullptr;
}

// running() stays null until get has been called once, so until then ChildProcess registers
// nothing.
Reaper& Reaper::get() {
  static Reaper reaper;
  started_reaper = &reaper;
  return reaper;
}

Reaper* Reaper::running() { return started_reaper; }

Reaper::Reaper() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::close(p[1]);
    // Out of the terminal's process group: Ctrl-C ends the test, not its clean-up.
    ::setsid();
    // With these signals ignored, only the pipe closing ends the helper.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(sig, SIG_IGN);
    int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    std::set<pid_t> groups;
    std::vector<std::string> namespaces;
    std::string pending;
    char chunk[512];
    for (;;) {
      ssize_t n = ::read(p[0], chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      // End of file means every write end is closed, so the test process has exited.
      if (n <= 0) break;
      pending.append(chunk, static_cast<std::size_t>(n));
      for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (line.starts_with("+ ")) groups.insert(std::stoi(line.substr(2)));
        if (line.starts_with("- ")) groups.erase(std::stoi(line.substr(2)));
        if (line.starts_with("netns ")) namespaces.push_back(line.substr(6));
      }
    }
    // The test is gone: whatever it left behind goes too.
    for (pid_t g : groups) {
      ::kill(-g, SIGKILL);  // a group the test made
      ::kill(g, SIGKILL);   // or a lone process
    }
    // Deleted in the reverse order of registration, and only while they still exist.
    for (auto it = namespaces.rbegin(); it != namespaces.rend(); ++it) {
      if (fs::exists(fs::path("/run/netns") / *it)) run_command({"ip", "netns", "del", *it});
    }
    ::_exit(0);
  }
  ::close(p[0]);
  fd_ = p[1];
}

void Reaper::send(const std::string& line) {
  const std::string text = line + "\n";
  [[maybe_unused]] ssize_t n = ::write(fd_, text.data(), text.size());
}

void Reaper::watch(pid_t leader) { send("+ " + std::to_string(leader)); }
void Reaper::forget(pid_t leader) { send("- " + std::to_string(leader)); }
void Reaper::watch_netns(const std::string& name) { send("netns " + name); }

// --- ChildProcess ------------------------------------------------------------------------

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           const fs::path& out, const fs::path& err, int pass_fd) {
  // Owned copies supply the mutable char* arrays that execvpe needs.
  std::vector<std::string> a_store = argv, e_store = env;
  std::vector<char*> a, e;
  for (auto& s : a_store) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : e_store) e.push_back(s.data());
  e.push_back(nullptr);
  int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out_fd < 0 || err_fd < 0) throw std::runtime_error("cannot open output files in " + out.parent_path().string());
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    // Clearing FD_CLOEXEC lets pass_fd survive the exec in the child.
    if (pass_fd >= 0) ::fcntl(pass_fd, F_SETFD, 0);
    ::execvpe(a[0], a.data(), e.data());
    ::_exit(127);
  }
  ::close(out_fd);
  ::close(err_fd);
  // The output files are closed first, so a failed fork leaks neither.
  if (pid_ < 0) throw std::runtime_error("fork failed");
  ::setpgid(pid_, pid_);  // as the child does: whichever runs first, the group exists before a kill
  if (Reaper* reaper = Reaper::running()) reaper->watch(pid_);
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  // The status is cached: after reaping, every call returns it at once.
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      ::kill(-pid_, SIGKILL);  // whatever of its group is left
      if (Reaper* reaper = Reaper::running()) reaper->forget(pid_);
      return status_;
    }
    // Polls every 10 ms until the child is reaped or the deadline passes.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

ChildProcess::~ChildProcess() {
  // Nothing to do when no child was made or it was already reaped.
  if (pid_ <= 0 || status_) return;
  ::kill(-pid_, SIGTERM);
  // SIGTERM goes to the whole group with 10 s to end, then SIGKILL with another 10 s.
  if (!wait_exit(10s)) {
    ::kill(-pid_, SIGKILL);
    wait_exit(10s);
  }
}

}  // namespace corvanta::test

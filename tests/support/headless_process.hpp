#pragma once

// Drives a real corvanta-headless process through its standard input and output: JSON lines in,
// answers and events out. Optionally started through a prefix (e.g. `ip netns exec h1`).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/util/json.hpp"
#include "support/sandbox.hpp"

extern char** environ;

namespace corvanta::test {

#ifndef CORVANTA_HEADLESS_BIN
#define CORVANTA_HEADLESS_BIN ""
#endif

class HeadlessProcess {
 public:
  // Starts the runner with its user folders inside `root`.
  struct Options {
    std::vector<std::string> prefix;      // argv before the runner's path
    std::vector<std::string> extra_env;   // NAME=value pairs
    std::vector<std::string> args;        // argv after the runner's path
  };
  explicit HeadlessProcess(const std::filesystem::path& root) : HeadlessProcess(root, Options{}) {}
  HeadlessProcess(const std::filesystem::path& root, const Options& options)
      : stderr_path_(root / "runner.stderr") {
    std::filesystem::create_directories(root);
    std::vector<std::string> env;
    // A variable given in extra_env replaces the inherited one.
    const auto given = [&](std::string_view kv) {
      for (const auto& e : options.extra_env) {
        if (kv.substr(0, kv.find('=') + 1) == std::string_view(e).substr(0, e.find('=') + 1)) return true;
      }
      return false;
    };
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view kv(*e);
      if (kv.starts_with("HOME=") || kv.starts_with("XDG_") || given(kv)) continue;
      env.emplace_back(kv);
    }
    env.push_back("HOME=" + (root / "home").string());
    env.push_back("XDG_DATA_HOME=" + (root / "data").string());
    env.push_back("XDG_CONFIG_HOME=" + (root / "config").string());
    for (const auto& kv : options.extra_env) env.push_back(kv);
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = options.prefix;
    // CORVANTA_OTHER_HEADLESS runs another build's runner (to measure a fault before its mend).
    const char* other = std::getenv("CORVANTA_OTHER_HEADLESS");
    args.emplace_back(other != nullptr && *other != '\0' ? other : CORVANTA_HEADLESS_BIN);
    args.insert(args.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);

    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    int err = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (err < 0) throw std::runtime_error("stderr file");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err, 2);
      ::execvpe(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err);
    stdin_ = in[1];
    stdout_ = out[0];
  }

  ~HeadlessProcess() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) ::close(stdout_);
  }

  void send_raw(std::string_view text) {
    while (!text.empty()) {
      ssize_t n = ::write(stdin_, text.data(), text.size());
      if (n <= 0) throw std::runtime_error("write to runner failed");
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void send(const Json& call) { send_raw(dump(call) + "\n"); }

  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        lines_.push_back(line);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds(0)) return std::nullopt;
      pollfd pfd{stdout_, POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(stdout_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The next answer line with this id; events met on the way are kept.
  Json answer(const Json& id, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    while (auto line = read_line(timeout)) {
      Json j = Json::parse(*line);
      if (j.contains("event")) {
        events_.push_back(j);
        continue;
      }
      if (j["id"] == id) return j;
      ADD_FAILURE() << "unexpected line: " << *line;
    }
    ADD_FAILURE() << "no answer for id " << dump(id) << "; stderr: " << read_file(stderr_path_);
    return nullptr;
  }

  // The next event of that name (events and answers met on the way are kept).
  Json event(std::string_view name, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return event_where(name, [](const Json&) { return true; }, timeout);
  }

  // The next event of that name whose payload satisfies `match`.
  Json event_where(std::string_view name, const std::function<bool(const Json&)>& match,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    for (std::size_t i = 0; i < events_.size(); ++i) {
      if (events_[i]["event"] == name && !seen_.contains(i) && match(events_[i]["payload"])) {
        seen_.insert(i);
        return events_[i];
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds(0)) break;
      auto line = read_line(left);
      if (!line) break;
      Json j = Json::parse(*line);
      if (!j.contains("event")) {
        ADD_FAILURE() << "unexpected answer: " << *line;
        continue;
      }
      events_.push_back(j);
      if (j["event"] == name && match(j["payload"])) {
        seen_.insert(events_.size() - 1);
        return j;
      }
    }
    ADD_FAILURE() << "no event " << name << "; stderr: " << read_file(stderr_path_);
    return nullptr;
  }

  Json call(const Json& id, std::string cmd, Json args = Json::object(),
            std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    send(Json{{"id", id}, {"cmd", std::move(cmd)}, {"args", std::move(args)}});
    return answer(id, timeout);
  }

  void close_stdin() {
    ::close(stdin_);
    stdin_ = -1;
  }
  void signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }

  // The exit code, or none when it did not end in time (it is then killed).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        // whatever it wrote last is still in the pipe
        while (read_line(std::chrono::milliseconds(200))) {
        }
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        return 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

  // Events read so far are no longer handed out by event() and event_where().
  void forget_events() {
    for (std::size_t i = 0; i < events_.size(); ++i) seen_.insert(i);
  }

  const std::vector<std::string>& lines() const { return lines_; }
  const std::vector<Json>& events() const { return events_; }
  std::string stderr_text() const { return read_file(stderr_path_); }

 private:
  std::filesystem::path stderr_path_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffer_;
  std::vector<std::string> lines_;
  std::vector<Json> events_;
  std::set<std::size_t> seen_;  // events already handed out by event()
};

}  // namespace corvanta::test

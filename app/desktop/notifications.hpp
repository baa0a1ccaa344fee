#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "app/commands/dispatcher.hpp"

namespace corvanta::desktop {

// System notifications through libnotify. Its calls go over D-Bus and wait for the
// notification service, which may be slow or missing: they run one at a time on a thread
// of their own, never on the window's thread. Permission is "granted" when the service
// answers.
class Notifier {
 public:
  explicit Notifier(std::string icon_path);
  ~Notifier();

  void is_permission_granted(ReplyChannel reply);
  void request_permission(ReplyChannel reply);
  // Fire and forget: failures are written to standard error only.
  void show(std::string title, std::string body);

 private:
  void post(std::function<void()> job);
  void run();

  std::string icon_path_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;  // guarded by mutex_
  bool stopping_ = false;                    // guarded by mutex_
  std::thread thread_;
};

}  // namespace corvanta::desktop

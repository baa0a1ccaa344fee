#pragma once

#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

namespace corvanta {

// A value that can only be reached under its lock. With std::shared_mutex, read() takes
// the shared lock; with std::mutex both take the exclusive one. Never co_await inside f.
template <class T, class Mutex = std::shared_mutex>
class Guarded {
 public:
  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

  template <class F>
  decltype(auto) read(F&& f) const {
    if constexpr (std::is_same_v<Mutex, std::shared_mutex>) {
      std::shared_lock lock(mutex_);
      return std::forward<F>(f)(std::as_const(value_));
    } else {
      std::unique_lock lock(mutex_);
      return std::forward<F>(f)(std::as_const(value_));
    }
  }

  template <class F>
  decltype(auto) write(F&& f) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(f)(value_);
  }

  // A copy taken under the read lock.
  T snapshot() const {
    return read([](const T& v) { return v; });
  }

 private:
  mutable Mutex mutex_;
  T value_;
};

}  // namespace corvanta

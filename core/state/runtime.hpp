#pragma once

#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvanta {

struct AppCore;

// The asynchronous run time: an io_context run by its worker threads (one unless asked
// otherwise), and a separate pool for blocking file work.
class Runtime {
 public:
  explicit Runtime(unsigned io_threads = 0, unsigned blocking_threads = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  boost::asio::io_context& io() { return io_; }
  boost::asio::thread_pool& blocking() { return blocking_; }

  // Stops accepting work and joins every thread. Idempotent.
  void shutdown();

  // The run time whose worker thread calls this, or null.
  static Runtime* current();

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  boost::asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

// Starts a detached task on the run time kept in `core` (or the calling worker's run time).
// An exception that escapes the task is written to standard error, never lost silently.
void spawn_on_runtime(AppCore& core, boost::asio::awaitable<void> task);
void spawn_on(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task);

// Runs `f` on the blocking pool and resumes on the caller's executor.
//
// GCC 12 destroys the by-value captures of a lambda written inside a co_await expression
// twice. These helpers are plain functions for that reason, and callers must not write
// `co_await on_blocking_pool(core, [x = ...] {...})`: name the lambda first, or capture by
// reference.
template <class F>
auto run_blocking(Runtime& rt, F f) -> boost::asio::awaitable<decltype(f())> {
  using R = decltype(f());
  auto job = [fn = std::move(f)]() mutable -> boost::asio::awaitable<R> { co_return fn(); };
  return boost::asio::co_spawn(rt.blocking().get_executor(), std::move(job), boost::asio::use_awaitable);
}

// The run time kept in `core`, or null before the shell has stored one.
std::shared_ptr<Runtime> runtime_of(const AppCore& core);

// Runs `f` on the blocking pool of core's run time (inline when there is none yet).
template <class F>
auto on_blocking_pool(const AppCore& core, F f) -> boost::asio::awaitable<decltype(f())> {
  using R = decltype(f());
  if (auto rt = runtime_of(core)) return run_blocking(*rt, std::move(f));
  return [](F fn) -> boost::asio::awaitable<R> { co_return fn(); }(std::move(f));
}

}  // namespace corvanta

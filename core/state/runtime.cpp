#include "core/state/runtime.hpp"

#include <cstdio>
#include <exception>

#include "core/state/app_core.hpp"

namespace corvanta {
namespace {

thread_local Runtime* t_current = nullptr;

}  // namespace

Runtime::Runtime(unsigned io_threads, unsigned blocking_threads)
    : work_(boost::asio::make_work_guard(io_)), blocking_(blocking_threads == 0 ? 1 : blocking_threads) {
  // One by default: a transfer keeps one request in flight, so extra workers find little to run
  // in parallel and each hand-over between them costs a thread wake-up (a quarter to a third of
  // a large file's time on loopback). Blocking file work has its own pool.
  if (io_threads == 0) io_threads = 1;
  for (unsigned i = 0; i < io_threads; ++i) {
    threads_.emplace_back([this] {
      t_current = this;
      io_.run();
      t_current = nullptr;
    });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  work_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  blocking_.stop();
  blocking_.join();
}

Runtime* Runtime::current() { return t_current; }

void spawn_on(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(executor, std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "[task] ended with an exception: %s\n", ex.what());
    } catch (...) {
      std::fprintf(stderr, "[task] ended with an unknown exception\n");
    }
  });
}

std::shared_ptr<Runtime> runtime_of(const AppCore& core) { return core.runtime.snapshot(); }

void spawn_on_runtime(AppCore& core, boost::asio::awaitable<void> task) {
  auto rt = core.runtime.snapshot();
  Runtime* target = rt ? rt.get() : Runtime::current();
  if (target == nullptr) {
    std::fprintf(stderr, "[task] no run time to start a task on\n");
    return;
  }
  spawn_on(target->executor(), std::move(task));
}

}  // namespace corvanta

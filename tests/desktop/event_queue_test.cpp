#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/desktop/event_queue.hpp"

namespace corvanta::desktop {
namespace {

using namespace std::chrono_literals;

// A main context of the test's own, iterated by the test thread as the window's would be.
struct MainContext {
  GMainContext* context = g_main_context_new();
  ~MainContext() {
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_unref(context);
  }
  // Runs the context until `done` holds or the deadline passes.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      g_main_context_iteration(context, FALSE);
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
};

struct Delivered {
  std::vector<QueuedEvent> events;
  std::vector<std::size_t> batch_sizes;
  std::vector<std::thread::id> threads;
};

TEST(EventQueue, PushersNeverWaitAndEveryThreadsEventsArriveInOrderOnTheMainThread) {
  MainContext main;
  Delivered got;
  auto queue = EventQueue::create(
      main.context,
      [&](std::vector<QueuedEvent> batch) {
        got.batch_sizes.push_back(batch.size());
        got.threads.push_back(std::this_thread::get_id());
        for (auto& e : batch) got.events.push_back(std::move(e));
      },
      false);

  // The main context is not run while they push: every push must return all the same.
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<std::thread> pushers;
  for (int t = 0; t < kThreads; ++t) {
    pushers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) queue->push("e" + std::to_string(t), std::to_string(i));
    });
  }
  for (auto& p : pushers) p.join();
  EXPECT_TRUE(got.events.empty());

  ASSERT_TRUE(main.run_until([&] { return got.events.size() == kThreads * kEach; }));
  std::map<std::string, int> next;
  for (const auto& e : got.events) EXPECT_EQ(e.payload_json, std::to_string(next[e.name]++)) << e.name;
  for (auto tid : got.threads) EXPECT_EQ(tid, std::this_thread::get_id());
  // Woken once for a run of pushes, not once per event.
  EXPECT_LT(got.batch_sizes.size(), 10u);

  // The main thread's own push is delivered on a later turn, never inside the push.
  queue->push("own", "1");
  EXPECT_EQ(got.events.size(), static_cast<std::size_t>(kThreads * kEach));
  ASSERT_TRUE(main.run_until([&] { return got.events.back().name == "own"; }));
}

TEST(EventQueue, HeldEventsWaitForTheReleaseAndTheOldestGoBeyondTheLimit) {
  MainContext main;
  std::vector<QueuedEvent> got;
  auto queue = EventQueue::create(main.context, [&](std::vector<QueuedEvent> batch) {
    for (auto& e : batch) got.push_back(std::move(e));
  }, true);

  for (std::size_t i = 0; i < EventQueue::kHeldLimit + 3; ++i) queue->push("toast", std::to_string(i));
  main.run_until([] { return false; }, 50ms);
  EXPECT_TRUE(got.empty());

  queue->release();
  ASSERT_TRUE(main.run_until([&] { return got.size() == EventQueue::kHeldLimit; }));
  EXPECT_EQ(got.front().payload_json, "3");
  EXPECT_EQ(got.back().payload_json, std::to_string(EventQueue::kHeldLimit + 2));

  queue->push("after", "x");  // released for good
  ASSERT_TRUE(main.run_until([&] { return got.back().name == "after"; }));
}

TEST(EventQueue, AQueueThatIsGoneDrainsNothing) {
  MainContext main;
  int delivered = 0;
  auto queue = EventQueue::create(main.context, [&](std::vector<QueuedEvent>) { ++delivered; }, false);
  queue->push("a", "1");
  queue.reset();  // its wake-up is still pending in the context
  main.run_until([] { return false; }, 30ms);
  EXPECT_EQ(delivered, 0);
}

}  // namespace
}  // namespace corvanta::desktop

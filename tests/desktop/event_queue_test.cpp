#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/desktop/event_queue.hpp"
#include "core/util/json.hpp"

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

// One pushed event: a task event about transfer `file` (upload or download) with a status, or
// any other event; `tag` tells it apart in what is delivered.
struct Pushed {
  std::string name;
  std::string tag;
  std::string file = "f1";
  std::string status = "transferring";
  std::string direction = "download";
};

TEST(EventQueue, ARunOfProgressEventsWithOneStatusComesAsItsLatestInThePlaceOfItsFirst) {
  const std::string progress = "transfer-progress";
  const std::string completed = "transfer-completed";
  const std::string negotiating = "negotiating";
  struct Case {
    const char* what;
    std::vector<Pushed> pushed;
    std::vector<std::string> delivered;  // tags, in order
  };
  const std::vector<Case> cases = {
      {"a run of one transfer comes as its latest",
       {{progress, "a1"}, {progress, "a2"}, {progress, "a3"}},
       {"a3"}},
      {"other transfers and other events keep their places",
       {{progress, "a1"}, {"protocol-log", "log"}, {progress, "b1", "f2"}, {progress, "a2"}, {progress, "b2", "f2"},
        {"toast", "toast"}},
       {"a2", "log", "b2", "toast"}},
      // Files sent together are announced in order, and each again once it is hashed: the page
      // lists each where it first hears of it, so they must first come in the order announced.
      {"files sent together come in the order they were announced",
       {{progress, "a1", "A", negotiating}, {progress, "b1", "B", negotiating}, {progress, "c1", "C", negotiating},
        {progress, "d1", "D", negotiating}, {progress, "a2", "A", negotiating}, {progress, "b2", "B", negotiating},
        {progress, "a3", "A"}, {progress, "c2", "C", negotiating}},
       {"a2", "b2", "c2", "d1", "a3"}},
      {"a status change is never folded away",
       {{progress, "a1"}, {progress, "a2", "f1", "paused"}, {progress, "a3", "f1", "paused"}, {progress, "a4"}},
       {"a1", "a3", "a4"}},
      {"a completion is not folded across",
       {{progress, "a1"}, {completed, "done", "f1", "completed"}, {progress, "a2"}, {progress, "a3"}},
       {"a1", "done", "a3"}},
      {"the upload and the download of one file are two transfers",
       {{progress, "up1", "f1", "transferring", "upload"}, {progress, "down1"},
        {progress, "up2", "f1", "transferring", "upload"}},
       {"up2", "down1"}},
      {"a payload that is not a task goes through",
       {{progress, "not a task"}, {progress, "not a task either"}},
       {"not a task", "not a task either"}},
  };
  for (const auto& c : cases) {
    MainContext main;
    std::vector<std::vector<QueuedEvent>> batches;
    auto queue = EventQueue::create(main.context, [&](std::vector<QueuedEvent> b) { batches.push_back(std::move(b)); },
                                    false);
    // Pushed while the main context does not run: one batch.
    for (const auto& p : c.pushed) {
      const bool task = p.name == progress || p.name == completed;
      queue->push(p.name, task && !p.tag.starts_with("not") ? dump(Json{{"fileId", p.file}, {"direction", p.direction},
                                                                         {"status", p.status}, {"fileName", p.tag}})
                                                            : p.tag);
    }
    ASSERT_TRUE(main.run_until([&] { return !batches.empty(); })) << c.what;
    ASSERT_EQ(batches.size(), 1u) << c.what;
    std::vector<std::string> tags;
    for (const auto& e : batches[0]) {
      auto payload = parse_strict(e.payload_json);
      tags.push_back(payload && payload->is_object() ? (*payload)["fileName"].get<std::string>() : e.payload_json);
    }
    EXPECT_EQ(tags, c.delivered) << c.what;
  }
}

TEST(EventQueue, DeliversAtMostOncePerInterval) {
  using Clock = std::chrono::steady_clock;
  MainContext main;
  std::vector<Clock::time_point> at;
  std::vector<QueuedEvent> got;
  constexpr auto kInterval = 300ms;
  auto queue = EventQueue::create(main.context, [&](std::vector<QueuedEvent> batch) {
    at.push_back(Clock::now());
    for (auto& e : batch) got.push_back(std::move(e));
  }, false, kInterval);

  queue->push("a", "1");
  ASSERT_TRUE(main.run_until([&] { return at.size() == 1; }));
  // Pushed right after a delivery, from another thread and this one: they wait for the
  // interval to pass and then come together.
  std::thread([&] { queue->push("b", "2"); }).join();
  queue->push("c", "3");
  ASSERT_TRUE(main.run_until([&] { return got.size() == 3; }));
  ASSERT_EQ(at.size(), 2u);
  EXPECT_GE(at[1] - at[0], kInterval - 5ms);
  EXPECT_EQ(got.back(), (QueuedEvent{"c", "3"}));
}

}  // namespace
}  // namespace corvanta::desktop

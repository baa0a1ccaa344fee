/*
 * Tests the core's event outlet. One test checks the shape of a toast payload and how it survives
 * JSON escaping. The other checks that swapping the installed sink while another thread is inside
 * its emit neither waits for that emit nor destroys the old sink under it.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/state/event_sink.hpp"
#include "support/core_fixture.hpp"

namespace corvanta {
namespace {

using test::CoreTest;

TEST_F(CoreTest, ToastPayloadIsLevelThenMessage) {
  emit_toast(*core, {"error", "x"});
  emit_toast(*core, {"info", "say \"hi\"\\\n\tok"});
  auto toasts = sink->payloads("toast");
  ASSERT_EQ(toasts.size(), 2u);
  // The dumped text must put level before message.
  EXPECT_EQ(dump(toasts[0]), R"({"level":"error","message":"x"})");
  // Quotes, backslash, newline and tab must come back unchanged after a strict round trip.
  EXPECT_EQ(parse_strict(dump(toasts[1]))->at("message"), "say \"hi\"\\\n\tok");
}

// An outlet that holds its caller until released.
class BlockingSink final : public EventSink {
 public:
  // emit signals entered and then blocks until release is fulfilled, which pins the emitting
  // thread inside the old sink.
  void emit(std::string_view, Json) override {
    entered.set_value();
    release.get_future().wait();
  }
  std::promise<void> entered;
  std::promise<void> release;
};

TEST_F(CoreTest, ReplacingTheOutletNeverWaitsForARunningEmit) {
  auto blocking = std::make_shared<BlockingSink>();
  std::weak_ptr<BlockingSink> watch = blocking;
  install_event_sink(*core, blocking);
  auto entered = blocking->entered.get_future();
  std::thread emitter([this] { emit_toast(*core, {"info", "slow"}); });
  entered.wait();

  // The emitter is inside the old outlet: swapping must not block, nor free it under the call.
  auto replaced = std::async(std::launch::async, [this] { install_event_sink(*core, sink); });
  ASSERT_EQ(replaced.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // The promise is moved out before dropping the test's own reference, so the emitter can still be
  // released afterwards. Any reference left after that is held by the running emit.
  auto keep_release = std::move(blocking->release);
  blocking.reset();
  EXPECT_FALSE(watch.expired()) << "the running emit still holds the old outlet";
  // This toast goes to the fixture's sink. The slow one went to BlockingSink, so the final count
  // is 1.
  emit_toast(*core, {"info", "new"});
  keep_release.set_value();
  emitter.join();
  // Once emit returns, its reference was the last one, so the old sink is freed.
  EXPECT_TRUE(watch.expired());
  ASSERT_EQ(sink->count("toast"), 1u);
}

}  // namespace
}  // namespace corvanta

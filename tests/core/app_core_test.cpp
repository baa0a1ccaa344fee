/*
 * Tests opening the application core: building and reopening its data folder, keeping the device
 * identity across starts, and how open errors are reported. It also checks the state a fresh core
 * starts with: the default port, no runtime, and empty peer, transfer and pairing tables. The
 * remaining tests cover events sent before an outlet is installed, and tasks run through
 * spawn_on_runtime and run_blocking.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "core/net/http_client.hpp"
#include "core/state/app_core.hpp"
#include "core/state/runtime.hpp"
#include "support/core_fixture.hpp"

namespace corvanta {
namespace {

using test::CoreTest;
using test::TempDir;

TEST_F(CoreTest, FirstStartBuildsEverythingInAnEmptyFolder) {
  const auto data = dir.path() / "data";
  for (const char* name : {"temp", "identity.json", "corvanta.db"}) {
    EXPECT_TRUE(std::filesystem::exists(data / name)) << name;
  }
  struct stat st {};
  ::stat(data.c_str(), &st);
  // Only the permission bits are compared: the data folder must be owner-only (0700).
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(core->data_dir, data);
  EXPECT_EQ(core->temp_dir, data / "temp");
  // The save folder is created under the home folder set up by the fixture.
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "home" / "Downloads" / "Corvanta"));

  // Freshly built: nothing learnt yet, no run time, the default port.
  EXPECT_EQ(core->server_port.load(), 53317);
  // A new core has no runtime stored yet. Tests that spawn work store one first.
  EXPECT_FALSE(core->runtime.snapshot());
  EXPECT_TRUE(core->peers.snapshot().listed.empty());
  EXPECT_TRUE(core->incoming.read([](const auto& m) { return m.empty(); }));
  EXPECT_TRUE(core->outgoing.snapshot().empty());
  EXPECT_TRUE(core->transfer_controls.snapshot().empty());
  EXPECT_TRUE(core->pair_sessions.snapshot().empty());
  EXPECT_TRUE(core->http_client);
}

TEST_F(CoreTest, SecondStartKeepsTheIdentity) {
  const auto id = core->device_id;
  const auto fp = core->fingerprint;
  // The first core is released before the reopen, so the second open finds the files it left.
  core.reset();
  auto again = open(dir.path() / "data");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->device_id, id);
  EXPECT_EQ(again->fingerprint, fp);
}

TEST_F(CoreTest, EventsBeforeAnOutletIsInstalledGoNowhere) {
  auto fresh = open(dir.path() / "other");
  ASSERT_TRUE(fresh);
  emit_toast(*fresh, {"info", "lost"});  // the discarding outlet
  // Only events sent after the sink is installed reach it. The earlier toast is not replayed.
  install_event_sink(*fresh, sink);
  emit_toast(*fresh, {"info", "seen"});
  auto toasts = sink->payloads("toast");
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0]["message"], "seen");
}

TEST(AppCoreOpen, AFolderBelowAFileFailsWithTheSystemErrorAlone) {
  TempDir dir;
  test::write_file(dir.path() / "file", "x");
  // A path below a regular file cannot become a folder.
  auto r = open_app_core(dir.path() / "file" / "data");
  ASSERT_FALSE(r);
  // The full error must hold the operating system's message and must not contain the extra failure
  // word that the test checks for.
  EXPECT_EQ(r.error().full().find("失败"), std::string::npos) << r.error().full();
  EXPECT_NE(r.error().full().find("Not a directory"), std::string::npos) << r.error().full();
}

TEST(AppCoreOpen, AnUncreatableSavePathDoesNotStopTheStart) {
  TempDir dir;
  // HOME points at the temporary folder only for this test's scope, so the default save folder
  // also lands inside it.
  test::ScopedEnv home("HOME", dir.path().c_str());
  const auto data = dir.path() / "data";
  test::write_file(dir.path() / "blocker", "x");
  {
    auto core = open_app_core(data);
    ASSERT_TRUE(core);
    AppConfig c = config_snapshot(**core);
    // A save path below a regular file cannot be created on the next start.
    c.savePath = (dir.path() / "blocker" / "sub").string();
    ASSERT_TRUE(save_config((*core)->db, c));
  }
  // The reopen still succeeds, and the stored save path is kept as it was rather than replaced.
  auto core = open_app_core(data);
  ASSERT_TRUE(core) << core.error().full();
  EXPECT_EQ(config_snapshot(**core).savePath, (dir.path() / "blocker" / "sub").string());
}

TEST_F(CoreTest, SpawnRunsOnTheStoredRunTimeFromAnyThread) {
  // One worker: tasks run in the order they were started.
  auto rt = std::make_shared<Runtime>(1, 1);
  core->runtime.write([&](auto& slot) { slot = rt; });
  std::promise<bool> on_worker;
  // The coroutine takes the promise by reference. The promise lives until the test has read the
  // future.
  spawn_on_runtime(*core, [](std::promise<bool>& p) -> boost::asio::awaitable<void> {
    p.set_value(Runtime::current() != nullptr);
    co_return;
  }(on_worker));
  auto f = on_worker.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(f.get());

  // An exception escaping a task is reported, not lost, and the run time keeps going.
  testing::internal::CaptureStderr();
  // Queued after the throwing task, so its completion shows that the runtime went on after the
  // exception.
  std::promise<void> after;
  spawn_on_runtime(*core, []() -> boost::asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  }());
  spawn_on_runtime(*core, [](std::promise<void>& p) -> boost::asio::awaitable<void> {
    p.set_value();
    co_return;
  }(after));
  after.get_future().wait_for(std::chrono::seconds(5));
  // The report was queued before this barrier: once it has run, so has the report.
  std::promise<void> barrier;
  spawn_on_runtime(*core, [](std::promise<void>& p) -> boost::asio::awaitable<void> {
    p.set_value();
    co_return;
  }(barrier));
  barrier.get_future().wait_for(std::chrono::seconds(5));
  // Shut down before reading the captured stderr, so that nothing still running can write after
  // the check.
  rt->shutdown();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("boom"), std::string::npos);
}

TEST_F(CoreTest, BlockingWorkRunsOnThePoolAndResumesOnTheRunTime) {
  auto rt = std::make_shared<Runtime>(2, 1);
  std::promise<std::pair<bool, int>> done;
  spawn_on(rt->executor(), [](Runtime& r, std::promise<std::pair<bool, int>>& p) -> boost::asio::awaitable<void> {
    // The blocking function sees no current runtime, which shows it ran off the runtime's workers.
    // Its value, 7, comes back through co_await.
    int v = co_await run_blocking(r, [] { return Runtime::current() == nullptr ? 7 : -1; });
    // After the await, the coroutine is back on a worker of the same runtime.
    p.set_value({Runtime::current() == &r, v});
  }(*rt, done));
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto [resumed_on_worker, value] = f.get();
  EXPECT_TRUE(resumed_on_worker);
  EXPECT_EQ(value, 7);
}

}  // namespace
}  // namespace corvanta

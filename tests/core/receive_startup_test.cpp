#include <gtest/gtest.h>

#include <future>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "core/server/peer_service.hpp"
#include "core/server/receive.hpp"
#include "core/state/runtime.hpp"
#include "support/core_fixture.hpp"
#include "support/http_client.hpp"

namespace corvanta {
namespace {

using test::CoreTest;

// These bind the fixed service ports 53317..53326: every test here has "Ports" in its name
// so that they can be kept from running beside each other.
class ServicePortsTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    ASSERT_TRUE(core);
    fresh_runtime();
  }

  // Shutting a run time down closes what it served, the listener included.
  void fresh_runtime() {
    if (runtime) runtime->shutdown();
    runtime = std::make_shared<Runtime>(2, 2);
    core->runtime.write([&](auto& slot) { slot = runtime; });
  }

  void TearDown() override {
    if (runtime) runtime->shutdown();
    if (core) core->runtime.write([](auto& slot) { slot.reset(); });
  }

  // Holds a port the way another program would: bound and listening. Address reuse only lets
  // it past connections that earlier tests left in TIME_WAIT there.
  void occupy(std::uint16_t port) {
    auto& a = held.emplace_back(io);
    a.open(boost::asio::ip::tcp::v4());
    a.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
    a.bind({boost::asio::ip::tcp::v4(), port});
    a.listen();
  }

  void run_startup() {
    auto done = boost::asio::co_spawn(runtime->executor(), startup_task(core), boost::asio::use_future);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    done.get();
  }

  boost::asio::io_context io;
  std::vector<boost::asio::ip::tcp::acceptor> held;
  std::shared_ptr<Runtime> runtime;
};

TEST_F(ServicePortsTest, TheFirstFreePortOfTheRangeIsTaken) {
  struct Case {
    int occupied;  // how many ports from 53317 up are taken
    std::uint16_t expected;
  } cases[] = {{0, 53317}, {1, 53318}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.occupied);
    fresh_runtime();
    held.clear();
    reset_protocol_log(*core);
    for (int i = 0; i < c.occupied; ++i) occupy(static_cast<std::uint16_t>(kFirstServicePort + i));

    auto port = start_transfer_service(core);
    ASSERT_TRUE(port) << port.error().full();
    EXPECT_EQ(*port, c.expected);
    EXPECT_EQ(core->server_port.load(), c.expected);
    auto entries = protocol_log_snapshot(*core);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].action, "SERVER_START");
    EXPECT_EQ(entries[0].direction, "OUT");
    EXPECT_EQ(entries[0].toEndpoint, "0.0.0.0:" + std::to_string(c.expected));
    EXPECT_EQ(entries[0].summary, "HTTP 传输服务已监听 0.0.0.0:" + std::to_string(c.expected));
    // It serves the peer API there.
    test::HttpConnection http(c.expected);
    EXPECT_EQ(http.get("/api/speedtest/download?bytes=1").status, 200u);
  }
}

TEST_F(ServicePortsTest, AllTenTakenIsOneErrorToast) {
  for (std::uint16_t p = kFirstServicePort; p <= kLastServicePort; ++p) occupy(p);
  run_startup();
  auto events = sink->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "toast");
  EXPECT_EQ(events[0].second, (Json{{"level", "error"},
                                    {"message", "传输服务启动失败: TCP 53317~53326 全部被占用，无法启动传输服务"}}));
  EXPECT_TRUE(protocol_log_snapshot(*core).empty());
  EXPECT_EQ(core->server_port.load(), kFirstServicePort) << "unchanged";
}

TEST_F(ServicePortsTest, StartupClearsLeftoverTemporaryFiles) {
  const auto temp = core->temp_dir;
  test::write_file(temp / "a.tmp", "left over");
  test::write_file(temp / "b.tmp", "");
  test::write_file(temp / "notes.txt", "not ours to judge");
  std::filesystem::create_directories(temp / "dir.tmp");
  run_startup();
  EXPECT_FALSE(std::filesystem::exists(temp / "a.tmp"));
  EXPECT_FALSE(std::filesystem::exists(temp / "b.tmp"));
  EXPECT_TRUE(std::filesystem::exists(temp / "notes.txt"));
  EXPECT_TRUE(std::filesystem::is_directory(temp / "dir.tmp"));
  auto toasts = sink->payloads("toast");
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0]["level"], "success");
  EXPECT_TRUE(toasts[0]["message"].get<std::string>().ends_with(":53317")) << toasts[0];
}

}  // namespace
}  // namespace corvanta

#pragma once

#include <latch>
#include <memory>

#include <boost/asio/post.hpp>

#include "core/http/server.hpp"
#include "core/net/http_client.hpp"
#include "core/server/peer_service.hpp"
#include "core/state/runtime.hpp"
#include "support/core_fixture.hpp"
#include "support/http_client.hpp"

namespace corvanta::test {

// CoreTest plus a run time and the peer server on an ephemeral loopback port.
class ServerTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    ASSERT_TRUE(core);
    runtime = std::make_shared<Runtime>(kIoThreads, 2);
    core->runtime.write([&](auto& slot) { slot = runtime; });
    auto listener = bind_first_free(*runtime, 0, 0);
    ASSERT_TRUE(listener);
    port = (*listener)->port();
    core->server_port = port;
    std::shared_ptr<const Router> router = build_router(core);
    spawn_on(runtime->executor(), [](std::shared_ptr<HttpListener> l, std::shared_ptr<const Router> r, Runtime* rt,
                                     ServerOptions o) -> boost::asio::awaitable<void> {
      co_await serve(l, r, *rt, o);
    }(*listener, router, runtime.get(), options()));
  }

  void TearDown() override {
    if (core) core->http_client->close_idle();  // its connections belong to the run time
    if (runtime) runtime->shutdown();
    // Break the cycle core -> run time -> pending tasks -> router -> core.
    if (core) core->runtime.write([](auto& slot) { slot.reset(); });
  }

  virtual ServerOptions options() const { return {}; }

  HttpConnection connect() { return HttpConnection(port); }

  // Returns once everything queued on the network threads before the call has run: each
  // thread is held in a marker until all are, so none can still be in an earlier handler.
  // What a handler leaves to run after its answer has been sent is then done.
  void settle() {
    std::latch all_in(kIoThreads);
    std::latch all_out(kIoThreads);
    for (unsigned i = 0; i < kIoThreads; ++i) {
      boost::asio::post(runtime->executor(), [&] {
        all_in.arrive_and_wait();
        all_out.count_down();
      });
    }
    all_out.wait();
  }

  static constexpr unsigned kIoThreads = 2;
  std::shared_ptr<Runtime> runtime;
  std::uint16_t port = 0;
};

}  // namespace corvanta::test

#pragma once

// An AppFixture that also serves the peer API on an ephemeral port, so that two of them in
// one test talk over 127.0.0.1; and a stand-in server whose answers a test chooses.

#include <memory>
#include <string>

#include "app_fixture.hpp"
#include "core/http/server.hpp"
#include "core/net/http_client.hpp"
#include "core/server/peer_service.hpp"
#include "core/state/peers.hpp"

namespace corvanta::test {

inline std::uint16_t serve_on_free_port(Runtime& runtime, std::shared_ptr<const Router> router) {
  auto listener = bind_first_free(runtime, 0, 0);
  if (!listener) throw std::runtime_error("no port to serve on");
  const std::uint16_t port = (*listener)->port();
  spawn_on(runtime.executor(), [](std::shared_ptr<HttpListener> l, std::shared_ptr<const Router> r,
                                  Runtime* rt) -> boost::asio::awaitable<void> {
    co_await serve(l, r, *rt);
  }(*listener, std::move(router), &runtime));
  return port;
}

// An AppFixture whose commands reach other peers.
class NetApp : public AppFixture {
 public:
  ~NetApp() {
    runtime->shutdown();
    // Kept-alive connections belong to the run time's sockets: drop them while it exists.
    core->http_client->close_idle();
  }
};

class ServedApp : public NetApp {
 public:
  explicit ServedApp(const std::string& name) {
    core->config.write([&](AppConfig& c) { c.deviceName = name; });
    port = serve_on_free_port(*runtime, build_router(core));
    core->server_port = port;
  }

  // This device as another records it at 127.0.0.1.
  DeviceInfo as_peer() const {
    DeviceInfo d = self_device_info(*core);
    d.ip = "127.0.0.1";
    d.port = port;
    return d;
  }

  void sql(const std::string& text) {
    core->db.write([&](Database& db) { ASSERT_TRUE(db.exec(text)) << text; });
  }

  std::uint16_t port = 0;
};

}  // namespace corvanta::test

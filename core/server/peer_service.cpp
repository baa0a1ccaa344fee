/*
 * Assembles and starts the peer-facing HTTP service. build_router binds every peer API handler to
 * one shared AppCore by method and path. start_transfer_service binds a port, records and logs it,
 * and spawns the serve loop on core's run time before starting the incoming sweep. startup_task
 * runs in a fixed order: stale temporary files are removed first, then the service starts, and
 * discovery, the manual-peer reprobe, the heartbeat and the ready toast follow only if it started.
 */
#include "core/server/peer_service.hpp"

#include <algorithm>
#include <cstdio>

#include "core/chat/chat_channel.hpp"
#include "core/discovery/address_check.hpp"
#include "core/discovery/discovery.hpp"
#include "core/discovery/probe_client.hpp"
#include "core/discovery/probe_route.hpp"
#include "core/http/server.hpp"
#include "core/pairing/pair_route.hpp"
#include "core/net/net_utils.hpp"
#include "core/server/receive.hpp"
#include "core/server/received_routes.hpp"
#include "core/speedtest/speed_test.hpp"
#include "core/state/app_core.hpp"
#include "core/state/peers.hpp"
#include "core/state/runtime.hpp"

namespace corvanta {
namespace {

using Handler = boost::asio::awaitable<ServerResponse> (*)(std::shared_ptr<AppCore>, ServerRequest&);

// Each route's closure holds its own shared_ptr to core, so AppCore stays alive as long as the
// router does.
RouteHandler bind_core(std::shared_ptr<AppCore> core, Handler handler) {
  return [core = std::move(core), handler](ServerRequest& request) { return handler(core, request); };
}

}  // namespace

std::shared_ptr<Router> build_router(std::shared_ptr<AppCore> core) {
  auto router = std::make_shared<Router>();
  router->add("POST", "/api/probe", bind_core(core, &probe_handler))
      .add("POST", "/api/pair", bind_core(core, &pair_handler))
      .add("POST", "/api/send-request", bind_core(core, &send_request_handler))
      .add("PUT", "/api/upload/{file_id}", bind_core(core, &upload_chunk_handler))
      .add("GET", "/api/status/{file_id}", bind_core(core, &status_handler))
      .add("POST", "/api/cancel/{file_id}", bind_core(core, &cancel_handler))
      .add("GET", "/api/speedtest/download", bind_core(core, &speedtest_download_handler))
      .add("POST", "/api/speedtest/upload", bind_core(core, &speedtest_upload_handler), kSpeedTestUploadLimit)
      .counting_body_only()
      .add("GET", "/api/received-files", bind_core(core, &received_files_handler))
      .add("GET", "/api/download/{file_id}", bind_core(core, &download_handler))
      .add("GET", "/chat", bind_core(core, &chat_ws_handler), kDefaultBodyLimit, true);
  return router;
}

Result<std::uint16_t> start_transfer_service(std::shared_ptr<AppCore> core) {
  auto runtime = runtime_of(*core);
  if (!runtime) return fail("no run time to serve on");
  // Tries the ten ports 53317..53326; if none is free the service cannot start, and the error
  // names the whole range.
  auto listener = bind_first_free(*runtime, kFirstServicePort, kLastServicePort);
  if (!listener) {
    return fail("TCP " + std::to_string(kFirstServicePort) + "~" + std::to_string(kLastServicePort) +
                " 全部被占用，无法启动传输服务");
  }
  std::shared_ptr<const Router> router = build_router(core);
  const std::uint16_t port = (*listener)->port();
  // Recorded before serving is spawned, so the port can be read from core as soon as this returns.
  core->server_port.store(port);

  auto entry = new_log_entry("HTTP", "OUT", "SERVER_START");
  entry.toEndpoint = "0.0.0.0:" + std::to_string(port);
  entry.summary = "HTTP 传输服务已监听 0.0.0.0:" + std::to_string(port);
  push_protocol_log(*core, std::move(entry));

  ServerOptions options;
  // Holds core weakly so the server does not keep it alive; once core is gone, every address
  // counts as untrusted.
  options.is_trusted_address = [weak = std::weak_ptr<AppCore>(core)](std::string_view ip) {
    auto held = weak.lock();
    return held && is_trusted_peer_address(*held, ip);
  };
  // The run time outlives everything it runs.
  spawn_on(runtime->executor(), [](std::shared_ptr<HttpListener> l, std::shared_ptr<const Router> r, Runtime* rt,
                                   ServerOptions o) -> boost::asio::awaitable<void> {
    // The listener, router, run time and options come in as parameters rather than captures, so
    // they live in the coroutine frame after the lambda temporary is destroyed. Whatever serve
    // returns is printed as an unexpected exit, and nothing restarts the service.
    Error e = co_await serve(l, r, *rt, std::move(o));
    std::fprintf(stderr, "[server] 意外退出: %s\n", e.full().c_str());
  }(*listener, router, runtime.get(), std::move(options)));
  start_incoming_sweep(core);
  return port;
}

boost::asio::awaitable<void> startup_task(std::shared_ptr<AppCore> core) {
  // No session survives a restart, so no temporary file has an owner any more.
  remove_stale_temp_files(*core);
  // On failure the user is told and startup stops, so discovery and the heartbeat never run.
  auto port = start_transfer_service(core);
  if (!port) {
    emit_toast(*core, {"error", "传输服务启动失败: " + port.error().message()});
    co_return;
  }
  start_discovery(core);
  // Awaited, so the heartbeat starts only after the first reprobe round has finished.
  co_await reprobe_manual_peers(core);
  spawn_on_runtime(*core, manual_peer_heartbeat(core));
  emit_toast(*core, {"success", "Corvanta 已就绪 · " + local_ip() + ":" + std::to_string(*port)});
}

}  // namespace corvanta

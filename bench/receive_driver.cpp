// Benchmark driver for the receiving side. Two modes, one HTTP stack:
//   receive_driver receive <data-dir> <save-dir>
//       a real AppCore with the peer API, the bench sender trusted and accepted at once;
//   receive_driver sink <out-file>
//       the reference: PUT /sink/{id}?offset=N writes the body at N and answers, nothing else.
// Both listen on an ephemeral 127.0.0.1-reachable port, print "port N" (the receiver first
// "device ID", the id offers must name) and run until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "core/http/server.hpp"
#include "core/platform/files.hpp"
#include "core/server/peer_service.hpp"
#include "core/state/app_core.hpp"
#include "core/state/peers.hpp"
#include "core/state/runtime.hpp"

namespace {

using namespace corvanta;

constexpr const char* kSenderId = "bench-sender";
constexpr const char* kSenderFingerprint = "SHA256:bench";

// Blocks the stop signals in every thread, so that only the main thread takes them.
sigset_t block_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

int serve_until_signal(const std::shared_ptr<Runtime>& runtime, std::shared_ptr<const Router> router,
                       const sigset_t& stop) {
  auto listener = bind_first_free(*runtime, 0, 0);
  if (!listener) {
    std::fprintf(stderr, "cannot listen\n");
    return 1;
  }
  const auto port = (*listener)->port();
  spawn_on(runtime->executor(), [](std::shared_ptr<HttpListener> l, std::shared_ptr<const Router> r,
                                   Runtime* rt) -> boost::asio::awaitable<void> {
    Error e = co_await serve(l, r, *rt);
    std::fprintf(stderr, "serve ended: %s\n", e.full().c_str());
  }(*listener, router, runtime.get()));
  std::printf("port %u\n", port);
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  runtime->shutdown();
  return 0;
}

int run_receiver(const std::string& data_dir, const std::string& save_dir, const sigset_t& stop) {
  auto opened = open_app_core(data_dir);
  if (!opened) {
    std::fprintf(stderr, "open_app_core: %s\n", opened.error().full().c_str());
    return 1;
  }
  auto core = *opened;
  core->config.write([&](AppConfig& c) {
    c.savePath = save_dir;
    c.autoAcceptTrusted = true;
    c.conflictPolicy = ConflictPolicy::Rename;
  });
  auto trusted = core->db.write([](Database& db) {
    return db.exec(std::string("INSERT OR REPLACE INTO trusted_devices VALUES('") + kSenderId + "','Bench','" +
                   kSenderFingerprint + "',1)");
  });
  if (!trusted) {
    std::fprintf(stderr, "trust: %s\n", trusted.error().full().c_str());
    return 1;
  }
  // A paired device counts as such only from the address this device knows it at.
  DeviceInfo sender;
  sender.id = kSenderId;
  sender.name = "Bench";
  sender.type = DeviceType::PcLinux;
  sender.ip = "127.0.0.1";
  sender.port = kDefaultServicePort;
  sender.publicKeyFingerprint = kSenderFingerprint;
  upsert_peer(*core, std::move(sender));
  auto runtime = std::make_shared<Runtime>();
  core->runtime.write([&](auto& slot) { slot = runtime; });
  // Offers name the device they are for.
  std::printf("device %s\n", core->device_id.c_str());
  int rc = serve_until_signal(runtime, build_router(core), stop);
  core->runtime.write([](auto& slot) { slot.reset(); });
  return rc;
}

std::uint64_t offset_of(std::string_view query) {
  auto at = query.find("offset=");
  if (at == std::string_view::npos) return 0;
  return std::stoull(std::string(query.substr(at + 7)));
}

int run_sink(const std::string& out_file, const sigset_t& stop) {
  auto file = platform::create_file(out_file, 0600);
  if (!file) {
    std::fprintf(stderr, "create %s: %s\n", out_file.c_str(), file.error().full().c_str());
    return 1;
  }
  auto runtime = std::make_shared<Runtime>();
  std::mutex file_mutex;
  auto router = std::make_shared<Router>();
  router->add("PUT", "/sink/{id}", [&](ServerRequest& request) -> boost::asio::awaitable<ServerResponse> {
    const std::uint64_t offset = offset_of(request.query);
    // Like the receiver: the write runs on the blocking pool under the file's lock.
    // References only: GCC 12 destroys a closure temporary inside co_await twice.
    auto written = co_await run_blocking(*runtime, [&]() -> Result<void> {
      std::lock_guard lock(file_mutex);
      return platform::pwrite_all(
          *file, std::span(reinterpret_cast<const std::uint8_t*>(request.body.data()), request.body.size()), offset);
    });
    if (!written) co_return ServerResponse::plain(500, written.error().full());
    co_return ServerResponse::json(200, "{\"success\":true,\"offset\":" +
                                            std::to_string(offset + request.body.size()) + "}");
  });
  return serve_until_signal(runtime, router, stop);
}

}  // namespace

int main(int argc, char** argv) {
  const sigset_t stop = block_stop_signals();
  if (argc == 4 && std::strcmp(argv[1], "receive") == 0) return run_receiver(argv[2], argv[3], stop);
  if (argc == 3 && std::strcmp(argv[1], "sink") == 0) return run_sink(argv[2], stop);
  std::fprintf(stderr, "usage: %s receive <data-dir> <save-dir> | sink <out-file>\n", argv[0]);
  return 2;
}

// Benchmark driver for the sending side. Two modes:
//   send_driver send <work-dir> <chunk-bytes> <list-file>
//       two whole peers in this process (each its own AppCore, run time and server on
//       127.0.0.1), the receiver trusting the sender; sends every path of <list-file> (one a
//       line) with send_files_core and waits until each record is finished. Prints
//       "seconds S", "completed N of M" and "peak_rss_kib K" (this process: both peers).
//   send_driver sink <out-dir> [ipv4]
//       the reference sink: PUT /<name> streams the body into <out-dir>/<name>, fsyncs it and
//       answers 200; keep-alive; listens on the address (default 127.0.0.1); prints "port N",
//       runs until SIGINT or SIGTERM and then prints its "peak_rss_kib K".
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/http/server.hpp"
#include "core/net/http_client.hpp"
#include "core/sender/outgoing.hpp"
#include "core/server/peer_service.hpp"
#include "core/state/app_core.hpp"
#include "core/state/peers.hpp"
#include "core/state/runtime.hpp"

namespace {

using namespace corvanta;

// Reads the high-water mark of resident memory from the "VmHWM:" line, whose value is in kB:
// "VmHWM:\t  51200 kB" gives 51200, because std::stol skips the leading blanks and stops at " kB".
// It returns -1 when no such line is read.
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// One whole peer inside this process: its AppCore, the run time its server runs on, and the port
// that server was bound to.
struct Peer {
  std::shared_ptr<AppCore> core;
  std::shared_ptr<Runtime> runtime;
  std::uint16_t port = 0;

  // Opens the core, points its name and save folder into data_dir, then gives the core the same
  // run time the server is spawned on. It binds an ephemeral port and records it as the core's
  // server_port before it builds the router. It gives std::nullopt when the core cannot be opened
  // or no port can be bound.
  static std::optional<Peer> start(const std::string& data_dir, const std::string& name) {
    auto opened = open_app_core(data_dir);
    if (!opened) {
      std::fprintf(stderr, "open_app_core: %s\n", opened.error().full().c_str());
      return std::nullopt;
    }
    Peer p;
    p.core = *opened;
    p.core->config.write([&](AppConfig& c) {
      c.deviceName = name;
      c.savePath = data_dir + "/save";
    });
    p.runtime = std::make_shared<Runtime>();
    p.core->runtime.write([&](auto& slot) { slot = p.runtime; });
    auto listener = bind_first_free(*p.runtime, 0, 0);
    if (!listener) return std::nullopt;
    p.port = (*listener)->port();
    // The core is told the port that was actually bound, not a fixed one.
    p.core->server_port = p.port;
    std::shared_ptr<const Router> router = build_router(p.core);
    spawn_on(p.runtime->executor(), [](std::shared_ptr<HttpListener> l, std::shared_ptr<const Router> r,
                                       Runtime* rt) -> boost::asio::awaitable<void> {
      co_await serve(l, r, *rt);
    }(*listener, router, p.runtime.get()));
    return p;
  }

  // The run time is shut down first, then the client's idle connections are closed, and last the
  // core's run-time slot is emptied.
  void stop() {
    runtime->shutdown();
    core->http_client->close_idle();
    core->runtime.write([](auto& slot) { slot.reset(); });
  }
};

// Empty lines of the list are skipped, so each entry in paths is one file to send. The clock
// starts only after both peers are up and trust is set, so setup time is not measured.
int run_send(const std::string& work, std::uint64_t chunk, const std::string& list_file) {
  std::vector<std::string> paths;
  {
    std::ifstream list(list_file);
    std::string line;
    while (std::getline(list, line)) {
      if (!line.empty()) paths.push_back(line);
    }
  }
  auto sender = Peer::start(work + "/sender", "Sender");
  auto receiver = Peer::start(work + "/receiver", "Receiver");
  if (!sender || !receiver) return 1;
  // The receiver records the sender's device id and fingerprint as trusted, so its offers can be
  // accepted without a person.
  auto trusted = receiver->core->db.write([&](Database& db) {
    return db.exec("INSERT INTO trusted_devices VALUES('" + sender->core->device_id + "','Sender','" +
                   sender->core->fingerprint + "',1)");
  });
  if (!trusted) return 1;
  // This starts from the receiver's own description, then replaces its address with loopback and
  // its ephemeral port, because the sender knows the receiver only by these.
  DeviceInfo target = self_device_info(*receiver->core);
  target.ip = "127.0.0.1";
  target.port = receiver->port;
  upsert_peer(*sender->core, target);

  const auto t0 = std::chrono::steady_clock::now();
  // The fileId of each created record is watched until its status counts as finished.
  auto created = send_files_core(sender->core, paths, target, chunk);
  // Only the sends still running are looked at again.
  std::vector<std::string> running;
  for (const auto& t : created) running.push_back(t.fileId);
  std::size_t completed = 0;
  const bool phases = std::getenv("CORVANTA_BENCH_PHASES") != nullptr;
  double moving = -1, all_in = -1;
  // On each pass, finished records leave the list; only those ending as Completed are counted. An
  // id not yet present in outgoing stays in the list.
  while (!running.empty()) {
    sender->core->outgoing.read([&](const auto& outgoing) {
      std::erase_if(running, [&](const std::string& id) {
        auto it = outgoing.find(id);
        if (it == outgoing.end() || !is_finished(it->second.status)) return false;
        completed += it->second.status == TransferStatus::Completed;
        return true;
      });
    });
    if (phases) {
      const double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      sender->core->outgoing.read([&](const auto& outgoing) {
        for (const auto& [id, t] : outgoing) {
          // This is set once, to the first sample that finds any outgoing record Transferring.
          // all_in is likewise the first sample where an incoming file of non-zero size has all
          // its bytes.
          if (t.status == TransferStatus::Transferring && moving < 0) moving = at;
        }
      });
      receiver->core->incoming.read([&](const auto& incoming) {
        for (const auto& [id, s] : incoming) {
          if (s.task.fileSize > 0 && s.task.receivedBytes == s.task.fileSize && all_in < 0) all_in = at;
        }
      });
    }
    // The sleep is 1 ms when phases are sampled, so their times are finer, and 10 ms otherwise.
    // There is no sleep after the last pass, so the measured seconds are not padded.
    if (!running.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(phases ? 1 : 10));
  }
  // The first send past its hash and acceptance, and the first file whose bytes were all in.
  if (phases) std::printf("phase transferring %.3f all_in %.3f\n", moving, all_in);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("seconds %.3f\ncompleted %zu of %zu\npeak_rss_kib %ld\n", seconds, completed, paths.size(), peak_rss_kib());
  std::fflush(stdout);
  sender->stop();
  receiver->stop();
  // The exit code is 0 only when every listed path completed: with 3 paths and 2 completed it is
  // 1. An empty list gives 0.
  return completed == paths.size() ? 0 : 1;
}

// The reference sink, one connection at a time: small and plain on purpose.
bool read_more(int fd, std::string& buf) {
  char tmp[65536];
  ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf.append(tmp, static_cast<std::size_t>(n));
  return true;
}

// Serves requests one after another on one keep-alive connection, until the peer closes it or a
// read fails. Body bytes that arrived with a header are written before the socket is read again.
void serve_sink_connection(int fd, const std::string& out_dir) {
  std::string buf;
  std::vector<char> block(1 << 20);
  while (true) {
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!read_more(fd, buf)) return;
    }
    const std::string head = buf.substr(0, end + 4);
    buf.erase(0, end + 4);
    const auto sp1 = head.find(' ');
    const auto sp2 = head.find(' ', sp1 + 1);
    // The name is the request target without its leading slash: in "PUT /a.bin HTTP/1.1", sp1 is 3
    // and sp2 is 10, so the name is substr(5, 5), which is "a.bin".
    std::string name = head.substr(sp1 + 2, sp2 - sp1 - 2);
    // A target that is empty or has a slash falls back to one fixed name, so the file is always
    // written directly in out_dir.
    if (name.empty() || name.find('/') != std::string::npos) name = "upload.bin";
    std::string lower(head);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The header is searched in a lowercased copy of the same length, so the offset also fits
    // head. 17 is the length of "\r\ncontent-length:". With no such header, the body is taken as
    // empty.
    const auto cl = lower.find("\r\ncontent-length:");
    std::uint64_t left = cl == std::string::npos ? 0 : std::stoull(head.substr(cl + 17));

    int out = ::open((out_dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) return;
    auto write_all = [&](const char* p, std::size_t n) {
      while (n > 0) {
        ssize_t w = ::write(out, p, n);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
      }
      return true;
    };
    // Only up to Content-Length is taken from what was already read; anything after it stays in
    // buf as the start of the next request.
    const std::size_t buffered = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    write_all(buf.data(), buffered);
    buf.erase(0, buffered);
    left -= buffered;
    while (left > 0) {
      // At most left bytes are asked for, so the bytes of the next request are never taken into
      // this file.
      ssize_t n = ::recv(fd, block.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size())), 0);
      if (n <= 0) {
        ::close(out);
        return;
      }
      write_all(block.data(), static_cast<std::size_t>(n));
      left -= static_cast<std::uint64_t>(n);
    }
    ::fsync(out);
    ::close(out);
    // sizeof minus one leaves out the string's closing NUL. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of SIGPIPE.
    static const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\nok";
    if (::send(fd, answer, sizeof answer - 1, MSG_NOSIGNAL) < 0) return;
  }
}

int run_sink(const std::string& out_dir, const char* address) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // The signals are blocked before the acceptor thread starts, so the thread inherits the mask and
  // only sigwait below takes them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // sin_port stays zero, so bind picks a free port, and getsockname reads back the one chosen.
  if (::inet_pton(AF_INET, address, &addr.sin_addr) != 1) return 2;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 16) != 0) return 1;
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("port %u\n", ntohs(addr.sin_port));
  std::fflush(stdout);

  std::thread acceptor([&] {
    while (true) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      serve_sink_connection(fd, out_dir);
      ::close(fd);
    }
  });
  int sig = 0;
  sigwait(&stop, &sig);
  ::shutdown(listener, SHUT_RDWR);
  // The shutdown above makes accept4 fail, so the thread returns. A connection being served is
  // finished first.
  acceptor.join();
  std::printf("peak_rss_kib %ld\n", peak_rss_kib());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "send") == 0) return run_send(argv[2], std::stoull(argv[3]), argv[4]);
  if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "sink") == 0) {
    // Without a third argument, the sink listens on 127.0.0.1.
    return run_sink(argv[2], argc == 4 ? argv[3] : "127.0.0.1");
  }
  std::fprintf(stderr, "usage: %s send <work-dir> <chunk-bytes> <list-file> | sink <out-dir> [ipv4]\n", argv[0]);
  return 2;
}

/*
 * Runs a loopback HTTP proxy for tests. An acceptor thread pairs each client connection with a new
 * connection to the server and gives the pair two threads. The forward thread splits the client's
 * bytes into requests, records each one, and then swallows it, answers it from the canned reply,
 * or hands it to the hook and forwards it. The backward thread copies the server's bytes back
 * unchanged. All state set by the test (hook, swallow prefix, canned reply, records) is shared
 * under one mutex.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace corvanta::test {

// An HTTP/1.1 proxy on 127.0.0.1 in front of a peer's server, as a faulty network would be:
// it records every request, may change a request body on its way, and may swallow requests
// (never forwarded, never answered). Requests carry Content-Length bodies; answers pass as bytes.
class HttpProxy {
 public:
  struct Seen {
    std::string method;
    std::string target;
    std::size_t body_bytes = 0;
  };
  // May change the body's bytes (not its length).
  using Hook = std::function<void(const std::string& method, const std::string& target, std::string& body)>;

  // Port 0 lets the kernel choose a free port, which getsockname reads back into port_.
  explicit HttpProxy(std::uint16_t upstream_port) : upstream_port_(upstream_port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0) {
      throw std::runtime_error("proxy cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~HttpProxy() {
    // stopping_ is set before the shutdown, so the accept that the shutdown makes fail ends the
    // loop instead of retrying.
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
    // The links are joined outside the lock, because forward threads take mutex_ on each request
    // and joining while holding it could deadlock.
    std::list<Link> links;
    {
      std::lock_guard lock(mutex_);
      links.swap(links_);
    }
    // Shutting down both sockets wakes the recv calls both threads of a link are blocked in.
    for (auto& l : links) {
      ::shutdown(l.client, SHUT_RDWR);
      ::shutdown(l.upstream, SHUT_RDWR);
    }
    for (auto& l : links) {
      l.forward.join();
      l.backward.join();
      ::close(l.client);
      ::close(l.upstream);
    }
  }

  std::uint16_t port() const { return port_; }

  void on_request(Hook hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }

  // Requests whose target starts with `prefix` go nowhere from now on; "" swallows everything.
  void swallow(std::string prefix) {
    std::lock_guard lock(mutex_);
    swallow_ = std::move(prefix);
  }

  // The next `times` requests whose target starts with `prefix` are answered `reply` (a whole
  // HTTP response) here instead of reaching the server.
  void answer(std::string prefix, std::string reply, int times) {
    std::lock_guard lock(mutex_);
    // A new canned answer replaces the previous one; when its count reaches zero, matching
    // requests pass through again.
    canned_ = Canned{std::move(prefix), std::move(reply), times};
  }

  std::vector<Seen> requests() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  void clear_requests() {
    std::lock_guard lock(mutex_);
    seen_.clear();
  }

  // Body bytes of the recorded requests whose target starts with `prefix`.
  std::size_t body_bytes(const std::string& prefix) const {
    std::size_t total = 0;
    for (const auto& s : requests()) {
      if (s.target.starts_with(prefix)) total += s.body_bytes;
    }
    return total;
  }

 private:
  struct Link {
    int client = -1;
    int upstream = -1;
    std::thread forward;
    std::thread backward;
  };

  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
  }

  static bool write_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
      // end the test process.
      ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      data += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }

  void accept_loop() {
    while (!stopping_) {
      int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (stopping_) return;
        continue;
      }
      int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr = loopback(upstream_port_);
      // If the server cannot be reached, the client connection is closed at once.
      if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(client);
        ::close(upstream);
        continue;
      }
      // Nagle's delay is turned off so small requests and answers are not held back.
      int one = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(upstream, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mutex_);
      // links_ is a list, so this reference stays valid when later links are added.
      auto& link = links_.emplace_back();
      link.client = client;
      link.upstream = upstream;
      link.forward = std::thread([this, client, upstream] { forward_requests(client, upstream); });
      link.backward = std::thread([client, upstream] { pump(upstream, client); });
    }
  }

  // Copies bytes until end of stream or an error, then half-closes the other side so it sees the
  // end while its own sending still works.
  static void pump(int from, int to) {
    std::vector<char> buf(256 * 1024);
    while (true) {
      ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
      if (n <= 0 || !write_all(to, buf.data(), static_cast<std::size_t>(n))) break;
    }
    ::shutdown(to, SHUT_WR);
  }

  static std::size_t content_length(const std::string& head) {
    std::string lower(head);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    auto at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    // 17 is the length of "\r\ncontent-length:"; the number is parsed from the original head, and
    // stoull skips the leading spaces. For example, "Content-Length: 42" gives 42, and no such
    // header gives 0.
    return std::stoull(head.substr(at + 17));
  }

  void forward_requests(int client, int upstream) {
    std::string pending;
    std::vector<char> buf(256 * 1024);
    auto fill = [&]() {
      ssize_t n = ::recv(client, buf.data(), buf.size(), 0);
      if (n <= 0) return false;
      pending.append(buf.data(), static_cast<std::size_t>(n));
      return true;
    };
    while (true) {
      std::size_t end;
      while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        if (!fill()) return finish(upstream);
      }
      std::string head = pending.substr(0, end + 4);
      const std::size_t length = content_length(head);
      while (pending.size() < head.size() + length) {
        if (!fill()) return finish(upstream);
      }
      std::string body = pending.substr(head.size(), length);
      // Bytes after this body stay in pending as the start of the next pipelined request.
      pending.erase(0, head.size() + length);

      const auto sp1 = head.find(' ');
      const auto sp2 = head.find(' ', sp1 + 1);
      // "POST /x HTTP/1.1" gives method "POST" and target "/x". The request is recorded before any
      // swallow or canned decision, so swallowed and answered requests still show in requests().
      Seen seen{head.substr(0, sp1), head.substr(sp1 + 1, sp2 - sp1 - 1), length};
      Hook hook;
      bool swallowed = false;
      std::optional<std::string> reply;
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(seen);
        // The hook is copied under the lock and called outside it, so a slow hook blocks neither
        // other links nor the test's calls.
        hook = hook_;
        // An unset prefix swallows nothing, while "" matches every target.
        swallowed = swallow_ && seen.target.starts_with(*swallow_);
        if (canned_.times > 0 && seen.target.starts_with(canned_.prefix)) {
          --canned_.times;
          reply = canned_.reply;
        }
      }
      // A swallowed request is neither forwarded nor answered, and the connection stays open.
      if (swallowed) continue;
      if (reply) {
        // One request at a time on a connection: nothing from upstream is on its way meanwhile.
        if (!write_all(client, reply->data(), reply->size())) return finish(upstream);
        continue;
      }
      // The head, with its Content-Length, is already fixed, so a hook that changed the body's
      // length would make the forwarded request inconsistent.
      if (hook) hook(seen.method, seen.target, body);
      if (!write_all(upstream, head.data(), head.size()) || !write_all(upstream, body.data(), body.size())) {
        return finish(upstream);
      }
    }
  }

  // Only the sending side is closed, so the server sees no more requests while answers still flow
  // back through pump.
  static void finish(int upstream) { ::shutdown(upstream, SHUT_WR); }

  const std::uint16_t upstream_port_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  // stopping_ is read by the acceptor thread without the lock.
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::list<Link> links_;                // guarded by mutex_
  std::vector<Seen> seen_;               // guarded by mutex_
  Hook hook_;                            // guarded by mutex_
  std::optional<std::string> swallow_;   // guarded by mutex_
  struct Canned {
    std::string prefix;
    std::string reply;
    int times = 0;
  } canned_;                             // guarded by mutex_
};

}  // namespace corvanta::test

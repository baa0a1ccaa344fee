#include "core/http/server.hpp"

#include <array>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/http/peer_api.hpp"
#include "core/http/upgrade.hpp"
#include "core/state/runtime.hpp"

namespace corvanta {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

struct HttpListener::Impl {
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
};

HttpListener::HttpListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpListener::~HttpListener() = default;
std::uint16_t HttpListener::port() const { return impl_->port; }

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kStreamPiece = 4096;
constexpr std::size_t kMaxDrain = 80 * 1024 * 1024;
constexpr std::size_t kBodyReadRoom = 256 * 1024;
constexpr std::size_t kMaxRefusalDrain = 1024 * 1024;
constexpr std::size_t kFirstRead = 16 * 1024;

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

ServerRequest request_head(const http::request<http::string_body>& head, const RemoteEndpoint& remote) {
  ServerRequest req;
  req.method = std::string(head.method_string());
  req.target = std::string(head.target());
  auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  req.headers.reserve(16);
  for (const auto& field : head) req.headers.emplace_back(lower(field.name_string()), std::string(field.value()));
  req.remote = remote;
  return req;
}

template <class Response>
void apply_headers(Response& res, const ServerResponse& r, bool keep_alive) {
  for (const auto& [name, value] : r.headers) res.insert(name, value);
  res.keep_alive(keep_alive);
}

// The deadline of an answer being written: each piece that leaves buys time at the floor rate,
// never more than the idle time ahead. A reader that stops, or takes a little now and then,
// loses the connection; one that keeps up never notices.
class AnswerDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit AnswerDeadline(const ServerOptions& options)
      : grace_(options.idle_timeout), floor_rate_(options.response_floor_rate), due_(Clock::now() + grace_) {}

  Clock::time_point due() const { return due_; }

  void sent(std::size_t bytes) {
    const auto ceiling = Clock::now() + grace_;
    if (floor_rate_ == 0) {
      due_ = ceiling;
      return;
    }
    const auto bought = std::chrono::microseconds(bytes * 1'000'000 / floor_rate_);
    due_ = std::min(due_ + bought, ceiling);
  }

 private:
  std::chrono::milliseconds grace_;
  std::size_t floor_rate_;
  Clock::time_point due_;
};

// Writes the answer; false when the connection is no longer usable.
asio::awaitable<bool> write_response(beast::tcp_stream& stream, ServerResponse& r, bool head_only, bool keep_alive,
                                     Runtime& runtime, const ServerOptions& options) {
  const std::chrono::milliseconds timeout = options.idle_timeout;
  const auto status = static_cast<http::status>(r.status);
  if (head_only || r.stream) {
    const std::uint64_t length = r.stream ? r.stream->length : r.body.size();
    if (head_only) {
      http::response<http::empty_body> res{status, 11};
      apply_headers(res, r, keep_alive);
      res.content_length(length);
      stream.expires_after(timeout);
      http::response_serializer<http::empty_body> sr{res};
      sr.split(true);
      auto [ec, n] = co_await http::async_write_header(stream, sr, kTuple);
      co_return !ec;
    }
    http::response<http::buffer_body> res{status, 11};
    apply_headers(res, r, keep_alive);
    res.content_length(length);
    res.body().data = nullptr;
    res.body().more = true;
    http::response_serializer<http::buffer_body> sr{res};
    AnswerDeadline deadline(options);
    stream.expires_at(deadline.due());
    auto [ec, n] = co_await http::async_write_header(stream, sr, kTuple);
    if (ec) co_return false;
    std::vector<std::uint8_t> buf(r.stream->in_memory ? std::max<std::size_t>(r.stream->piece, 1) : kStreamPiece);
    std::uint64_t left = length;
    while (left > 0) {
      auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
      auto got = r.stream->in_memory
                     ? r.stream->read(std::span(buf.data(), want))
                     : co_await run_blocking(runtime, [&] { return r.stream->read(std::span(buf.data(), want)); });
      if (!got || *got == 0) co_return false;  // the header is out: all we can do is break off
      left -= *got;
      res.body().data = buf.data();
      res.body().size = *got;
      res.body().more = left > 0;
      stream.expires_at(deadline.due());
      auto [wec, wn] = co_await http::async_write(stream, sr, kTuple);
      if (wec && wec != http::error::need_buffer) co_return false;
      deadline.sent(*got);
    }
    res.body().data = nullptr;
    res.body().more = false;
    stream.expires_at(deadline.due());
    auto [fec, fn] = co_await http::async_write(stream, sr, kTuple);
    co_return !fec;
  }
  http::response<http::string_body> res{status, 11};
  apply_headers(res, r, keep_alive);
  res.body() = std::move(r.body);
  res.prepare_payload();
  stream.expires_after(timeout);
  auto [ec, n] = co_await http::async_write(stream, res, kTuple);
  co_return !ec;
}

// Connections being served, per remote address and in all, and which of them wait for a
// request: when there is no room, the one that has waited longest gives way to a newcomer.
class ConnectionCount : public std::enable_shared_from_this<ConnectionCount> {
 public:
  enum class Admission { Served, TooManyFromAddress, TooMany, Dropped };
  // Closes the connection of a place that gives way; called without the count's lock.
  using Closer = std::function<void()>;

  // A place held for one connection; given back when the slot goes.
  class Slot {
   public:
    Slot() = default;
    Slot(std::shared_ptr<ConnectionCount> count, std::uint64_t id) : count_(std::move(count)), id_(id) {}
    Slot(Slot&& o) noexcept = default;
    Slot& operator=(Slot&& o) noexcept {
      std::swap(count_, o.count_);
      std::swap(id_, o.id_);
      return *this;
    }
    ~Slot() {
      if (count_) count_->release(id_);
    }

    // The connection waits for a request (or the rest of its head): it may give way.
    void idle() {
      if (count_) count_->mark(id_, true);
    }
    // The connection serves a request; false when it has already given way.
    bool busy() { return !count_ || count_->mark(id_, false); }
    // The connection is to be taken over and held; false when its address is not trusted and
    // such connections already hold their whole share.
    bool take_over(bool trusted, std::size_t untrusted_limit) {
      return !count_ || count_->take_over(id_, trusted, untrusted_limit);
    }

   private:
    std::shared_ptr<ConnectionCount> count_;
    std::uint64_t id_ = 0;  // 0: a refusal in progress
  };

  // Refusals in progress are bounded too: past them a connection is closed unanswered.
  Admission admit(const std::string& address, const ServerOptions& options, Closer close, Slot& slot) {
    std::optional<bool> trusted;  // asked only when the open share is full, never under the lock
    for (;;) {
      Closer victim;
      std::optional<Admission> verdict;
      {
        std::lock_guard lock(mutex_);
        verdict = place(address, options, trusted, close, victim, slot);
        if (verdict && *verdict != Admission::Served) {
          if (refusing_ >= options.max_connections) return Admission::Dropped;
          ++refusing_;
          slot = Slot(shared_from_this(), 0);
        }
      }
      if (!verdict) {
        trusted = options.is_trusted_address && options.is_trusted_address(address);
        continue;
      }
      if (victim) victim();
      return *verdict;
    }
  }

 private:
  struct Entry {
    std::string address;
    bool reserved = false;  // counted in the share kept for trusted addresses
    bool untrusted_taken = false;  // counted in untrusted_taken_
    bool idle = true;
    std::uint64_t idle_since = 0;
    Closer close;
  };
  using Entries = std::unordered_map<std::uint64_t, Entry>;

  // Under the lock. None: the answer depends on whether the address is trusted.
  std::optional<Admission> place(const std::string& address, const ServerOptions& options,
                                 std::optional<bool> trusted, Closer& close, Closer& victim, Slot& slot) {
    auto mine = per_address_.find(address);
    if (mine != per_address_.end() && mine->second >= options.max_connections_per_address) {
      return Admission::TooManyFromAddress;
    }
    const std::size_t open_share = options.max_connections - std::min(options.reserved_for_trusted, options.max_connections);
    if (total_ < options.max_connections && open_ < open_share) {
      slot = add(address, false, std::move(close));
      return Admission::Served;
    }
    if (!trusted) return std::nullopt;
    if (*trusted && total_ < options.max_connections) {
      slot = add(address, true, std::move(close));
      return Admission::Served;
    }
    auto it = longest_idle(*trusted);
    if (it == entries_.end()) return Admission::TooMany;
    const bool reserved = it->second.reserved;
    victim = std::move(it->second.close);
    forget(it);
    slot = add(address, reserved, std::move(close));
    return Admission::Served;
  }

  Slot add(const std::string& address, bool reserved, Closer close) {
    const std::uint64_t id = ++last_id_;
    entries_.emplace(id, Entry{address, reserved, false, true, id, std::move(close)});
    ++per_address_[address];
    ++total_;
    if (!reserved) ++open_;
    return Slot(shared_from_this(), id);
  }

  void forget(Entries::iterator it) {
    auto mine = per_address_.find(it->second.address);
    if (mine != per_address_.end() && --mine->second == 0) per_address_.erase(mine);
    --total_;
    if (!it->second.reserved) --open_;
    if (it->second.untrusted_taken) --untrusted_taken_;
    entries_.erase(it);
  }

  // The connection that has waited longest for a request; from the open share unless the
  // newcomer may take a reserved place.
  Entries::iterator longest_idle(bool any_share) {
    auto best = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      const Entry& e = it->second;
      if (!e.idle || (e.reserved && !any_share)) continue;
      if (best == entries_.end() || e.idle_since < best->second.idle_since) best = it;
    }
    return best;
  }

  bool mark(std::uint64_t id, bool idle) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    if (idle && !it->second.idle) it->second.idle_since = ++last_id_;  // a newcomer waits since it came
    it->second.idle = idle;
    return true;
  }

  bool take_over(std::uint64_t id, bool trusted, std::size_t untrusted_limit) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    if (trusted || it->second.untrusted_taken) return true;
    if (untrusted_taken_ >= untrusted_limit) return false;
    it->second.untrusted_taken = true;
    ++untrusted_taken_;
    return true;
  }

  void release(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    if (id == 0) {
      --refusing_;
      return;
    }
    // A place that gave way was forgotten then.
    if (auto it = entries_.find(id); it != entries_.end()) forget(it);
  }

  std::mutex mutex_;
  Entries entries_;                                            // guarded by mutex_
  std::unordered_map<std::string, std::size_t> per_address_;  // guarded by mutex_
  std::size_t total_ = 0;                                      // guarded by mutex_
  std::size_t open_ = 0;                                       // guarded by mutex_; not reserved
  std::size_t untrusted_taken_ = 0;                            // guarded by mutex_
  std::size_t refusing_ = 0;                                   // guarded by mutex_
  std::uint64_t last_id_ = 0;                                  // guarded by mutex_
};

// Answers a connection past the bounds from its request's head alone, and closes it.
asio::awaitable<void> refuse_connection(tcp::socket socket, ConnectionCount::Slot /*held to the end*/, unsigned status,
                                        std::string message, ServerOptions options) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // never read; only the head counts
  stream.expires_after(options.head_timeout);
  auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, kTuple);
  if (!hec) {
    ServerResponse answer = api_error(status, std::move(message));
    http::response<http::string_body> res{static_cast<http::status>(status), 11};
    apply_headers(res, answer, false);
    res.body() = std::move(answer.body);
    res.prepare_payload();
    (void)co_await http::async_write(stream, res, kTuple);  // nothing more to do either way
  }
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  // A little of what follows is read and dropped, so the close does not destroy the answer.
  std::array<char, 16 * 1024> sink;
  std::size_t drained = 0;
  stream.expires_after(std::chrono::seconds(1));
  while (drained < kMaxRefusalDrain) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
    if (rec) break;
    drained += n;
  }
}

// Reads a body of known length straight into `body`: first what the header's read already
// took in, then the rest from the socket, each read as large as what has arrived. No pass
// through the parser's buffer and one resumption for the whole body, under the body's deadline.
asio::awaitable<beast::error_code> read_known_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                  std::size_t length, std::string& body) {
  const std::size_t early = std::min(length, buffer.size());
  // Left uninitialised past `early`: the read below fills it, or the body is dropped.
  body.resize_and_overwrite(length, [&](char* data, std::size_t) {
    asio::buffer_copy(asio::buffer(data, early), buffer.data());
    return length;
  });
  buffer.consume(early);
  auto [ec, n] = co_await asio::async_read(stream, asio::buffer(body.data() + early, length - early), kTuple);
  // As the parser says it: the peer ended the stream within the body.
  if (ec == asio::error::eof) co_return http::error::partial_message;
  co_return ec;
}

// Lets the task that admits a newcomer close a connection that gives way to it. Touched only
// on the connection's strand.
struct ConnectionHandle {
  beast::tcp_stream* stream = nullptr;  // while the connection's task has it
  bool closed = false;
};

asio::awaitable<void> handle_connection(tcp::socket socket, std::shared_ptr<const Router> router, Runtime& runtime,
                                        ServerOptions options, ConnectionCount::Slot slot,
                                        std::shared_ptr<ConnectionHandle> handle) {
  beast::error_code ep_ec;
  auto ep = socket.remote_endpoint(ep_ec);
  if (ep_ec) co_return;
  socket.set_option(tcp::no_delay(true), ep_ec);
  const RemoteEndpoint remote{ep.address(), ep.port()};
  beast::tcp_stream stream(std::move(socket));
  if (handle->closed) co_return;  // gave way before it started
  handle->stream = &stream;
  struct Forget {
    ConnectionHandle& h;
    ~Forget() { h.stream = nullptr; }
  } forget{*handle};
  beast::flat_buffer buffer;
  bool unread_body = false;

  for (bool first = true;; first = false) {
    http::request_parser<http::string_body> parser;
    bool body_read = false;  // read past the parser (read_known_body)
    parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
    // Limits are per route; they are set once the route is known.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());

    slot.idle();
    if (!first && buffer.size() == 0) {
      // Kept alive: the next request may come within the idle time; its head then has the
      // head's time from its first byte.
      stream.expires_after(options.idle_timeout);
      auto [wec, wn] = co_await stream.async_read_some(buffer.prepare(kFirstRead), kTuple);
      if (wec) break;
      buffer.commit(wn);
    }
    stream.expires_after(options.head_timeout);
    auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, kTuple);
    if (hec) break;  // closed, silent, too slow, or not HTTP: nothing to answer
    if (!slot.busy()) break;  // it gave way to a newcomer meanwhile

    ServerRequest req = request_head(parser.get(), remote);
    bool keep_alive = parser.get().keep_alive();
    const bool head_only = req.method == "HEAD";
    std::optional<ServerResponse> answer = guard_middleware(req);

    Router::Match match;
    if (!answer) {
      match = router->match(req.method, req.path);
      switch (match.outcome) {
        case Router::Outcome::NotFound: answer = ServerResponse::empty(404); break;
        case Router::Outcome::MethodNotAllowed: answer = ServerResponse::empty(405).with_header("allow", match.allow); break;
        case Router::Outcome::BadPath: answer = ServerResponse::plain(400, "Invalid URL: Cannot parse path segment"); break;
        case Router::Outcome::Found: break;
      }
    }

    if (!answer) {
      const Route& route = *match.route;
      auto length = parser.content_length();
      if (length && *length > route.body_limit) {
        answer = ServerResponse::plain(413, "Failed to buffer the request body: length limit exceeded");
      } else {
        parser.body_limit(route.body_limit);
        if (!parser.is_done() && beast::iequals(parser.get()[http::field::expect], "100-continue")) {
          http::response<http::empty_body> cont{http::status::continue_, 11};
          stream.expires_after(options.idle_timeout);
          auto [cec, cn] = co_await http::async_write(stream, cont, kTuple);
          if (cec) break;
        }
        beast::error_code bec;
        std::uint64_t dropped = 0;
        stream.expires_after(options.body_timeout);  // for the whole body: a trickle cannot renew it
        if (length && route.keeps_body && !parser.is_done() && !parser.chunked()) {
          bec = co_await read_known_body(stream, buffer, static_cast<std::size_t>(*length), parser.get().body());
          body_read = !bec;
        } else {
          // Beast reads into the buffer's spare room, at least 512 bytes: without room a chunk
          // arrives in 512-byte reads, each with its own timer reset and resumption.
          buffer.reserve(buffer.size() + kBodyReadRoom);
        }
        while (!parser.is_done() && !body_read && !bec) {
          auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, kTuple);
          if (ec) {
            bec = ec;
            break;
          }
          if (!route.keeps_body) {
            dropped += parser.get().body().size();
            parser.get().body().clear();
          }
        }
        if (bec == http::error::body_limit) {
          answer = ServerResponse::plain(413, "Failed to buffer the request body: length limit exceeded");
        } else if (bec) {
          if (bec == beast::error::timeout || bec == http::error::end_of_stream || bec == asio::error::eof) break;
          answer = ServerResponse::plain(400, "Failed to buffer the request body: " + bec.message());
        } else {
          req.body = std::move(parser.get().body());
          req.body_length = dropped + req.body.size();
          req.params = std::move(match.params);
          std::optional<WebSocketUpgrade> upgrade;
          if (route.takes_connection) {
            upgrade.emplace(parser.get().version());
            req.upgrade = &*upgrade;
          }
          try {
            answer = co_await route.handler(req);
          } catch (const std::exception& e) {
            std::fprintf(stderr, "[server] %s %s: %s\n", req.method.c_str(), req.path.c_str(), e.what());
            answer = ServerResponse::empty(500);
          }
          if (answer->upgraded) {
            if (!upgrade || !upgrade->taken()) co_return;
            // Asked here, not under the count's lock.
            const bool trusted = options.is_trusted_address && options.is_trusted_address(remote.ip_text());
            if (slot.take_over(trusted, options.max_untrusted_taken)) {
              // The taker keeps its own time limits; the request's would end it mid-use.
              stream.expires_never();
              handle->stream = nullptr;
              auto taker = std::move(upgrade->taker());
              auto place = std::make_shared<ConnectionCount::Slot>(std::move(slot));
              taker(UpgradedConnection{std::move(stream), std::move(buffer), parser.release(), remote, std::move(place)});
              co_return;
            }
            // Not taken after all: the taker, and whatever it holds, goes with `upgrade`.
            answer = api_error(503, std::string(kUntrustedTakenFullText));
          }
        }
      }
    }
    // A body we did not read leaves the stream mid-message: answer, then close.
    if (!parser.is_done() && !body_read) {
      keep_alive = false;
      unread_body = true;
    }
    if (!co_await write_response(stream, *answer, head_only, keep_alive, runtime, options)) break;
    if (!keep_alive) break;
  }
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (unread_body) {
    // Closing with unread data would reset the connection and could destroy our answer
    // before the client reads it: drain a bounded amount first.
    std::array<char, 64 * 1024> sink;
    std::size_t drained = 0;
    stream.expires_after(std::chrono::seconds(2));
    while (drained < kMaxDrain) {
      auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
      if (rec) break;
      drained += n;
    }
  }
}

}  // namespace

std::optional<std::shared_ptr<HttpListener>> bind_first_free(Runtime& runtime, std::uint16_t first, std::uint16_t last) {
  for (std::uint32_t port = first; port <= last; ++port) {
    tcp::acceptor acceptor(runtime.executor());
    beast::error_code ec;
    acceptor.open(tcp::v4(), ec);
    // Connections of a previous run that linger in FIN_WAIT/TIME_WAIT must not push a
    // restarted instance to another port; a live listener still refuses the bind.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(tcp::endpoint(tcp::v4(), static_cast<std::uint16_t>(port)), ec);
    if (!ec) acceptor.listen(128, ec);
    if (ec) continue;
    auto local = acceptor.local_endpoint(ec);
    if (ec) continue;
    auto impl = std::make_unique<HttpListener::Impl>(HttpListener::Impl{std::move(acceptor), local.port()});
    return std::make_shared<HttpListener>(std::move(impl));
  }
  return std::nullopt;
}

asio::awaitable<Error> serve(std::shared_ptr<HttpListener> listener, std::shared_ptr<const Router> router,
                             Runtime& runtime, ServerOptions options) {
  auto& acceptor = listener->impl().acceptor;
  auto executor = co_await asio::this_coro::executor;
  auto count = std::make_shared<ConnectionCount>();
  for (;;) {
    // Each connection's socket on a strand of its own: a connection taken over by a WebSocket
    // is read and written by two tasks, which the strand keeps apart.
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(executor), kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return Error(ec.message());
      // Out of descriptors or an aborted handshake: keep serving after a breath.
      asio::steady_timer pause(executor, std::chrono::milliseconds(50));
      co_await pause.async_wait(kTuple);
      continue;
    }
    auto strand = socket.get_executor();  // the connection's task runs where its socket's handlers do
    beast::error_code ep_ec;
    const auto ep = socket.remote_endpoint(ep_ec);
    if (ep_ec) continue;
    ConnectionCount::Slot slot;
    auto handle = std::make_shared<ConnectionHandle>();
    auto close = [strand, handle] {
      asio::post(strand, [handle] {
        handle->closed = true;
        beast::error_code ec;
        if (handle->stream) handle->stream->socket().close(ec);
      });
    };
    switch (count->admit(RemoteEndpoint{ep.address(), ep.port()}.ip_text(), options, close, slot)) {
      case ConnectionCount::Admission::Served:
        spawn_on(strand, handle_connection(std::move(socket), router, runtime, options, std::move(slot), handle));
        break;
      case ConnectionCount::Admission::TooManyFromAddress:
        spawn_on(strand, refuse_connection(std::move(socket), std::move(slot), 429, std::string(kTooManyFromAddressText), options));
        break;
      case ConnectionCount::Admission::TooMany:
        spawn_on(strand, refuse_connection(std::move(socket), std::move(slot), 503, std::string(kServerFullText), options));
        break;
      case ConnectionCount::Admission::Dropped: break;  // the socket closes here
    }
  }
}

}  // namespace corvanta

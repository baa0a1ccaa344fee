// The chat's WebSocket: both sides of a connection, its writer and its read deadline. The one
// file that compiles Beast's WebSocket.

#include <cctype>
#include <functional>
#include <optional>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "core/chat/chat_channel.hpp"
#include "core/chat/frame_meter.hpp"
#include "core/chat/chat_handler.hpp"
#include "core/chat/chat_registry.hpp"
#include "core/discovery/address_check.hpp"
#include "core/http/peer_api.hpp"
#include "core/http/upgrade.hpp"
#include "core/net/net_utils.hpp"
#include "core/state/app_core.hpp"
#include "core/state/peers.hpp"
#include "core/state/protocol_log.hpp"
#include "core/state/runtime.hpp"
#include "core/state/store.hpp"

namespace corvanta {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The TCP stream under the WebSocket, with the frames it reads measured: a frame above the
// frame limit fails the read, and with it the connection.
class MeteredStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;

  MeteredStream(beast::tcp_stream stream, FrameMeter::Start start)
      : next_(std::move(stream)), meter_(kChatFrameLimit, start) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  beast::tcp_stream& next_layer() noexcept { return next_; }
  const beast::tcp_stream& next_layer() const noexcept { return next_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(beast::error_code, std::size_t)>(
        [this, buffers, started = false](auto& self, beast::error_code ec = {}, std::size_t n = 0) mutable {
          if (!started) {
            started = true;
            next_.async_read_some(buffers, std::move(self));
            return;
          }
          if (!ec && !measure(buffers, n)) ec = websocket::error::message_too_big;
          self.complete(ec, n);
        },
        token, next_);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  template <class Buffers>
  bool measure(const Buffers& buffers, std::size_t n) {
    const auto read = beast::buffers_prefix(n, buffers);
    for (auto it = asio::buffer_sequence_begin(read); it != asio::buffer_sequence_end(read); ++it) {
      asio::const_buffer b(*it);
      if (!meter_.feed(std::span(static_cast<const std::uint8_t*>(b.data()), b.size()))) return false;
    }
    return true;
  }

  beast::tcp_stream next_;
  FrameMeter meter_;
};

// Closing the WebSocket closes what lies under it (only the asynchronous form is used).
template <class Handler>
void async_teardown(beast::role_type role, MeteredStream& stream, Handler&& handler) {
  using beast::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

using WsStream = websocket::stream<MeteredStream>;

// One open connection. Everything here is touched only on the connection's strand.
struct Session {
  Session(WsStream stream, ChatTimings t) : ws(std::move(stream)), watch(ws.get_executor()), timings(t) {}

  WsStream ws;
  asio::steady_timer watch;
  ChatTimings timings;
  std::shared_ptr<ChatQueue> queue = std::make_shared<ChatQueue>();
  bool stopping = false;
  Clock::time_point last_heard = Clock::now();
  std::optional<Clock::time_point> writing_since;

  void close_socket() {
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().close(ec);
  }
};

void settle_options(WsStream& ws, const ChatTimings& t, bool server) {
  ws.set_option(websocket::stream_base::timeout{t.handshake_timeout, websocket::stream_base::none(), false});
  ws.read_message_max(kChatMessageLimit);
  // Nothing of our own on the handshake, not even the library's name.
  if (server) {
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.erase(beast::http::field::server); }));
  } else {
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
  }
}

// Sends what is queued and a ping at once and then every interval; when both are due the order
// is random so neither starves. Ends on a failed send or when the connection stops.
asio::awaitable<void> chat_writer_task(std::shared_ptr<Session> s) {
  std::minstd_rand coin(std::random_device{}());
  auto next_tick = Clock::now();
  while (!s->stopping) {
    const auto seen = s->queue->signal().epoch();
    const bool tick_due = Clock::now() >= next_tick;
    std::optional<std::string> text;
    if (!tick_due || (coin() & 1) == 0) text = s->queue->try_pop();
    if (!text && !tick_due) {
      co_await s->queue->signal().wait(seen, next_tick - Clock::now());
      continue;
    }
    s->writing_since = Clock::now();
    beast::error_code ec;
    if (text) {
      s->ws.text(true);
      auto [wec, n] = co_await s->ws.async_write(asio::buffer(*text), kTuple);
      ec = wec;
    } else {
      next_tick += s->timings.ping_interval;
      auto [pec] = co_await s->ws.async_ping({}, kTuple);
      ec = pec;
    }
    s->writing_since.reset();
    if (ec) break;
  }
  s->queue->close_reader();
}

// Ends the connection when nothing has come in for the read deadline, or a send has hung as long.
asio::awaitable<void> chat_watchdog(std::shared_ptr<Session> s) {
  while (!s->stopping) {
    auto due = s->last_heard + s->timings.read_deadline;
    if (s->writing_since) due = std::min(due, *s->writing_since + s->timings.read_deadline);
    if (Clock::now() >= due) {
      s->close_socket();
      co_return;
    }
    s->watch.expires_at(due);
    (void)co_await s->watch.async_wait(kTuple);
  }
}

// Ends the connection once it leads nowhere, rather than after a whole read deadline: this
// device no longer has the address it speaks from (a new lease), or its peer is known at
// another address and no longer at the connection's (the peer moved). A peer that was not
// known at all when it began is left to the deadline.
asio::awaitable<void> chat_address_watch(std::shared_ptr<AppCore> core, std::shared_ptr<Session> s, ChatLink link) {
  beast::error_code ec;
  const auto local = beast::get_lowest_layer(s->ws).socket().local_endpoint(ec);
  if (ec) co_return;
  const bool peer_known = known_at(*core, link.peer_id, link.ip);
  asio::steady_timer timer(s->ws.get_executor());
  while (!s->stopping) {
    timer.expires_after(s->timings.address_check);
    (void)co_await timer.async_wait(kTuple);
    if (s->stopping) co_return;
    const bool moved = peer_known && get_peer(*core, link.peer_id) && !known_at(*core, link.peer_id, link.ip);
    if (moved || !is_own_address(local.address())) {
      s->close_socket();
      co_return;
    }
  }
}

// The open connection: registered, its writer and watchdog running, read until it ends.
asio::awaitable<void> run_session(std::shared_ptr<AppCore> core, std::shared_ptr<Session> s, ChatLink link,
                                  std::function<void()> on_open) {
  register_chat_peer(link.peer_id, s->queue);
  on_open();
  auto executor = s->ws.get_executor();
  s->last_heard = Clock::now();
  // Control frames count as life as much as messages do.
  Session* raw = s.get();
  s->ws.control_callback([raw](websocket::frame_type, beast::string_view) { raw->last_heard = Clock::now(); });
  spawn_on(executor, chat_writer_task(s));
  spawn_on(executor, chat_watchdog(s));
  spawn_on(executor, chat_address_watch(core, s, link));

  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await s->ws.async_read(buffer, kTuple);
    if (ec) break;
    s->last_heard = Clock::now();
    if (!s->ws.got_text()) continue;
    handle_chat_frame(*core, beast::buffers_to_string(buffer.data()), link);
    s->last_heard = Clock::now();  // the wait starts after the handler, however long it took
  }

  s->stopping = true;
  s->ws.control_callback();
  s->queue->close_reader();
  s->queue->signal().notify_all();
  s->watch.cancel();
  unregister_chat_peer(link.peer_id, s->queue);
  s->close_socket();
}

// `conn` keeps the connection's place among the server's connections until the task ends.
asio::awaitable<void> serve_chat_connection(std::shared_ptr<AppCore> core, UpgradedConnection conn,
                                            std::string peer_id, std::shared_ptr<ChatRegistry::AddressTicket> ticket) {
  const ChatTimings timings = chat_registry().timings();
  auto s = std::make_shared<Session>(WsStream(std::move(conn.stream), FrameMeter::Start::AtFrame), timings);
  settle_options(s->ws, timings, true);
  auto [ec] = co_await s->ws.async_accept(conn.request, kTuple);
  if (ec) co_return;  // the upgrade did not complete: nothing was registered or logged

  ChatLink link{peer_id, conn.remote.to_string(), conn.remote.ip_text()};
  auto log = [&](std::string_view action, std::string summary) {
    auto entry = new_log_entry("WSS", "IN", action);
    entry.fromEndpoint = link.endpoint;
    entry.summary = std::move(summary);
    push_protocol_log(*core, std::move(entry));
  };
  co_await run_session(core, s, link, [&] { log("WS_CONNECT", peer_id + " 已接入聊天信道"); });
  ticket.reset();
  log("WS_CLOSE", peer_id + " 已断开聊天信道");
}

// One member of an application/x-www-form-urlencoded query, decoded; every occurrence.
std::vector<std::string> query_values(std::string_view query, std::string_view key) {
  auto decode = [](std::string_view raw) {
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '+') {
        out += ' ';
      } else if (raw[i] == '%' && i + 2 < raw.size() &&
                 std::isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
        out += static_cast<char>(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += raw[i];
      }
    }
    return out;
  };
  std::vector<std::string> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    if (decode(pair.substr(0, eq)) != key) continue;
    out.push_back(eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1)));
  }
  return out;
}

bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    auto item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (beast::iequals(item, token)) return true;
  }
  return false;
}

// Why the request is no WebSocket opening handshake, or none.
std::optional<ServerResponse> handshake_refusal(const ServerRequest& request) {
  if (request.method != "GET") return ServerResponse::plain(405, "Request method must be `GET`");
  auto connection = request.header("connection");
  if (!connection || !has_token(*connection, "upgrade")) {
    return ServerResponse::plain(400, "Connection header did not include 'upgrade'");
  }
  auto upgrade = request.header("upgrade");
  if (!upgrade || !beast::iequals(*upgrade, "websocket")) {
    return ServerResponse::plain(400, "`Upgrade` header did not include 'websocket'");
  }
  auto version = request.header("sec-websocket-version");
  if (!version || *version != "13") return ServerResponse::plain(400, "`Sec-WebSocket-Version` header did not include '13'");
  auto key = request.header("sec-websocket-key");
  if (!key || key->empty()) return ServerResponse::plain(400, "`Sec-WebSocket-Key` header missing");
  if (request.upgrade == nullptr || request.upgrade->http_version() != 11) {
    return ServerResponse::plain(426, "WebSocket request couldn't be upgraded since no upgrade state was present");
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<ServerResponse> chat_ws_handler(std::shared_ptr<AppCore> core, ServerRequest& request) {
  auto ids = query_values(request.query, "deviceId");
  if (ids.size() > 1) co_return ServerResponse::plain(400, "Failed to deserialize query string: duplicate field `deviceId`");
  if (auto refusal = handshake_refusal(request)) co_return std::move(*refusal);
  // A listed device speaks only from its own address: nobody else may take its messages. A
  // paired one only from where this device knows it, so also not before it is heard of.
  if (!ids.empty() && !ids.front().empty()) {
    const std::string ip = request.remote.ip_text();
    const std::string& id = ids.front();
    bool elsewhere = get_peer(*core, id) ? !known_at(*core, id, ip) : get_trusted_device(core->db, id).has_value();
    // A paired device not known here yet (a restart, a new address) is asked back first.
    if (elsewhere && get_trusted_device(core->db, id)) elsewhere = !co_await confirm_paired_request(core, id, ip, std::nullopt);
    if (elsewhere) co_return api_error(403, std::string(kChatAddressText));
  }
  auto ticket = chat_registry().admit(request.remote.ip_text());
  if (!ticket) co_return ServerResponse::plain(429, "Too many chat connections from this address");

  const std::string device_id = ids.empty() ? std::string() : ids.front();
  std::string peer_id = device_id.empty() ? "anon-" + request.remote.to_string() : device_id;
  auto held = std::make_shared<ChatRegistry::AddressTicket>(std::move(*ticket));
  request.upgrade->take([core, peer_id, held](UpgradedConnection conn) {
    auto executor = conn.stream.get_executor();
    spawn_on(executor, serve_chat_connection(core, std::move(conn), peer_id, held));
  });
  co_return ServerResponse::taken();
}

namespace {

asio::awaitable<Result<void>> dial_session(std::shared_ptr<AppCore> core, DeviceInfo peer) {
  const ChatTimings timings = chat_registry().timings();
  auto executor = co_await asio::this_coro::executor;
  beast::error_code ec;
  auto address = asio::ip::make_address_v4(peer.ip, ec);
  if (ec) co_return fail("invalid IPv4 address syntax");
  beast::tcp_stream tcp(executor);
  tcp.expires_after(timings.connect_timeout);
  auto [cec] = co_await tcp.async_connect(tcp::endpoint(address, peer.port), kTuple);
  if (cec) co_return fail(cec.message());
  tcp.expires_never();
  tcp.socket().set_option(tcp::no_delay(true), ec);

  auto s = std::make_shared<Session>(WsStream(std::move(tcp), FrameMeter::Start::AfterHttpHead), timings);
  settle_options(s->ws, timings, false);
  const std::string host = peer.ip + ":" + std::to_string(peer.port);
  const std::string target = "/chat?deviceId=" + core->device_id;
  websocket::response_type answer;
  auto [hec] = co_await s->ws.async_handshake(answer, host, target, kTuple);
  // Told apart: the peer does not know this device at this address (yet).
  if (hec && answer.result() == beast::http::status::forbidden) co_return fail(std::string(kChatAddressText));
  if (hec) co_return fail(hec.message());

  ChatLink link{peer.id, host, peer.ip};
  co_await run_session(core, s, link, [&] {
    auto entry = new_log_entry("WSS", "OUT", "WS_CONNECT");
    entry.toEndpoint = host;
    entry.summary = "已建立到 " + peer.name + " 的聊天信道";
    push_protocol_log(*core, std::move(entry));
  });
  co_return ok();
}

}  // namespace

asio::awaitable<Result<void>> connect_chat_peer(std::shared_ptr<AppCore> core, DeviceInfo peer) {
  // The connection's reader, writer and watchdog share a strand of their own.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto session = dial_session(std::move(core), std::move(peer));
  co_return co_await asio::co_spawn(strand, std::move(session), asio::use_awaitable);
}

}  // namespace corvanta

/*
 * Outgoing HTTP/1.1 client on Beast. The builder functions fill a ClientRequest and record the
 * first problem in `failure` instead of throwing. send() takes a kept-alive stream for "host:port"
 * from the shared Pool or connects a new one, writes, reads the whole answer and hands the stream
 * back when it can carry another exchange. The Pool's idle map and address watch are guarded by
 * one mutex. Before handing out a stream, the Pool drops streams whose local address the host no
 * longer has.
 */
#include "core/net/http_client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/platform/interfaces.hpp"

namespace corvanta {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// give_back keeps at most this many idle streams per "host:port"; any further stream is destroyed
// instead of pooled.
constexpr std::size_t kMaxIdlePerPeer = 4;
// An answer body larger than 128 MiB makes the read fail with Beast's body-limit error.
constexpr std::uint64_t kMaxAnswerBody = 128ull * 1024 * 1024;
// Beast reads into the buffer's spare room, at least 512 bytes: without room a large answer
// arrives in 512-byte reads, each a resumption of its own (an 8 MiB answer: 16384 of them).
constexpr std::size_t kAnswerReadRoom = 256 * 1024;

// Only tab and printable ASCII pass, so CR or LF can never start a new header line; an empty value
// passes.
bool header_safe(std::string_view value) {
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if (!(b == '\t' || (b >= 0x20 && b <= 0x7E))) return false;
  }
  return true;
}

}  // namespace

struct HttpClient::Pool {
  std::mutex mutex;
  std::unordered_map<std::string, std::vector<std::unique_ptr<beast::tcp_stream>>> idle;  // guarded by mutex
  platform::AddressWatch addresses;  // guarded by mutex

  // Last in, first out: the most recently returned stream is reused; nullptr when the key has
  // none.
  std::unique_ptr<beast::tcp_stream> take(const std::string& key) {
    std::lock_guard lock(mutex);
    if (addresses.changed()) drop_orphans();
    auto it = idle.find(key);
    if (it == idle.end() || it->second.empty()) return nullptr;
    auto conn = std::move(it->second.back());
    it->second.pop_back();
    return conn;
  }

  // Drops connections whose local address this host no longer has: their packets leave from
  // nowhere, so a request on one would wait out its whole deadline. Under the lock.
  void drop_orphans() {
    // The host's addresses are listed once per sweep and compared as 32-bit IPv4 values.
    std::vector<std::uint32_t> own;
    for (const auto& a : platform::list_ipv4_addresses()) own.push_back(a.addr);
    for (auto& [key, list] : idle) {
      std::erase_if(list, [&](const std::unique_ptr<beast::tcp_stream>& conn) {
        beast::error_code ec;
        const auto local = conn->socket().local_endpoint(ec);
        // A socket whose local endpoint cannot be read, or is not IPv4, is dropped as well.
        return ec || !local.address().is_v4() ||
               std::find(own.begin(), own.end(), local.address().to_v4().to_uint()) == own.end();
      });
    }
  }

  // idle[key] creates an empty list for a new key; a stream over the limit is destroyed when this
  // call returns.
  void give_back(const std::string& key, std::unique_ptr<beast::tcp_stream> conn) {
    std::lock_guard lock(mutex);
    auto& list = idle[key];
    if (list.size() < kMaxIdlePerPeer) list.push_back(std::move(conn));
  }
};

// Exact comparison: callers must pass a lowercase name, as send() lowercases every received name.
// The first match wins.
std::optional<std::string_view> ClientResponse::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return std::string_view(value);
  }
  return std::nullopt;
}

HttpClient::HttpClient(HttpClientOptions options) : options_(options), pool_(std::make_unique<Pool>()) {}
HttpClient::~HttpClient() = default;

// Destroys every pooled stream under the lock; streams in use by a running send() are not
// affected.
void HttpClient::close_idle() {
  std::lock_guard lock(pool_->mutex);
  pool_->idle.clear();
}

asio::awaitable<Result<ClientResponse>> HttpClient::send(ClientRequest req) {
  // A builder failure returns before any address parsing or I/O.
  if (req.failure) co_return fail(*req.failure);
  auto executor = co_await asio::this_coro::executor;
  const std::string url = "http://" + req.host + ":" + std::to_string(req.port) + req.target;
  // Also the pool key and the Host header value.
  const std::string key = req.host + ":" + std::to_string(req.port);
  beast::error_code addr_ec;
  auto address = asio::ip::make_address_v4(req.host, addr_ec);
  if (addr_ec) co_return fail("invalid address in " + url);
  const tcp::endpoint endpoint(address, req.port);
  // Fixed once for the whole exchange, so a retry only gets the time left over from the first
  // attempt.
  const auto deadline = req.timeout ? std::optional(std::chrono::steady_clock::now() + *req.timeout) : std::nullopt;
  auto arm = [&](beast::tcp_stream& s) {
    if (deadline) s.expires_at(*deadline);
    else s.expires_never();
  };
  auto describe = [&](std::string_view what, const beast::error_code& ec) {
    // The deadline can also surface as an aborted operation when it fired between two steps.
    const bool late = deadline && std::chrono::steady_clock::now() >= *deadline;
    std::string reason = ec == beast::error::timeout || (late && ec == asio::error::operation_aborted)
                             ? std::string("operation timed out")
                             : ec.message();
    return Error(std::string(what) + " " + url + ": " + reason);
  };

  // The body is written from where it lies: `req` lives until this exchange ends.
  http::request<http::span_body<const char>> message{http::string_to_verb(req.method), req.target, 11};
  message.set(http::field::host, key);
  for (const auto& [name, value] : req.headers) message.insert(name, value);
  // body_view wins over body; span_body points at the caller's bytes instead of copying them.
  message.body() = req.body_view.value_or(std::span<const char>(req.body));
  message.keep_alive(true);
  // Sets Content-Length from the body size.
  message.prepare_payload();

  // A kept-alive connection the peer has closed fails at once, a dead one once its bytes stay
  // unacknowledged: then one fresh try.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The second attempt never draws from the pool, so a retry always runs on a new connection.
    auto conn = attempt == 0 ? pool_->take(key) : nullptr;
    const bool reused = conn != nullptr;
    if (!conn) {
      conn = std::make_unique<beast::tcp_stream>(executor);
      arm(*conn);
      if (req.connect_timeout) {
        auto connect_by = std::chrono::steady_clock::now() + *req.connect_timeout;
        // connect_timeout can only shorten the limit. With timeout 10 s and connect 3 s, the
        // connect must finish within 3 s. With connect 20 s, the 10 s deadline stays.
        if (!deadline || connect_by < *deadline) conn->expires_at(connect_by);
      }
      auto [ec] = co_await conn->async_connect(endpoint, kTuple);
      if (ec) co_return fail(describe("error connecting to", ec));
      beast::error_code ignore;
      conn->socket().set_option(tcp::no_delay(true), ignore);
      // TCP_USER_TIMEOUT takes milliseconds; a failure to set it is ignored.
      if (options_.unacknowledged_limit.count() > 0) {
        const unsigned limit = static_cast<unsigned>(options_.unacknowledged_limit.count());
        ::setsockopt(conn->socket().native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &limit, sizeof limit);
      }
    }
    // Re-armed for the write and read: a pooled stream was left with no deadline, and a new one
    // may still carry the shorter connect deadline.
    arm(*conn);
    auto [wec, wn] = co_await http::async_write(*conn, message, kTuple);
    if (wec) {
      // A timeout means the deadline is spent, so there is no retry; other errors on a reused
      // stream suggest the peer closed it while it sat idle.
      if (reused && wec != beast::error::timeout) continue;
      co_return fail(describe("error sending request to", wec));
    }
    beast::flat_buffer buffer;
    buffer.reserve(kAnswerReadRoom);
    http::response_parser<http::string_body> parser;
    parser.body_limit(kMaxAnswerBody);
    // An answer to HEAD announces a length but carries no body; skip stops the parser from waiting
    // for one.
    if (req.method == "HEAD") parser.skip(true);
    auto [rec, rn] = co_await http::async_read(*conn, buffer, parser, kTuple);
    if (rec) {
      // A retry happens only if no answer byte arrived. Once part of an answer was read, the error
      // is reported.
      if (reused && rn == 0 && rec != beast::error::timeout) continue;
      co_return fail(describe("error reading answer from", rec));
    }
    auto& res = parser.get();
    ClientResponse out;
    out.status = res.result_int();
    for (const auto& f : res) {
      std::string name(f.name_string());
      // Names are lowercased so ClientResponse::header can match them.
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out.headers.emplace_back(std::move(name), std::string(f.value()));
    }
    out.body = std::move(res.body());
    // Leftover bytes would be parsed as the start of the next answer, so only a stream with an
    // empty buffer is pooled. expires_never keeps the idle stream from timing out in the pool.
    if (res.keep_alive() && buffer.size() == 0) {
      conn->expires_never();
      pool_->give_back(key, std::move(conn));
    }
    co_return out;
  }
  co_return fail("error sending request to " + url + ": connection closed");
}

ClientRequest new_request(HttpClient&, std::string_view method, std::string_view url) {
  ClientRequest r;
  r.method = std::string(method);
  auto bad = [&] {
    r.failure = Error("builder error: invalid URL " + std::string(url));
    return r;
  };
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme)) return bad();
  std::string_view rest = url.substr(scheme.size());
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  r.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  auto colon = authority.rfind(':');
  std::string_view host = authority.substr(0, colon);
  if (colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    // At most five digits, so the value stays below 100000 and cannot overflow before the 65535
    // check.
    if (port.empty() || port.size() > 5) return bad();
    unsigned value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return bad();
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return bad();
    r.port = static_cast<std::uint16_t>(value);
  }
  beast::error_code ec;
  auto addr = asio::ip::make_address_v4(std::string(host), ec);
  // Only a dotted-quad IPv4 address parses; names and IPv6 make the builder fail.
  if (ec || host.empty()) return bad();
  r.host = addr.to_string();
  // Target bytes must be visible ASCII: a space, a control byte or a non-ASCII byte fails.
  for (char c : r.target) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) return bad();
  }
  return r;
}

ClientRequest add_version_header(ClientRequest request, std::string_view value) {
  if (request.failure) return request;
  if (!header_safe(value)) {
    request.failure = Error("builder error: invalid header value");
    return request;
  }
  request.headers.emplace_back("X-Corvanta-Version", std::string(value));
  return request;
}

namespace {

// Replaces the body. A Content-Type already present, in any letter case, is kept; otherwise
// application/json is appended.
ClientRequest set_json(ClientRequest request, std::string text) {
  if (request.failure) return request;
  request.body = std::move(text);
  bool has_type = false;
  for (const auto& [name, value] : request.headers) {
    if (beast::iequals(name, "content-type")) has_type = true;
  }
  if (!has_type) request.headers.emplace_back("Content-Type", "application/json");
  return request;
}

}  // namespace

ClientRequest with_json_body(ClientRequest request, const Json& value) { return set_json(std::move(request), dump(value)); }
ClientRequest with_json_body(ClientRequest request, const OJson& value) { return set_json(std::move(request), dump(value)); }

ClientRequest with_timeout(ClientRequest request, std::chrono::milliseconds timeout) {
  request.timeout = timeout;
  return request;
}

ClientRequest with_connect_timeout(ClientRequest request, std::chrono::milliseconds timeout) {
  request.connect_timeout = timeout;
  return request;
}

std::string status_with_reason(unsigned status) {
  // Beast gives "<unknown-status>" for a code it does not know, such as 599, and that is turned
  // into "599 <unknown status code>".
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  std::string text = std::to_string(status) + " ";
  if (reason.empty() || reason == "<unknown-status>") return text + "<unknown status code>";
  return text + std::string(reason);
}

}  // namespace corvanta

/*
 * Runs LAN discovery over UDP. One socket bound to the discovery port receives datagrams, records
 * their senders as peers and answers probes. Announce rounds instead open a socket per interface
 * and send this device's packet to that interface's broadcast address, the limited broadcast and
 * the multicast group. DiscoveryState holds a weak pointer to the shared socket plus a stealth
 * flag, and periodic rounds go out only while the config says discoverable and stealth is off.
 * start_discovery binds the socket and spawns the announce and receive loops, which keep the
 * socket alive through their shared pointers.
 */
#include "core/discovery/discovery.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/discovery/address_check.hpp"
#include "core/state/app_core.hpp"
#include "core/state/peers.hpp"
#include "core/state/protocol_log.hpp"
#include "core/state/runtime.hpp"
#include "core/state/store.hpp"
#include "core/util/ids.hpp"

namespace corvanta {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// A completion token that hands back the error code in a tuple instead of throwing, so each wait
// or send here checks its own result.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

std::string endpoint_text(const udp::endpoint& ep) {
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

class UdpSender final : public DatagramSender {
 public:
  explicit UdpSender(udp::socket socket) : socket_(std::move(socket)) {}
  asio::awaitable<bool> send_to(std::string_view bytes, udp::endpoint to) override {
    auto [ec, n] = co_await socket_.async_send_to(asio::buffer(bytes.data(), bytes.size()), to, kAwait);
    co_return !ec;
  }

 private:
  udp::socket socket_;
};

// Closes a raw descriptor unless released to an Asio socket.
struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  // Hands the descriptor over; the destructor then has nothing to close.
  int release() { return std::exchange(fd, -1); }
};

Result<void> set_int_option(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return fail(Error::from_errno(errno));
  return ok();
}

sockaddr_in v4_sockaddr(const asio::ip::address_v4& addr, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  // Port and address go into network byte order, as the socket calls expect.
  sa.sin_addr.s_addr = htonl(addr.to_uint());
  return sa;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(kAwait);
}

}  // namespace

DiscoveryState& DiscoveryState::instance() {
  static DiscoveryState state;
  return state;
}

std::shared_ptr<DiscoverySocket> DiscoveryState::socket() const {
  std::lock_guard lock(mutex_);
  return socket_.lock();
}

std::shared_ptr<DiscoverySocket> DiscoveryState::set_socket(std::shared_ptr<DiscoverySocket> socket) {
  std::lock_guard lock(mutex_);
  // The first live socket wins. While one is held, the new one is not stored and the held one is
  // returned, so a socket is replaced only after it expired or reset cleared the cell.
  auto held = socket_.lock();
  if (held) return held;
  socket_ = socket;
  return socket;
}

void DiscoveryState::reset() {
  std::lock_guard lock(mutex_);
  socket_.reset();
  // Stealth is cleared along with the cell.
  stealth_.store(false);
}

Result<std::unique_ptr<DatagramSender>> bind_interface_socket(asio::any_io_executor executor,
                                                              const asio::ip::address_v4& addr) {
  // Each interface gets its own socket bound to its address with port 0, so the system picks a
  // free port and sends leave from that address.
  FdGuard guard{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (guard.fd < 0) return fail(Error::from_errno(errno));
  if (auto r = set_int_option(guard.fd, SOL_SOCKET, SO_BROADCAST, 1); !r) return fail(r.error());
  int flags = ::fcntl(guard.fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(guard.fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(Error::from_errno(errno));
  in_addr mif{};
  mif.s_addr = htonl(addr.to_uint());
  (void)::setsockopt(guard.fd, IPPROTO_IP, IP_MULTICAST_IF, &mif, sizeof mif);  // multicast only: not fatal
  sockaddr_in sa = v4_sockaddr(addr, 0);
  if (::bind(guard.fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return fail(Error::from_errno(errno));
  boost::system::error_code ec;
  udp::socket socket(executor);
  socket.assign(udp::v4(), guard.fd, ec);
  if (ec) return fail(Error::from_code(ec));
  // Released only after assign succeeded; each earlier failure return lets the guard close the
  // descriptor.
  guard.release();
  return std::make_unique<UdpSender>(std::move(socket));
}

RoundIo system_round_io(asio::any_io_executor executor) {
  RoundIo io;
  io.interfaces = [] { return ipv4_interfaces(); };
  io.open_sender = [executor](const asio::ip::address_v4& addr) { return bind_interface_socket(executor, addr); };
  return io;
}

std::array<udp::endpoint, 3> round_targets(const Ipv4Interface& iface) {
  return {udp::endpoint(iface.broadcast, kDiscoveryPort),
          udp::endpoint(asio::ip::address_v4::broadcast(), kDiscoveryPort),
          udp::endpoint(kDiscoveryMulticastGroup, kDiscoveryPort)};
}

asio::awaitable<void> send_discovery_round(AppCore& core, bool probe, const RoundIo& io) {
  auto text = discovery_packet_json(own_discovery_packet(core, probe, false));
  if (!text) co_return;
  // An oversized packet is logged and the whole round is skipped, on every interface.
  if (text->size() > kMaxDiscoveryPacket) {
    auto entry = new_log_entry("UDP", "OUT", "ANNOUNCE");
    entry.summary = "发现报文过大 (" + std::to_string(text->size()) + " 字节)，已跳过";
    push_protocol_log(core, set_log_status(std::move(entry), "ERROR"));
    co_return;
  }

  const auto interfaces = io.interfaces();
  std::size_t attempts = 0;
  std::size_t sent = 0;
  std::vector<std::string> descriptions;
  for (const auto& iface : interfaces) {
    auto sender = io.open_sender(iface.addr);
    // An interface whose socket fails to open is skipped and left out of the descriptions. It is
    // still counted in the summary's interface total.
    if (!sender || !*sender) continue;
    for (const auto& target : round_targets(iface)) {
      ++attempts;
      if (co_await (*sender)->send_to(*text, target)) ++sent;
    }
    descriptions.push_back(iface.addr.to_string() + "→" + iface.broadcast.to_string());
  }

  const std::string action = probe ? "PROBE" : "HEARTBEAT";
  auto entry = new_log_entry("UDP", "OUT", action);
  std::string to;
  for (const auto& d : descriptions) to += (to.empty() ? "" : ", ") + d;
  entry.toEndpoint = descriptions.empty() ? "无可用网卡" : to;
  entry.summary = action + " 已通过 " + std::to_string(interfaces.size()) + " 张网卡发出 (" + std::to_string(sent) + "/" +
                  std::to_string(attempts) + " 成功, " + std::to_string(text->size()) + " 字节)";
  // A round is OK when any send went out: two usable interfaces make six attempts, and 1/6 still
  // logs OK.
  entry = set_log_status(std::move(entry), sent >= 1 ? "OK" : "ERROR");
  Json details = Json::object();
  details["interfaces"] = descriptions;
  push_protocol_log(core, set_log_details(std::move(entry), std::move(details)));
}

std::size_t expire_peers(AppCore& core, std::int64_t now) {
  auto expired = core.peers.write([&](PeerTable& table) { return expire_peer_table(table, now); });
  // The peer list is announced only when expiry removed or moved an entry.
  if (expired.removed > 0 || expired.moved) emit_peers_updated(core);
  return expired.removed;
}

bool announce_tick(AppCore& core, std::int64_t now, const DiscoveryState& state) {
  // Expiry runs every tick, even while this device is hidden, so peers that are no longer heard
  // still drop out.
  expire_peers(core, now);
  bool visible = core.config.read([](const AppConfig& c) { return c.isDiscoverable; });
  return visible && !state.stealth();
}

std::optional<ProbeReply> accept_datagram(AppCore& core, std::string_view bytes, const udp::endpoint& source) {
  auto packet = parse_discovery_packet(bytes);
  if (!packet) return std::nullopt;
  // Other versions, this device's own packets, non-IPv4 sources and addresses that is_lan_addr
  // rejects are all dropped before anything is logged or stored.
  if (packet->v != kDiscoveryPacketVersion) return std::nullopt;
  if (packet->id == core.device_id) return std::nullopt;
  if (!source.address().is_v4()) return std::nullopt;
  if (!is_lan_addr(source.address())) return std::nullopt;

  // A fingerprint that differs from the one pinned for this id refuses the packet. It is logged
  // and shown to the user, and it never reaches the peer table.
  if (auto refusal = verify_pinned_fingerprint(core.db, packet->id, packet->fp)) {
    auto entry = new_log_entry("UDP", "IN", "FINGERPRINT_MISMATCH");
    entry.fromEndpoint = endpoint_text(source);
    entry.summary = *refusal;
    push_protocol_log(core, set_log_status(std::move(entry), "ERROR"));
    emit_toast(core, {"error", *refusal});
    return std::nullopt;
  }

  const std::string ip = source.address().to_string();
  DeviceInfo device;
  device.id = packet->id;
  device.name = packet->name;
  device.type = packet->type;
  device.ip = ip;
  device.port = packet->port;
  device.publicKeyFingerprint = packet->fp;
  device.lastSeen = now_ms();
  device.isDiscoverable = packet->discoverable;
  // Never the sender's word: trust comes from the table inside upsert_peer.
  device.isPaired = device.isTrusted = device.isManual = false;

  const std::string action = packet->probe ? "PROBE_REQUEST" : packet->reply ? "PROBE_REPLY" : "HEARTBEAT";
  auto entry = new_log_entry("UDP", "IN", action);
  entry.fromEndpoint = endpoint_text(source);
  entry.toEndpoint = "0.0.0.0:" + std::to_string(kDiscoveryPort);
  entry.summary = action + " · " + packet->name + " (" + ip + ":" + std::to_string(packet->port) + ")";
  Json details = Json::object();
  details["deviceId"] = packet->id;
  details["fingerprint"] = packet->fp;
  details["discoverable"] = packet->discoverable;
  push_protocol_log(core, set_log_details(std::move(entry), std::move(details)));

  const std::string id = device.id;
  // Starting the recheck needs a shared pointer to the core, taken from weak_from_this; if the
  // core is already going away, no recheck starts.
  if (auto listed = upsert_peer(core, std::move(device))) {
    // A device heard at a new address: whether it is still at the one it is listed at, or moved.
    if (auto held = core.weak_from_this().lock()) recheck_listed_address(held, id, *listed);
  }

  // Only a probe not itself marked as a reply is answered, and only while the config says
  // discoverable. Replies are never answered, so two devices cannot bounce packets back and forth.
  if (!packet->probe || packet->reply) return std::nullopt;
  if (!core.config.read([](const AppConfig& c) { return c.isDiscoverable; })) return std::nullopt;
  auto text = discovery_packet_json(own_discovery_packet(core, false, true));
  if (!text) return std::nullopt;
  // A packet port of 0 is replaced by 1, so the reply never goes to port 0.
  const std::uint16_t port = packet->port == 0 ? 1 : packet->port;
  return ProbeReply{std::move(*text), udp::endpoint(source.address(), port)};
}

void log_probe_reply(AppCore& core, const udp::endpoint& target) {
  auto entry = new_log_entry("UDP", "OUT", "PROBE_REPLY");
  entry.toEndpoint = endpoint_text(target);
  entry.summary = "应答探测 → " + entry.toEndpoint;
  push_protocol_log(core, std::move(entry));
}

ReceivedDatagram receive_datagram(int fd, std::span<char> buffer) {
  ReceivedDatagram out;
  sockaddr_storage from{};
  iovec iov{buffer.data(), buffer.size()};
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // recvmsg is used rather than recv so that MSG_TRUNC reveals a datagram longer than the buffer.
  // Such a datagram is already consumed and is reported as Truncated instead of being parsed in
  // part.
  ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
  if (n < 0) {
    // EINTR counts as would-block, so the caller waits for readability and reads again.
    out.status = (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? ReceiveStatus::WouldBlock
                                                                             : ReceiveStatus::Error;
    return out;
  }
  if (msg.msg_flags & MSG_TRUNC) {
    out.status = ReceiveStatus::Truncated;
    return out;
  }
  out.size = static_cast<std::size_t>(n);
  // For any other address family, the source stays default-constructed.
  if (from.ss_family == AF_INET) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(&from);
    out.source = udp::endpoint(asio::ip::address_v4(ntohl(sa->sin_addr.s_addr)), ntohs(sa->sin_port));
  } else if (from.ss_family == AF_INET6) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(&from);
    asio::ip::address_v6::bytes_type b;
    std::copy(std::begin(sa->sin6_addr.s6_addr), std::end(sa->sin6_addr.s6_addr), b.begin());
    out.source = udp::endpoint(asio::ip::address_v6(b), ntohs(sa->sin6_port));
  }
  out.status = ReceiveStatus::Datagram;
  return out;
}

asio::awaitable<void> discovery_announce_task(std::shared_ptr<AppCore> core, std::shared_ptr<DiscoverySocket> socket,
                                              DiscoveryState& state, RoundIo io) {
  (void)socket;  // held so the shared socket lives as long as the loop
  // Captures io by reference; io is a parameter of this coroutine, so it lives as long as the
  // loop.
  auto own_addresses = [&io] {
    std::vector<asio::ip::address_v4> v;
    for (const auto& iface : io.interfaces()) v.push_back(iface.addr);
    return v;
  };
  auto addresses = own_addresses();
  // A first round goes out at start without the discoverable and stealth check that announce_tick
  // applies to later rounds.
  co_await send_discovery_round(*core, false, io);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto due = std::chrono::steady_clock::now();  // the first tick is immediate
  for (;;) {
    // Wakes at the due time or after kInterfacePoll, whichever is sooner, so address changes are
    // seen between announcements. E.g. with the due time 5 s away and a 1 s poll, the interfaces
    // are compared every second.
    timer.expires_at(std::min(due, std::chrono::steady_clock::now() + kInterfacePoll));
    co_await timer.async_wait(kAwait);
    // A new address of this device (a new lease, an interface come up) is announced at once,
    // so that peers do not keep sending to the old one until the next tick.
    auto now_addresses = own_addresses();
    const bool moved = now_addresses != addresses;
    addresses = std::move(now_addresses);
    if (!moved && std::chrono::steady_clock::now() < due) continue;
    // A late tick is not made up for.
    due = std::chrono::steady_clock::now() + kAnnounceInterval;
    // A change of address also resets the due time, so the next regular tick comes a full interval
    // later.
    if (announce_tick(*core, now_ms(), state)) co_await send_discovery_round(*core, false, io);
  }
}

asio::awaitable<void> discovery_receive_task(std::shared_ptr<AppCore> core, std::shared_ptr<DiscoverySocket> socket) {
  std::vector<char> buffer(kDiscoveryRecvBuffer, 0);
  for (;;) {
    // A nonblocking read comes first, with a wait for readability only when nothing is queued, so
    // a burst is drained without a wait per datagram.
    auto got = receive_datagram(socket->native_handle(), buffer);
    switch (got.status) {
      case ReceiveStatus::WouldBlock: {
        auto [ec] = co_await socket->async_wait(udp::socket::wait_read, kAwait);
        // Cancellation with the socket closed ends the loop. Any other wait error pauses for
        // kReceiveErrorPause before retrying, so a lasting error does not spin.
        if (ec == asio::error::operation_aborted && !socket->is_open()) co_return;
        if (ec) co_await sleep_for(kReceiveErrorPause);
        continue;
      }
      case ReceiveStatus::Truncated:
        continue;  // too long to be ours; no pause
      case ReceiveStatus::Error:
        // A closed socket ends the loop; other read errors pause before the next try.
        if (!socket->is_open()) co_return;
        co_await sleep_for(kReceiveErrorPause);
        continue;
      case ReceiveStatus::Datagram:
        break;
    }
    // Only the received bytes are passed, since the rest of the buffer may still hold an older
    // datagram.
    auto reply = accept_datagram(*core, std::string_view(buffer.data(), got.size), got.source);
    if (!reply) continue;
    // Logged as sent whatever the system said.
    co_await socket->async_send_to(asio::buffer(reply->text), reply->target, kAwait);
    log_probe_reply(*core, reply->target);
  }
}

VisibilityIo shared_socket_io(std::shared_ptr<DiscoverySocket> socket) {
  VisibilityIo io;
  io.interfaces = [] { return ipv4_interfaces(); };
  // The send function holds the socket's shared pointer, keeping the socket alive as long as the
  // io object.
  io.send = [socket](std::string_view bytes, udp::endpoint to) -> asio::awaitable<void> {
    co_await socket->async_send_to(asio::buffer(bytes.data(), bytes.size()), to, kAwait);
  };
  return io;
}

asio::awaitable<void> announce_visibility(std::shared_ptr<AppCore> core, bool visible, DiscoveryState& state) {
  auto socket = state.socket();
  // Named, not a temporary inside co_await (GCC 12 destroys such captures twice).
  const VisibilityIo io = socket ? shared_socket_io(socket) : VisibilityIo{};
  co_await announce_visibility(*core, visible, state, io);
}

asio::awaitable<void> announce_visibility(AppCore& core, bool visible, DiscoveryState& state, const VisibilityIo& io) {
  // The flag changes first, even with no socket held; in that case nothing is sent and nothing is
  // logged.
  state.exchange_stealth(!visible);
  if (!state.socket()) co_return;
  // No size limit here: the user asked for this one announcement.
  if (auto text = discovery_packet_json(own_discovery_packet(core, false, false))) {
    for (const auto& iface : io.interfaces()) {
      // Each interface's subnet broadcast is sent first, then one limited broadcast; the multicast
      // group is not used here.
      co_await io.send(*text, udp::endpoint(iface.broadcast, kDiscoveryPort));
    }
    co_await io.send(*text, udp::endpoint(asio::ip::address_v4::broadcast(), kDiscoveryPort));
  }
  auto entry = new_log_entry("UDP", "OUT", "VISIBILITY");
  entry.summary = visible ? "已开启局域网广播（公开）" : "已关闭局域网广播（隐身模式）";
  push_protocol_log(core, std::move(entry));
}

asio::awaitable<std::string> refresh_probe(std::shared_ptr<AppCore> core, DiscoveryState& state) {
  const RoundIo io = system_round_io(co_await asio::this_coro::executor);
  co_return co_await refresh_probe(*core, state, io, kProbeRoundGap, kProbeSettle);
}

asio::awaitable<std::string> refresh_probe(AppCore& core, const DiscoveryState& state, const RoundIo& io,
                                           std::chrono::milliseconds gap, std::chrono::milliseconds settle) {
  // Without the socket a toast is shown, but the settle wait and the peer list still follow.
  if (!state.socket()) {
    emit_toast(core, {"error", "UDP 发现服务未启动，无法主动探测"});
  } else {
    // Sends three probe rounds, gap apart. Peers answer over time, so the list is read only after
    // settle has also passed.
    for (int round = 0; round < 3; ++round) {
      if (round > 0) co_await sleep_for(gap);
      co_await send_discovery_round(core, true, io);
    }
  }
  co_await sleep_for(settle);
  co_return device_list_json(list_peers(core));
}

bool start_discovery(std::shared_ptr<AppCore> core, DiscoveryState& state, std::uint16_t port) {
  auto fail_start = [&](const Error& error) {
    auto entry = new_log_entry("UDP", "OUT", "DISCOVERY_START");
    entry.summary = "UDP " + std::to_string(port) + " 绑定失败: " + error.full();
    push_protocol_log(*core, set_log_status(std::move(entry), "ERROR"));
    emit_toast(*core, {"error", "UDP " + std::to_string(port) + " 端口绑定失败，自动发现不可用，请使用手动 IP 直连。(" +
                                    error.message() + ")"});
    return false;
  };
  auto rt = runtime_of(*core);
  // The runtime is checked before any socket is made, so this failure leaves nothing open.
  if (!rt) return fail_start(Error("没有可用的异步运行时"));

  FdGuard guard{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (guard.fd < 0) return fail_start(Error::from_errno(errno));
  // SO_BROADCAST is required because visibility announcements go to broadcast addresses through
  // this socket.
  for (int opt : {SO_REUSEADDR, SO_BROADCAST}) {
    if (auto r = set_int_option(guard.fd, SOL_SOCKET, opt, 1); !r) return fail_start(r.error());
  }
  int flags = ::fcntl(guard.fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(guard.fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail_start(Error::from_errno(errno));
  sockaddr_in sa = v4_sockaddr(asio::ip::address_v4::any(), port);
  if (::bind(guard.fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return fail_start(Error("绑定 0.0.0.0:" + std::to_string(port) + " 失败", Error::from_errno(errno)));
  }
  auto socket = std::make_shared<DiscoverySocket>(rt->executor());
  boost::system::error_code ec;
  socket->assign(udp::v4(), guard.fd, ec);
  if (ec) return fail_start(Error("转换为异步 UDP 套接字失败", Error::from_code(ec)));
  guard.release();
  // A second start keeps the first socket in the cell; its loops still run on their own.
  state.set_socket(socket);

  bool joined = false;
  // The group is joined on every interface. Only when none succeeds is the system's default
  // interface tried. A failure there is ignored, so discovery still runs on broadcast alone.
  for (const auto& iface : ipv4_interfaces()) {
    boost::system::error_code jec;
    socket->set_option(asio::ip::multicast::join_group(kDiscoveryMulticastGroup, iface.addr), jec);
    joined = joined || !jec;
  }
  if (!joined) {
    boost::system::error_code jec;
    socket->set_option(asio::ip::multicast::join_group(kDiscoveryMulticastGroup), jec);
  }

  // The announce loop gets per-interface senders and the receive loop uses the shared socket. Both
  // hold shared pointers to the core and the socket.
  spawn_on_runtime(*core, discovery_announce_task(core, socket, state, system_round_io(rt->executor())));
  spawn_on_runtime(*core, discovery_receive_task(core, socket));

  auto entry = new_log_entry("UDP", "OUT", "DISCOVERY_START");
  entry.toEndpoint = "0.0.0.0:" + std::to_string(port);
  entry.summary = "UDP 发现服务已启动，监听 " + std::to_string(port);
  push_protocol_log(*core, std::move(entry));
  return true;
}

}  // namespace corvanta

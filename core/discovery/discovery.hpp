#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/discovery/datagram.hpp"
#include "core/state/peers.hpp"
#include "core/net/net_utils.hpp"
#include "core/util/error.hpp"

namespace corvanta {

struct AppCore;

inline constexpr std::chrono::seconds kAnnounceInterval{5};
// How often the announce loop looks whether this device's own addresses changed.
inline constexpr std::chrono::seconds kInterfacePoll{1};
inline constexpr std::int64_t kPeerExpiryMs = kAddressLifetimeMs;
// Bounds what strangers on the network can make this device hold (kept by upsert_peer).
inline constexpr std::size_t kMaxNetworkPeers = kMaxLearntPeers;
inline constexpr std::chrono::milliseconds kReceiveErrorPause{200};

using DiscoverySocket = boost::asio::ip::udp::socket;

// Process-wide discovery state: the shared socket and the stealth flag. One default
// instance for the program; tests make their own or reset it.
class DiscoveryState {
 public:
  static DiscoveryState& instance();

  // Empty while discovery is not running.
  std::shared_ptr<DiscoverySocket> socket() const;
  // The first socket stays while it lives; returns the one held.
  std::shared_ptr<DiscoverySocket> set_socket(std::shared_ptr<DiscoverySocket> socket);
  bool stealth() const { return stealth_.load(); }
  bool exchange_stealth(bool value) { return stealth_.exchange(value); }
  void reset();

 private:
  mutable std::mutex mutex_;
  // The loops own the socket; the cell only observes it, so it never outlives its run time.
  std::weak_ptr<DiscoverySocket> socket_;  // guarded by mutex_
  std::atomic<bool> stealth_{false};
};

// One short-lived sending socket of a round.
class DatagramSender {
 public:
  virtual ~DatagramSender() = default;
  // True when the system accepted the datagram.
  virtual boost::asio::awaitable<bool> send_to(std::string_view bytes, boost::asio::ip::udp::endpoint to) = 0;
};

// Where a round gets its interfaces and sending sockets (tests inject both).
struct RoundIo {
  std::function<std::vector<Ipv4Interface>()> interfaces;
  std::function<Result<std::unique_ptr<DatagramSender>>(const boost::asio::ip::address_v4&)> open_sender;
};
RoundIo system_round_io(boost::asio::any_io_executor executor);

// A sending socket bound to `addr` with a port the system picks, broadcast on.
Result<std::unique_ptr<DatagramSender>> bind_interface_socket(boost::asio::any_io_executor executor,
                                                              const boost::asio::ip::address_v4& addr);

// Directed broadcast, limited broadcast, multicast group; all on the discovery port.
std::array<boost::asio::ip::udp::endpoint, 3> round_targets(const Ipv4Interface& iface);

// One announcement (or probe) round through every interface, and its log entry.
boost::asio::awaitable<void> send_discovery_round(AppCore& core, bool probe, const RoundIo& io);

// Removes non-manual peers silent for at least kPeerExpiryMs; one "peers-updated" when any
// went. Returns how many.
std::size_t expire_peers(AppCore& core, std::int64_t now);
// The loop's tick without the round: expiry, then whether a periodic round is due.
bool announce_tick(AppCore& core, std::int64_t now, const DiscoveryState& state);

struct ProbeReply {
  std::string text;
  boost::asio::ip::udp::endpoint target;
};
// Filters, logs and records one received datagram. Returns the reply to send when it is a
// probe this device answers.
std::optional<ProbeReply> accept_datagram(AppCore& core, std::string_view bytes,
                                          const boost::asio::ip::udp::endpoint& source);
void log_probe_reply(AppCore& core, const boost::asio::ip::udp::endpoint& target);

enum class ReceiveStatus { Datagram, Truncated, WouldBlock, Error };
struct ReceivedDatagram {
  ReceiveStatus status = ReceiveStatus::Error;
  std::size_t size = 0;
  boost::asio::ip::udp::endpoint source;
};
// One non-blocking recvmsg; Linux truncates silently, so MSG_TRUNC marks an oversize datagram.
ReceivedDatagram receive_datagram(int fd, std::span<char> buffer);

boost::asio::awaitable<void> discovery_announce_task(std::shared_ptr<AppCore> core,
                                                     std::shared_ptr<DiscoverySocket> socket,
                                                     DiscoveryState& state, RoundIo io);
boost::asio::awaitable<void> discovery_receive_task(std::shared_ptr<AppCore> core,
                                                    std::shared_ptr<DiscoverySocket> socket);

inline constexpr std::chrono::milliseconds kProbeRoundGap{300};
inline constexpr std::chrono::milliseconds kProbeSettle{1200};

// How a visibility announcement leaves: interfaces and a send through the shared socket
// (tests inject both).
struct VisibilityIo {
  std::function<std::vector<Ipv4Interface>()> interfaces;
  std::function<boost::asio::awaitable<void>(std::string_view, boost::asio::ip::udp::endpoint)> send;
};
VisibilityIo shared_socket_io(std::shared_ptr<DiscoverySocket> socket);

// Sets the stealth flag, then (with discovery running) sends one announcement to every
// directed broadcast and to 255.255.255.255 from the shared socket, and logs it.
boost::asio::awaitable<void> announce_visibility(std::shared_ptr<AppCore> core, bool visible,
                                                 DiscoveryState& state = DiscoveryState::instance());
boost::asio::awaitable<void> announce_visibility(AppCore& core, bool visible, DiscoveryState& state,
                                                 const VisibilityIo& io);

// Three probe rounds, then the peer list (JSON array text) once replies had time to arrive.
boost::asio::awaitable<std::string> refresh_probe(std::shared_ptr<AppCore> core,
                                                  DiscoveryState& state = DiscoveryState::instance());
boost::asio::awaitable<std::string> refresh_probe(AppCore& core, const DiscoveryState& state, const RoundIo& io,
                                                  std::chrono::milliseconds gap, std::chrono::milliseconds settle);

// Makes the shared socket on `port`, joins the multicast group, starts both loops and logs.
// Reports its own failure (log entry and toast); returns whether discovery runs.
bool start_discovery(std::shared_ptr<AppCore> core, DiscoveryState& state = DiscoveryState::instance(),
                     std::uint16_t port = kDiscoveryPort);

}  // namespace corvanta

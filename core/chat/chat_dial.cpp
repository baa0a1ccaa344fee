#include <array>

#include "core/chat/chat_channel.hpp"
#include "core/chat/chat_registry.hpp"
#include "core/discovery/probe_client.hpp"
#include "core/state/app_core.hpp"
#include "core/state/peers.hpp"
#include "core/state/protocol_log.hpp"
#include "core/state/runtime.hpp"

namespace corvanta {
namespace {

// How often a dial task's wait looks whether the peer showed itself again.
constexpr std::chrono::milliseconds kDialLookAgain{250};

}  // namespace

bool dials_peer(std::string_view own_id, std::string_view peer_id) {
  // char_traits<char> compares as unsigned bytes; a prefix is the smaller.
  return own_id < peer_id;
}

std::chrono::milliseconds chat_backoff(std::uint64_t attempt) {
  static constexpr std::array<std::chrono::milliseconds, 6> kWaits = {
      std::chrono::milliseconds(1000), std::chrono::milliseconds(2000),  std::chrono::milliseconds(4000),
      std::chrono::milliseconds(8000), std::chrono::milliseconds(16000), std::chrono::milliseconds(30000)};
  return kWaits[std::min<std::uint64_t>(attempt, kWaits.size() - 1)];
}

void ensure_chat_channel(const std::shared_ptr<AppCore>& core, const DeviceInfo& peer) {
  if (!dials_peer(core->device_id, peer.id)) return;
  if (is_chat_connected(peer.id)) return;
  if (!begin_chat_dial(peer.id)) return;
  spawn_on_runtime(*core, chat_dial_task(core, peer));
}

boost::asio::awaitable<void> chat_dial_task(std::shared_ptr<AppCore> core, DeviceInfo given) {
  // The peer leaves the dialling set however the task ends, also when the run time drops it.
  struct DialSlot {
    std::string id;
    ~DialSlot() { end_chat_dial(id); }
  } slot{given.id};
  std::uint64_t attempt = 0;
  for (;;) {
    auto peer = get_peer(*core, given.id);
    if (!peer) co_return;
    auto result = co_await connect_chat_peer(core, *peer);
    if (result) {
      attempt = 0;
    } else {
      auto entry = new_log_entry("WSS", "OUT", "WS_RECONNECT");
      entry.toEndpoint = peer->ip + ":" + std::to_string(peer->port);
      entry.summary = "聊天信道连接失败(" + std::to_string(attempt + 1) + "): " + result.error().message();
      entry.status = "ERROR";
      push_protocol_log(*core, std::move(entry));
      if (result.error().message() == kChatAddressText) {
        // The peer does not know this device where it dials from (the peer restarted, or this
        // device moved): a probe tells it, and the next try comes soon instead of backing off.
        (void)co_await probe_manual_peer(*core, peer->ip, peer->port, kReprobeTimeout);
        attempt = 0;
      }
    }
    const auto wait = chat_backoff(attempt);
    ++attempt;
    // The wait starts over as soon as the peer shows itself again (it came back, or moved).
    const std::int64_t heard = get_peer(*core, given.id).value_or(*peer).lastSeen;
    auto clock = chat_registry().clock();
    // In pieces that add up to the wait (a test clock that returns at once still sees it all).
    for (auto left = std::chrono::duration_cast<SendClock::duration>(wait); left.count() > 0;) {
      auto now = get_peer(*core, given.id);
      if (now && now->lastSeen > heard) {
        attempt = 0;
        break;
      }
      const auto piece = std::min<SendClock::duration>(left, kDialLookAgain);
      co_await clock->sleep(piece);
      left -= piece;
    }
  }
}

boost::asio::awaitable<bool> send_chat_frame(std::shared_ptr<AppCore> core, DeviceInfo peer, ChatMessage message) {
  const std::string text = chat_frame_text(message);
  if (send_to_peer(peer.id, text)) co_return true;
  ensure_chat_channel(core, peer);
  const ChatTimings timings = chat_registry().timings();
  auto clock = chat_registry().clock();
  for (int i = 0; i < timings.send_retries; ++i) {
    co_await clock->sleep(timings.send_retry_wait);
    if (send_to_peer(peer.id, text)) co_return true;
  }
  co_return false;
}

}  // namespace corvanta

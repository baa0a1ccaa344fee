#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/chat/chat_message.hpp"
#include "core/http/http_types.hpp"
#include "core/state/device_info.hpp"
#include "core/util/error.hpp"

namespace corvanta {

struct AppCore;

// The largest chat message and the largest frame of one that we read, each on its own.
inline constexpr std::size_t kChatMessageLimit = 64ull * 1024 * 1024;
inline constexpr std::size_t kChatFrameLimit = 16ull * 1024 * 1024;

// Of two peers the one whose id is byte-wise smaller dials; between equal ids nobody does.
bool dials_peer(std::string_view own_id, std::string_view peer_id);

// The wait after a dialling pass: 1, 2, 4, 8, 16, then 30 seconds.
std::chrono::milliseconds chat_backoff(std::uint64_t attempt);

// GET /chat's 403 when the deviceId is a listed peer at another address than the caller's.
inline constexpr std::string_view kChatAddressText = "deviceId 与连接地址不符";

// GET /chat: names the caller and hands the connection to the chat once it is a WebSocket.
boost::asio::awaitable<ServerResponse> chat_ws_handler(std::shared_ptr<AppCore> core, ServerRequest& request);

// One dialled connection, from its handshake until it ends. An error when none came up, with
// the WebSocket client's description.
boost::asio::awaitable<Result<void>> connect_chat_peer(std::shared_ptr<AppCore> core, DeviceInfo peer);

// Starts a dial task for `peer` when this device is the one to dial and neither a live
// connection nor a dial task exists. Never waits.
void ensure_chat_channel(const std::shared_ptr<AppCore>& core, const DeviceInfo& peer);

// Keeps the channel to the peer up while the peer is in the peer map, backing off between passes.
boost::asio::awaitable<void> chat_dial_task(std::shared_ptr<AppCore> core, DeviceInfo peer);

// Queues the frame on the peer's channel; without one asks for it and retries for a while.
// True when queued.
boost::asio::awaitable<bool> send_chat_frame(std::shared_ptr<AppCore> core, DeviceInfo peer, ChatMessage message);

}  // namespace corvanta

#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/http/http_types.hpp"
#include "core/state/device_info.hpp"
#include "core/state/transfers.hpp"
#include "core/util/json.hpp"

namespace corvanta {

struct AppCore;

inline constexpr std::uint64_t kMaxChunkSize = 8ull * 1024 * 1024;
// Room kept free beyond the bytes still to come.
inline constexpr std::uint64_t kFreeSpaceMargin = 64ull * 1024 * 1024;

// The body of POST /api/send-request, in declared order.
struct SendRequestPayload {
  std::string fileId;
  std::string fileName;
  std::uint64_t fileSize = 0;
  std::string fileType;
  std::string sha256;
  std::uint64_t chunkSize = 0;
  DeviceInfo fromDevice;
  std::string toDeviceId;
};

// An object with the eight keys (fileType optional) or an array of the eight values.
Result<SendRequestPayload> read_send_request(const Json& value);
OJson send_request_json(const SendRequestPayload& payload);

// The announced name reduced to one safe file name of 1..255 bytes, or the refusal text.
Result<std::string> sanitize_file_name(std::string_view announced);

// Creates the file (emptied first when starting over) and sets its length to at least `size`
// without taking blocks: nothing is held open or reserved before the user accepts.
Result<void> prepare_temp_file(const std::filesystem::path& path, std::uint64_t size, bool start_over);

// Incoming requests waiting for the user's decision, from one address and in all; the next
// new one is answered 429 with kPendingBusyText.
inline constexpr std::size_t kMaxPendingPerAddress = 256;
inline constexpr std::size_t kMaxPendingIncoming = 1024;
inline constexpr std::string_view kPendingBusyText = "待确认的接收请求过多，请稍后再试";

// A request that would need a descriptor when none is left is refused with 503 and this
// text before it changes anything, so that it can simply be sent again.
inline constexpr std::string_view kNoDescriptorText = "打开的文件过多，请稍后再试";

boost::asio::awaitable<ServerResponse> send_request_handler(std::shared_ptr<AppCore> core, ServerRequest& request);
boost::asio::awaitable<ServerResponse> status_handler(std::shared_ptr<AppCore> core, ServerRequest& request);
boost::asio::awaitable<ServerResponse> cancel_handler(std::shared_ptr<AppCore> core, ServerRequest& request);
boost::asio::awaitable<ServerResponse> upload_chunk_handler(std::shared_ptr<AppCore> core, ServerRequest& request);

// Ends an incoming transfer on this side: session dropped, temporary file deleted, and the
// ending remembered so the sender learns of it.
void cancel_incoming(AppCore& core, std::string_view file_id);
// Marks an incoming transfer failed; its session and temporary file stay for a resume.
void fail_incoming(AppCore& core, std::string_view file_id, std::string message);

// Ends, as a cancel does, every offer still waiting for the user that its sender has not
// asked about for the offer timeout, as of `now`.
void expire_unasked_offers(AppCore& core, std::chrono::steady_clock::time_point now);
// Every second or so (the timeouts' sweep_every): unasked offers expire and temporary files
// that no chunk has used for a while are closed. Runs on core's run time while core lives.
void start_incoming_sweep(const std::shared_ptr<AppCore>& core);

// Removes temporary files left by an earlier run (no session can own them).
void remove_stale_temp_files(const AppCore& core);

}  // namespace corvanta

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/state/device_info.hpp"
#include "core/state/transfer_task.hpp"
#include "core/util/error.hpp"
#include "core/util/json.hpp"

namespace corvanta {

struct AppCore;

// How a send ended when it did not fail. Superseded: a resume gave the record to a newer send,
// so this one ends without touching it.
enum class SendOutcome { Completed, Paused, Cancelled, Superseded };

inline constexpr std::uint64_t MAX_CHUNK_RETRIES = 20;

// One outgoing record per readable file (in path order), each with fresh controls and its own
// send task. Never waits for the network.
std::vector<TransferTask> send_files_core(std::shared_ptr<AppCore> core, std::vector<std::string> paths,
                                          DeviceInfo target, std::uint64_t chunk_size);

// Waits for a place at the send gate, runs send_one_file and writes the record's final state.
boost::asio::awaitable<void> run_send_task(std::shared_ptr<AppCore> core, TransferTask task, DeviceInfo target);

// Source check, digest, send request, acceptance, then the chunk loop to the receiver's verdict.
boost::asio::awaitable<Result<SendOutcome>> send_one_file(AppCore& core, TransferTask task, const DeviceInfo& peer);

// Starts a new send for the record (fresh controls, new generation). Errors: "任务不存在",
// "任务已完成", "对端已离线，无法续传".
Result<void> resume_transfer_core(const std::shared_ptr<AppCore>& core, std::string_view file_id);

// The end of a simulated disconnect: 2.5 s later, resumes each transfer in order.
boost::asio::awaitable<void> auto_resume_task(std::vector<std::string> file_ids, std::shared_ptr<AppCore> core);

// The body of the command cancel_transfer: an incoming id is cancelled here; an unfinished
// outgoing send is stopped, its peer told, and its record cancelled. Finished records stay.
boost::asio::awaitable<void> cancel_transfer(std::shared_ptr<AppCore> core, std::string file_id);

// The receiver's answer to POST /api/send-request (an object, or an array of the seven values).
struct SendRequestResponse {
  bool success = false;
  std::string fileId;
  bool accepted = false;
  std::uint64_t offset = 0;
  std::uint64_t chunkSize = 0;
  std::uint64_t totalChunks = 0;
  TransferStatus status = TransferStatus::Pending;
};
Result<SendRequestResponse> read_send_request_response(const Json& value);

// The receiver's answer to an accepted chunk; the last three may be missing or null.
struct UploadChunkResponse {
  bool success = false;
  std::string fileId;
  std::uint64_t offset = 0;
  bool isCompleted = false;
  std::optional<bool> hashVerified;
  std::optional<std::string> calculatedHash;
  std::optional<std::string> savedPath;
};
Result<UploadChunkResponse> read_upload_chunk_response(const Json& value);

}  // namespace corvanta

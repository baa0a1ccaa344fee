#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/json.hpp"

namespace corvanta {

enum class TransferStatus { Pending, Negotiating, Transferring, Paused, Completed, Cancelled, Failed };
enum class TransferDirection { Upload, Download };

std::string_view transfer_status_name(TransferStatus s);
std::string_view transfer_direction_name(TransferDirection d);
// Exact, case-sensitive names from a peer's answer.
Result<TransferStatus> read_transfer_status(const Json& value);
// Completed, cancelled or failed.
bool is_finished(TransferStatus s);

// One transfer in either direction as the user sees it.
struct TransferTask {
  std::string fileId;
  std::string fileName;
  std::uint64_t fileSize = 0;
  std::string fileType;
  std::string sha256;
  std::optional<std::string> calculatedSha256;
  std::optional<bool> hashVerified;
  std::uint64_t chunkSize = 0;
  std::uint64_t totalChunks = 0;
  std::uint64_t completedChunks = 0;
  std::uint64_t receivedBytes = 0;
  std::string fromDeviceId;
  std::string fromDeviceName;
  std::string toDeviceId;
  std::string toDeviceName;
  TransferDirection direction = TransferDirection::Upload;
  TransferStatus status = TransferStatus::Pending;
  double speedBps = 0;
  double etaSeconds = 0;
  std::int64_t createdAt = 0;
  std::optional<std::string> error;
  std::optional<std::string> localPath;
  // Which send owns an outgoing record (never shown or sent): a resume gives the record a new
  // value, so the send it replaced finds itself stale and writes nothing more.
  std::uint64_t send_generation = 0;
};

// A new transfer's createdAt: the time now, but later than every stamp this process gave
// before, so that newest first is the order of creation even within one millisecond.
std::int64_t next_created_at();

// Declared key order (command answers); absent optionals left out, non-finite numbers null.
OJson transfer_task_json(const TransferTask& t);
// Generic value, keys in byte-wise order (event payloads, the status answer's "session").
Json transfer_task_value(const TransferTask& t);

}  // namespace corvanta

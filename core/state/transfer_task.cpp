/*
 * Turns TransferTask records into JSON through one template used for both JSON types, maps the
 * status and direction enums to and from their wire names, and stamps creation times that strictly
 * increase across the process. The status names sit in one table indexed by the enum's value, so
 * transfer_status_name and read_transfer_status agree only while the table keeps the enum's
 * declared order.
 */
#include "core/state/transfer_task.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>

#include "core/util/ids.hpp"

namespace corvanta {
namespace {

// Indexed by the enum's underlying value, from Pending at 0 to Failed at 6, so the entries must
// keep TransferStatus's declared order.
constexpr std::array<std::string_view, 7> kStatusNames = {"pending",   "negotiating", "transferring", "paused",
                                                          "completed", "cancelled",   "failed"};

// A NaN or infinite speed or ETA is written as JSON null instead of a number; for example, an
// infinite etaSeconds becomes null.
template <class J>
J finite_or_null(double v) {
  return std::isfinite(v) ? J(v) : J(nullptr);
}

// One field list serves both JSON types. Absent optionals (calculatedSha256, hashVerified, error,
// localPath) add no key at all rather than a null value.
template <class J>
J task_to(const TransferTask& t) {
  J o = J::object();
  o["fileId"] = t.fileId;
  o["fileName"] = t.fileName;
  o["fileSize"] = t.fileSize;
  o["fileType"] = t.fileType;
  o["sha256"] = t.sha256;
  if (t.calculatedSha256) o["calculatedSha256"] = *t.calculatedSha256;
  if (t.hashVerified) o["hashVerified"] = *t.hashVerified;
  o["chunkSize"] = t.chunkSize;
  o["totalChunks"] = t.totalChunks;
  o["completedChunks"] = t.completedChunks;
  o["receivedBytes"] = t.receivedBytes;
  o["fromDeviceId"] = t.fromDeviceId;
  o["fromDeviceName"] = t.fromDeviceName;
  o["toDeviceId"] = t.toDeviceId;
  o["toDeviceName"] = t.toDeviceName;
  o["direction"] = std::string(transfer_direction_name(t.direction));
  o["status"] = std::string(transfer_status_name(t.status));
  o["speedBps"] = finite_or_null<J>(t.speedBps);
  o["etaSeconds"] = finite_or_null<J>(t.etaSeconds);
  o["createdAt"] = t.createdAt;
  if (t.error) o["error"] = *t.error;
  if (t.localPath) o["localPath"] = *t.localPath;
  return o;
}

}  // namespace

std::string_view transfer_status_name(TransferStatus s) { return kStatusNames[static_cast<std::size_t>(s)]; }

std::string_view transfer_direction_name(TransferDirection d) {
  return d == TransferDirection::Upload ? "upload" : "download";
}

// Compares the string against each table entry exactly. A non-string value and an unknown name
// each fail with a message naming what was found.
Result<TransferStatus> read_transfer_status(const Json& value) {
  if (!value.is_string()) return fail("invalid type: " + json_kind(value) + ", expected a transfer status");
  const auto& name = value.get_ref<const std::string&>();
  for (std::size_t i = 0; i < kStatusNames.size(); ++i) {
    if (kStatusNames[i] == name) return static_cast<TransferStatus>(i);
  }
  return fail("unknown variant `" + name + "`, expected one of `pending`, `negotiating`, `transferring`, `paused`, "
              "`completed`, `cancelled`, `failed`");
}

bool is_finished(TransferStatus s) {
  return s == TransferStatus::Completed || s == TransferStatus::Cancelled || s == TransferStatus::Failed;
}

OJson transfer_task_json(const TransferTask& t) { return task_to<OJson>(t); }
Json transfer_task_value(const TransferTask& t) { return task_to<Json>(t); }

// Lock-free: each caller proposes max(now, last + 1) and retries if another thread moved last in
// the meantime. A failed compare_exchange_weak reloads previous, so the retry builds on the newer
// stamp. For example, two calls within millisecond 1000 get 1000 and 1001.
std::int64_t next_created_at() {
  static std::atomic<std::int64_t> last{0};
  std::int64_t previous = last.load();
  std::int64_t stamp = 0;
  do {
    stamp = std::max(now_ms(), previous + 1);
  } while (!last.compare_exchange_weak(previous, stamp));
  return stamp;
}

}  // namespace corvanta

#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <limits>

#include "core/discovery/address_check.hpp"
#include "core/files/file_utils.hpp"
#include "core/http/peer_api.hpp"
#include "core/server/receive.hpp"
#include "core/state/app_core.hpp"
#include "core/state/peers.hpp"
#include "core/state/runtime.hpp"
#include "core/state/store.hpp"
#include "core/util/encoding.hpp"
#include "core/util/ids.hpp"

namespace corvanta {
namespace {

constexpr std::array<std::string_view, 8> kKeys = {"fileId", "fileName", "fileSize",   "fileType",
                                                   "sha256", "chunkSize", "fromDevice", "toDeviceId"};

Result<void> read_payload_field(SendRequestPayload& p, std::size_t i, const Json& v) {
  const std::string_view key = kKeys[i];
  auto text = [&](std::string& dst) -> Result<void> {
    auto r = read_string(v, key);
    if (!r) return fail(r.error());
    dst = std::move(*r);
    return ok();
  };
  auto number = [&](std::uint64_t& dst) -> Result<void> {
    auto r = read_unsigned(v, key, std::numeric_limits<std::uint64_t>::max());
    if (!r) return fail(r.error());
    dst = *r;
    return ok();
  };
  switch (i) {
    case 0: return text(p.fileId);
    case 1: return text(p.fileName);
    case 2: return number(p.fileSize);
    case 3: return text(p.fileType);
    case 4: return text(p.sha256);
    case 5: return number(p.chunkSize);
    case 6: {
      auto d = read_device_info(v);
      if (!d) return fail("fromDevice: " + d.error().full());
      p.fromDevice = std::move(*d);
      return ok();
    }
    default: return text(p.toDeviceId);
  }
}

bool is_lower_hex_digest(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A file id names exactly one file in the temporary folder.
bool is_safe_file_id(std::string_view id) {
  if (id.empty() || id == "." || id == ".." || id.size() > 251) return false;  // 251 + ".tmp" = 255
  return std::none_of(id.begin(), id.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return c == '/' || c == '\\' || c == ':' || b < 0x20 || b == 0x7F;
  });
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Decodes the code point at text[i] (valid UTF-8 assumed) and its length.
std::pair<char32_t, std::size_t> code_point(std::string_view text, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[k])); };
  char32_t c = b(i);
  if (c < 0x80) return {c, 1};
  if (c < 0xE0 && i + 1 < text.size()) return {((c & 0x1F) << 6) | (b(i + 1) & 0x3F), 2};
  if (c < 0xF0 && i + 2 < text.size()) return {((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F), 3};
  if (i + 3 < text.size()) {
    return {((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F), 4};
  }
  return {0xFFFD, 1};
}

bool is_reserved_name(std::string_view name) {
  std::string head(name.substr(0, name.find('.')));
  for (auto& c : head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (head == "CON" || head == "PRN" || head == "AUX" || head == "NUL") return true;
  return head.size() == 4 && (head.starts_with("COM") || head.starts_with("LPT")) && head[3] >= '1' && head[3] <= '9';
}

// Volumes that will hold the bytes: the temporary folder's and the save folder's.
std::optional<std::pair<std::uint64_t, std::uint64_t>> short_of_space(const AppCore& core, const std::string& save_path,
                                                                      std::uint64_t needed) {
  auto device_of = [](const std::filesystem::path& p) -> std::optional<dev_t> {
    for (auto cur = p; !cur.empty(); cur = cur.parent_path()) {
      struct stat st {};
      if (::stat(cur.c_str(), &st) == 0) return st.st_dev;
      if (cur == cur.parent_path()) break;
    }
    return std::nullopt;
  };
  std::vector<std::filesystem::path> volumes{std::filesystem::path(save_path)};
  auto save_dev = device_of(save_path);
  auto temp_dev = device_of(core.temp_dir);
  if (!save_dev || !temp_dev || *save_dev != *temp_dev) volumes.push_back(core.temp_dir);
  for (const auto& v : volumes) {
    auto free = free_space(v);
    if (free && *free < needed) return std::pair{needed, *free};
  }
  return std::nullopt;
}

void log_refusal(AppCore& core, const std::string& ip, std::string summary) {
  auto entry = new_log_entry("HTTP", "IN", "POST /api/send-request");
  entry.fromEndpoint = ip;
  entry.summary = std::move(summary);
  entry.status = "ERROR";
  push_protocol_log(core, std::move(entry));
}

}  // namespace

Result<SendRequestPayload> read_send_request(const Json& value) {
  SendRequestPayload p;
  if (value.is_array()) {
    if (value.size() != kKeys.size()) {
      return fail("invalid length " + std::to_string(value.size()) + ", expected struct SendRequestPayload with 8 elements");
    }
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      if (auto r = read_payload_field(p, i, value[i]); !r) return fail(r.error());
    }
    return p;
  }
  if (!value.is_object()) return fail("invalid type: " + json_kind(value) + ", expected struct SendRequestPayload");
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    auto it = value.find(kKeys[i]);
    if (it == value.end()) {
      if (kKeys[i] == "fileType") continue;  // absent counts as empty
      return fail("missing field `" + std::string(kKeys[i]) + "`");
    }
    if (auto r = read_payload_field(p, i, *it); !r) return fail(r.error());
  }
  return p;
}

OJson send_request_json(const SendRequestPayload& p) {
  OJson o = OJson::object();
  o["fileId"] = p.fileId;
  o["fileName"] = p.fileName;
  o["fileSize"] = p.fileSize;
  o["fileType"] = p.fileType;
  o["sha256"] = p.sha256;
  o["chunkSize"] = p.chunkSize;
  o["fromDevice"] = device_info_json(p.fromDevice);
  o["toDeviceId"] = p.toDeviceId;
  return o;
}

Result<std::string> sanitize_file_name(std::string_view announced) {
  const auto refuse = [&] { return fail("非法文件名: " + std::string(announced)); };
  std::string_view name = trim_unicode_whitespace(last_path_component(announced));
  if (name.empty() || name == "." || name == "..") return refuse();

  std::string clean;
  clean.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    auto [cp, len] = code_point(name, i);
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) {
      // control characters are left out
    } else if (cp == '"' || cp == '*' || cp == ':' || cp == '<' || cp == '>' || cp == '?' || cp == '|') {
      clean += '_';
    } else {
      clean.append(name.substr(i, len));
    }
    i += len;
  }
  while (!clean.empty() && (clean.back() == '.' || clean.back() == ' ')) clean.pop_back();
  if (clean.empty()) return refuse();
  if (is_reserved_name(clean)) return fail("文件名使用了系统保留字: " + clean);

  if (clean.size() < 256) return clean;
  auto dot = clean.rfind('.');
  if (dot != std::string::npos && dot != 0 && clean.size() - dot <= 254) {
    std::string ext = clean.substr(dot);
    return truncate_utf8(std::string_view(clean).substr(0, dot), 255 - ext.size()) + ext;
  }
  return truncate_utf8(clean, 255);
}

Result<void> prepare_temp_file(const std::filesystem::path& path, std::uint64_t size, bool start_over) {
  // The file becomes the user's received file: ordinary permissions (the folder is private).
  auto file = platform::open_or_create(path, 0666);
  if (!file) return fail(file.error());
  if (start_over) {
    // A longer left-over would end up in the digest and fail every attempt.
    if (auto r = platform::truncate_file(*file, 0); !r) return r;
  }
  auto current = platform::file_size(*file);
  if (!current) return fail(current.error());
  if (*current < size) return platform::truncate_file(*file, size);
  return ok();
}

boost::asio::awaitable<ServerResponse> send_request_handler(std::shared_ptr<AppCore> core, ServerRequest& request) {
  auto body = read_json_body(request);
  if (auto* refusal = std::get_if<ServerResponse>(&body)) co_return std::move(*refusal);
  auto payload = read_send_request(std::get<Json>(body));
  if (!payload) co_return json_shape_refusal(payload.error().full());
  SendRequestPayload& p = *payload;
  const std::string ip = request.remote.ip_text();

  // An offer meant for another device reached this one (addresses moved): taking it would have
  // the sender report the file delivered to the device it chose.
  if (p.toDeviceId != core->device_id) {
    log_refusal(*core, ip,
                "拒绝 " + p.fromDevice.name + " 发给其他设备的文件请求: " + p.fileName + "（toDeviceId=" + p.toDeviceId + "）");
    co_return api_error(403, "文件请求的接收方是 " + p.toDeviceId + "，不是本设备（" + core->device_id + "），已拒绝");
  }

  auto name = sanitize_file_name(p.fileName);
  if (!name) {
    log_refusal(*core, ip, "拒绝非法文件名: " + name.error().full());
    co_return api_error(400, name.error().full());
  }
  if (!is_lower_hex_digest(p.sha256)) co_return api_error(400, "缺少合法的 sha256（必须是 64 位小写十六进制）");
  if (p.chunkSize == 0 || p.chunkSize > kMaxChunkSize) co_return api_error(400, "chunkSize 非法");

  DeviceInfo sender = p.fromDevice;
  sender.ip = ip;
  if (auto refusal = verify_pinned_fingerprint(core->db, sender.id, sender.publicKeyFingerprint)) {
    co_return api_error(403, *refusal);
  }
  // A paired device's id counts only from where this device knows that device: from anywhere
  // else the sender is a stranger using the id, asked about like any unpaired one.
  const bool paired_id = get_trusted_device(core->db, sender.id).has_value();
  const bool trusted = paired_id && co_await confirm_paired_request(core, sender.id, ip, sender.port);
  // Learnt from the network: never a manual peer by the sender's word.
  DeviceInfo as_peer = sender;
  as_peer.isManual = false;
  upsert_requesting_peer(*core, std::move(as_peer));

  const AppConfig config = config_snapshot(*core);
  if (!is_safe_file_id(p.fileId)) co_return api_error(400, "非法的 fileId");
  const auto temp_path = core->temp_dir / (p.fileId + ".tmp");

  struct Previous {
    std::string fileName;
    std::uint64_t fileSize;
    std::string sha256;
    std::uint64_t receivedBytes;
  };
  auto previous = core->incoming.read([&](const IncomingMap& m) -> std::optional<Previous> {
    auto it = m.find(p.fileId);
    if (it == m.end()) return std::nullopt;
    const auto& t = it->second.task;
    return Previous{t.fileName, t.fileSize, t.sha256, t.receivedBytes};
  });
  std::uint64_t offset = 0;
  if (previous && previous->fileName == *name && previous->fileSize == p.fileSize && previous->sha256 == p.sha256) {
    offset = std::min(previous->receivedBytes, p.fileSize);
  } else if (previous) {
    auto removed = core->incoming.write([&](IncomingMap& m) { return remove_incoming_session(m, p.fileId); });
    std::shared_ptr<LockedFile> replaced = removed ? removed->file : nullptr;
    // The new file takes the same name: a write or a save of the old one must end first, and
    // waiting for it is not for the network's threads.
    auto drop_old = [&replaced, &temp_path] {
      if (replaced) retire_file_waiting(*replaced);
      std::error_code ec;
      std::filesystem::remove(temp_path, ec);
    };
    co_await on_blocking_pool(*core, drop_old);
  }
  // Without a session a file on disk says nothing of what arrived (it was pre-sized): start over.

  const std::uint64_t needed = saturating_add(p.fileSize - offset, kFreeSpaceMargin);
  if (auto short_by = short_of_space(*core, config.savePath, needed)) {
    log_refusal(*core, ip,
                "磁盘空间不足：需要 " + std::to_string(short_by->first) + " 字节，可用 " + std::to_string(short_by->second) + " 字节");
    co_return api_error(507, "Insufficient Storage");
  }

  const bool accepted = trusted && config.autoAcceptTrusted;
  const std::uint64_t total_chunks = std::max<std::uint64_t>(1, p.fileSize / p.chunkSize + (p.fileSize % p.chunkSize != 0));

  TransferTask task;
  task.fileId = p.fileId;
  task.fileName = *name;
  task.fileSize = p.fileSize;
  task.fileType = p.fileType.empty() ? mime_for_name(*name) : p.fileType;
  task.sha256 = p.sha256;
  task.chunkSize = p.chunkSize;
  task.totalChunks = total_chunks;
  task.completedChunks = offset / p.chunkSize;
  task.receivedBytes = offset;
  task.fromDeviceId = sender.id;
  task.fromDeviceName = sender.name;
  // Only the id and name: the full own record would list the interfaces for every offer.
  task.toDeviceId = core->device_id;
  task.toDeviceName = config.deviceName;
  task.direction = TransferDirection::Download;
  task.status = accepted ? TransferStatus::Transferring : TransferStatus::Pending;

  // Creating a file can wait on the disk: not on the network's threads.
  auto prepare = [&] { return prepare_temp_file(temp_path, p.fileSize, offset == 0); };
  if (auto prepared = co_await on_blocking_pool(*core, prepare); !prepared) {
    // A size the file system cannot hold is a storage refusal, not our failure.
    if (int err = prepared.error().os_error(); err == EFBIG || err == ENOSPC) {
      std::error_code ec;
      if (offset == 0) std::filesystem::remove(temp_path, ec);
      co_return api_error(507, "Insufficient Storage");
    }
    if (is_descriptor_shortage(prepared.error())) co_return api_error(503, std::string(kNoDescriptorText));
    co_return api_error(500, "创建临时文件失败: " + prepared.error().full());
  }

  auto file = std::make_shared<LockedFile>();
  file->path = temp_path;
  file->size = p.fileSize;
  // Requests waiting for the user are bounded per sending address and in all, counted and
  // stored under one lock; the request of a file already listed is not a new one.
  const bool admitted = core->incoming.write([&](IncomingMap& m) {
    if (!accepted && !m.contains(p.fileId)) {
      std::size_t from_address = 0;
      std::size_t waiting = 0;
      for (const auto& [id, s] : m) {
        if (s.task.status != TransferStatus::Pending) continue;
        ++waiting;
        from_address += s.from_device.ip == ip;
      }
      if (from_address >= kMaxPendingPerAddress || waiting >= kMaxPendingIncoming) return false;
    }
    // Stamped here, in the order the page hears of them; a resumed offer keeps its place.
    auto listed = m.find(p.fileId);
    task.createdAt = listed != m.end() ? listed->second.task.createdAt : next_created_at();
    m.insert_or_assign(p.fileId, IncomingSession{task, temp_path, sender, std::move(file)});
    return true;
  });
  if (!admitted) {
    // New to this device, so offset 0: the file holds nothing.
    std::error_code ec;
    std::filesystem::remove(temp_path, ec);
    co_return api_error(429, std::string(kPendingBusyText));
  }

  auto entry = new_log_entry("HTTP", "IN", "POST /api/send-request");
  entry.fromEndpoint = request.remote.to_string();
  entry.summary = sender.name + " 请求发送 " + *name + " (" + std::to_string(p.fileSize) + " 字节)，断点 offset=" +
                  std::to_string(offset) + (accepted ? "" : "，等待人工确认");
  if (paired_id && !trusted) {
    auto known = get_peer(*core, sender.id);
    entry.summary += "；该 id 属于已配对设备，但请求不是来自其已知地址（" + (known ? known->ip : std::string("尚未发现")) +
                     "），按未配对设备处理";
  }
  entry = set_log_status(std::move(entry), accepted ? "OK" : "PENDING");
  entry = set_log_details(std::move(entry), Json{{"fileId", p.fileId},
                                                 {"sha256", p.sha256},
                                                 {"chunkSize", p.chunkSize},
                                                 {"totalChunks", total_chunks}});
  push_protocol_log(*core, std::move(entry));

  emit_task_event(*core, "transfer-progress", task);
  if (!accepted) emit_task_event(*core, "incoming-request", task);

  OJson answer = OJson::object();
  answer["success"] = true;
  answer["fileId"] = p.fileId;
  answer["accepted"] = accepted;
  answer["offset"] = offset;
  answer["chunkSize"] = p.chunkSize;
  answer["totalChunks"] = total_chunks;
  answer["status"] = std::string(transfer_status_name(task.status));
  co_return ServerResponse::json(200, dump(answer));
}

}  // namespace corvanta

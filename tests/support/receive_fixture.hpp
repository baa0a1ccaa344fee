#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/state/app_core.hpp"
#include "core/state/database.hpp"
#include "core/state/peers.hpp"
#include "core/state/protocol_log.hpp"
#include "core/state/transfers.hpp"
#include "core/util/crypto.hpp"
#include "core/util/encoding.hpp"
#include "support/server_fixture.hpp"

namespace corvanta::test {

inline std::string sha256_hex(std::string_view data) {
  return hex_lower(sha256(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())));
}

// Bytes that differ at every position of a chunk, so a misplaced write shows up.
inline std::string pattern_bytes(std::size_t n, unsigned seed = 1) {
  std::string out(n, '\0');
  std::uint32_t x = seed * 2654435761u + 12345u;
  for (auto& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// Every regular file under `root`, as paths relative to it.
inline std::set<std::string> files_under(const std::filesystem::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) out.insert(std::filesystem::relative(it->path(), root).string());
  }
  return out;
}

// Descriptors of this process open on the file `path`, or on files inside the folder `path`.
inline std::size_t open_descriptors(const std::filesystem::path& path) {
  std::size_t n = 0;
  std::error_code ec;
  const auto target = std::filesystem::weakly_canonical(path, ec);
  const std::string inside = (target / "").string();
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    const auto link = std::filesystem::read_symlink(fd.path(), link_ec);
    if (!link_ec && (link == target || link.string().starts_with(inside))) ++n;
  }
  return n;
}

// A peer's view of this device's receiving side: the server on loopback, a save folder in the
// sandbox, and one announced sender whose id and fingerprint come from one key.
class ReceiveTest : public ServerTest {
 protected:
  static constexpr const char* kSenderId = "cv-21fe31dfa154a261626bf854046fd2271b7bed4b6abe45aa58877ef47f9721b9";
  static constexpr const char* kSenderFp = "SHA256:21fe:31df:a154:a261:626b:f854:046f:d227";

  void SetUp() override {
    ServerTest::SetUp();
    ASSERT_TRUE(core);
    save_dir = dir.path() / "save";
    std::filesystem::create_directories(save_dir);
    core->config.write([&](AppConfig& c) { c.savePath = save_dir.string(); });
  }

  static Json sender(const std::string& fingerprint = kSenderFp) {
    return Json{{"id", kSenderId},  {"name", "Laptop"},  {"type", "pc_linux"},
                {"ip", "10.9.9.9"}, {"port", 53317},     {"publicKeyFingerprint", fingerprint}};
  }

  Json offer(const std::string& id, const std::string& name, const std::string& data, std::uint64_t chunk) const {
    return offer_sized(id, name, data.size(), sha256_hex(data), chunk);
  }

  Json offer_sized(const std::string& id, const std::string& name, std::uint64_t size, const std::string& digest,
                   std::uint64_t chunk) const {
    return Json{{"fileId", id},     {"fileName", name},   {"fileSize", size},           {"fileType", ""},
                {"sha256", digest}, {"chunkSize", chunk}, {"fromDevice", sender()}, {"toDeviceId", core->device_id}};
  }

  void sql(const std::string& text) {
    core->db.write([&](Database& db) { ASSERT_TRUE(db.exec(text)) << text; });
  }

  // Rows of a query, every column as text (integers in decimal, NULL as none).
  std::vector<std::vector<std::optional<std::string>>> rows(const std::string& text, int columns) {
    return core->db.write([&](Database& db) {
      std::vector<std::vector<std::optional<std::string>>> out;
      auto stmt = db.prepare(text);
      EXPECT_TRUE(stmt) << text;
      if (!stmt) return out;
      while (true) {
        auto more = stmt->step();
        if (!more || !*more) break;
        std::vector<std::optional<std::string>> row;
        for (int c = 0; c < columns; ++c) {
          if (auto t = stmt->text(c)) row.push_back(*t);
          else if (auto i = stmt->integer(c)) row.push_back(std::to_string(*i));
          else row.push_back(std::nullopt);
        }
        out.push_back(std::move(row));
      }
      return out;
    });
  }

  // Pairing: the sender becomes trusted and known at the test client's address (and so accepted
  // at once while autoAcceptTrusted is on).
  void trust_sender() {
    sql(std::string("INSERT INTO trusted_devices VALUES('") + kSenderId + "','Laptop','" + kSenderFp + "',1)");
    list_sender();
  }

  // The sender as discovery finds it: at the test client's address, on its announced port.
  void list_sender() {
    auto listed = read_device_info(sender());
    ASSERT_TRUE(listed);
    listed->ip = "127.0.0.1";
    upsert_peer(*core, *listed);
  }

  // What accept_incoming does to a pending session.
  void accept(const std::string& id) {
    core->incoming.write([&](IncomingMap& m) {
      auto it = m.find(id);
      ASSERT_NE(it, m.end()) << id;
      it->second.task.status = TransferStatus::Transferring;
    });
  }

  void set_policy(ConflictPolicy policy) {
    core->config.write([&](AppConfig& c) { c.conflictPolicy = policy; });
  }

  std::optional<TransferTask> session(const std::string& id) {
    return core->incoming.read([&](const IncomingMap& m) -> std::optional<TransferTask> {
      auto it = m.find(id);
      if (it == m.end()) return std::nullopt;
      return it->second.task;
    });
  }

  std::filesystem::path temp_of(const std::string& id) const { return core->temp_dir / (id + ".tmp"); }

  static std::string upload_target(const std::string& id, std::uint64_t offset) {
    return "/api/upload/" + id + "?offset=" + std::to_string(offset);
  }

  // Puts every chunk of `data` in order; returns the answer to the last one.
  HttpReply upload_all(HttpConnection& http, const std::string& id, const std::string& data, std::size_t chunk,
                       std::size_t from = 0) {
    HttpReply last;
    for (std::size_t at = from; at < data.size(); at += chunk) {
      last = http.put(upload_target(id, at), data.substr(at, chunk));
      if (last.status != 200) {
        ADD_FAILURE() << "chunk at " << at << ": " << last.status << " " << last.body;
        return last;
      }
    }
    return last;
  }

  // Events without the protocol-log and peer-list chatter.
  std::vector<std::pair<std::string, Json>> task_events() const {
    std::vector<std::pair<std::string, Json>> out;
    for (auto& e : sink->events()) {
      if (e.first != "protocol-log" && e.first != "peers-updated") out.push_back(e);
    }
    return out;
  }

  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (auto& e : task_events()) out.push_back(e.first);
    return out;
  }

  std::vector<ProtocolLogEntry> log_entries(std::string_view action) const {
    std::vector<ProtocolLogEntry> out;
    for (auto& e : protocol_log_snapshot(*core)) {
      if (e.action == action) out.push_back(e);
    }
    return out;
  }

  std::filesystem::path save_dir;
};

}  // namespace corvanta::test

#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/chat/stranger_budget.hpp"
#include "core/pairing/pair_session.hpp"
#include "core/state/config.hpp"
#include "core/state/database.hpp"
#include "core/state/device_info.hpp"
#include "core/state/event_sink.hpp"
#include "core/state/guarded.hpp"
#include "core/state/identity.hpp"
#include "core/state/peers.hpp"
#include "core/state/protocol_log.hpp"
#include "core/state/transfers.hpp"
#include "core/util/error.hpp"

namespace corvanta {

class HttpClient;
class Runtime;

inline constexpr std::uint16_t kDefaultServicePort = 53317;

// The one shared state object. Fixed members are set at construction and read without a
// lock; every other member sits behind its own guard. Take one guard at a time and never
// hold one across a network wait.
struct AppCore : std::enable_shared_from_this<AppCore> {
  // Fixed after construction.
  std::string device_id;
  std::string fingerprint;
  SigningKey signing_key;
  std::filesystem::path temp_dir;
  std::filesystem::path data_dir;
  std::shared_ptr<HttpClient> http_client;

  LockedDb db;
  Guarded<LogRing, std::mutex> protocol_log;
  Guarded<AppConfig> config;
  Guarded<PeerTable> peers;
  Guarded<PeersEventPace, std::mutex> peers_event_pace;
  Guarded<AddressChecks, std::mutex> address_checks;
  Guarded<IncomingMap> incoming;
  Guarded<IncomingTimeouts> incoming_timeouts;
  OpenFiles open_files;  // its own lock; taken with no file's lock held
  Guarded<std::unordered_map<std::string, TransferTask>> outgoing;
  Guarded<std::unordered_map<std::string, TransferControls>> transfer_controls;
  Guarded<std::unordered_map<std::string, PairSession>> pair_sessions;
  Guarded<EndedTransfers> ended_incoming;
  // File ids whose completing chunk is being verified and filed: one finalization each.
  Guarded<std::unordered_set<std::string>> finalizing;
  // Runs, when set, on the blocking pool as a verified file is moved into the save folder,
  // with the file's lock held: tests hold a save there.
  Guarded<std::function<void()>, std::mutex> before_filing;
  // What never-paired devices have stored through chat lately.
  Guarded<StrangerChatBudget, std::mutex> stranger_chat;
  Guarded<std::shared_ptr<EventSink>> event_sink{std::make_shared<DiscardSink>()};
  Guarded<std::shared_ptr<Runtime>> runtime;
  std::atomic<std::uint16_t> server_port{kDefaultServicePort};

  AppCore(Identity identity, std::filesystem::path data_dir, Database database, AppConfig config);
  AppCore(const AppCore&) = delete;
  AppCore& operator=(const AppCore&) = delete;
};

// Builds the shared state from the data folder: folders, identity, database, settings.
Result<std::shared_ptr<AppCore>> open_app_core(std::filesystem::path data_dir);

// A copy of the current settings.
AppConfig config_snapshot(const AppCore& core);

}  // namespace corvanta

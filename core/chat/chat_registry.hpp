#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/sender/send_clock.hpp"
#include "core/sender/wake_signal.hpp"

namespace corvanta {

// Time limits of the chat channel; tests shorten them, the program keeps these.
struct ChatTimings {
  // A connection that receives nothing at all (control frames included) for this long ends.
  std::chrono::milliseconds read_deadline{30'000};
  std::chrono::milliseconds ping_interval{15'000};
  // Dialling: the TCP connection, then the opening handshake; also the accepting side's 101.
  std::chrono::milliseconds connect_timeout{5'000};
  std::chrono::milliseconds handshake_timeout{10'000};
  // send_chat_frame: retries after asking for a channel, this far apart.
  std::chrono::milliseconds send_retry_wait{100};
  int send_retries = 15;
  // How often a connection looks whether its peer moved to another address.
  std::chrono::milliseconds address_check{1'000};
};

// The outgoing frames of one connection. The registry holds the sending end, the writer task
// the receiving end; either side may close it. Bounded, so a peer that stops reading cannot
// make us hold frames without end.
class ChatQueue {
 public:
  static constexpr std::size_t kMaxFrames = 1024;
  static constexpr std::size_t kMaxBytes = 64ull * 1024 * 1024;

  // False when the queue is closed or full; the frame is dropped then.
  bool push(std::string frame);
  std::optional<std::string> try_pop();
  // The sending end is released: what is queued still leaves, nothing more comes in.
  void close_sender();
  // The writer is gone: nothing leaves any more.
  void close_reader();
  // Accepts frames: neither end closed.
  bool is_open() const;
  bool sender_closed() const;
  WakeSignal& signal() { return signal_; }

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> frames_;  // guarded by mutex_
  std::size_t bytes_ = 0;           // guarded by mutex_
  bool sender_closed_ = false;      // guarded by mutex_
  bool reader_closed_ = false;      // guarded by mutex_
  WakeSignal signal_;
};

// Process-wide: the live chat connections by peer id, the peers being dialled, the count of
// accepted connections per address, and the channel's time limits and clock.
class ChatRegistry {
 public:
  // Accepted chat connections from one address at a time.
  static constexpr std::size_t kMaxConnectionsPerAddress = 4;

  // Replaces (and closes) an older queue of the same peer.
  void register_peer(const std::string& peer_id, std::shared_ptr<ChatQueue> queue);
  // Removes the entry only while it is still `queue`: a newer connection keeps its own.
  void unregister_peer(const std::string& peer_id, const std::shared_ptr<ChatQueue>& queue);
  bool send(const std::string& peer_id, std::string frame);
  bool is_connected(const std::string& peer_id) const;
  bool begin_dial(const std::string& peer_id);
  void end_dial(const std::string& peer_id);
  bool is_dialling(const std::string& peer_id) const;

  // A place for one more accepted connection from `ip`; given back when the ticket goes.
  class AddressTicket {
   public:
    AddressTicket(ChatRegistry* registry, std::string ip) : registry_(registry), ip_(std::move(ip)) {}
    AddressTicket(AddressTicket&& o) noexcept : registry_(std::exchange(o.registry_, nullptr)), ip_(std::move(o.ip_)) {}
    AddressTicket(const AddressTicket&) = delete;
    AddressTicket& operator=(const AddressTicket&) = delete;
    ~AddressTicket();

   private:
    ChatRegistry* registry_;
    std::string ip_;
  };
  std::optional<AddressTicket> admit(const std::string& ip);

  ChatTimings timings() const;
  void set_timings(const ChatTimings& timings);
  std::shared_ptr<SendClock> clock() const;
  void set_clock(std::shared_ptr<SendClock> clock);

  // Back to the state at program start. Only while no chat task runs.
  void reset();

 private:
  mutable std::shared_mutex connections_mutex_;
  std::unordered_map<std::string, std::shared_ptr<ChatQueue>> connections_;  // guarded by connections_mutex_
  mutable std::shared_mutex dialling_mutex_;
  std::unordered_set<std::string> dialling_;  // guarded by dialling_mutex_
  mutable std::mutex misc_mutex_;
  std::unordered_map<std::string, std::size_t> per_address_;  // guarded by misc_mutex_
  ChatTimings timings_;                                        // guarded by misc_mutex_
  std::shared_ptr<SendClock> clock_;                           // guarded by misc_mutex_; none: steady clock
};

ChatRegistry& chat_registry();

void register_chat_peer(const std::string& peer_id, std::shared_ptr<ChatQueue> queue);
void unregister_chat_peer(const std::string& peer_id, const std::shared_ptr<ChatQueue>& queue);
// Queues a chat frame on the peer's live chat connection; false when it has none, or its
// queue is closed or full. Never dials and never waits.
bool send_to_peer(std::string_view peer_id, std::string frame);
bool is_chat_connected(std::string_view peer_id);
bool begin_chat_dial(std::string_view peer_id);
void end_chat_dial(std::string_view peer_id);

}  // namespace corvanta

/*
 * Implements the bounded frame queue between the registry and one connection's writer, and the
 * process-wide registry that maps peer ids to those queues. Queue state sits under the queue's own
 * mutex. Connections and dials sit under shared mutexes, so sends and lookups run side by side.
 * Address counts, timings and clock share one plain mutex. When a peer's queue is replaced or
 * removed, its sending end is closed only after the registry lock is released.
 */
#include "core/chat/chat_registry.hpp"

namespace corvanta {

bool ChatQueue::push(std::string frame) {
  {
    std::lock_guard lock(mutex_);
    // A closed reader means nothing would ever drain the frame, so either closed end refuses it.
    if (sender_closed_ || reader_closed_) return false;
    // With 1023 frames queued, one more is accepted and the next is refused.
    if (frames_.size() >= kMaxFrames || bytes_ + frame.size() > kMaxBytes) return false;
    bytes_ += frame.size();
    frames_.push_back(std::move(frame));
  }
  // The signal is notified after the lock is released, so a woken writer does not find the mutex
  // still held.
  signal_.notify_all();
  return true;
}

std::optional<std::string> ChatQueue::try_pop() {
  std::lock_guard lock(mutex_);
  // A closed sender still drains; a closed reader yields nothing.
  if (reader_closed_ || frames_.empty()) return std::nullopt;
  std::string out = std::move(frames_.front());
  frames_.pop_front();
  // Keeps bytes_ equal to the sum of queued sizes, so freed space counts for the next push.
  bytes_ -= out.size();
  return out;
}

void ChatQueue::close_sender() {
  {
    std::lock_guard lock(mutex_);
    sender_closed_ = true;
  }
  signal_.notify_all();
}

void ChatQueue::close_reader() {
  std::lock_guard lock(mutex_);
  reader_closed_ = true;
  // No writer remains to send these frames, so they are dropped with their byte count.
  frames_.clear();
  bytes_ = 0;
}

bool ChatQueue::is_open() const {
  std::lock_guard lock(mutex_);
  return !sender_closed_ && !reader_closed_;
}

bool ChatQueue::sender_closed() const {
  std::lock_guard lock(mutex_);
  return sender_closed_;
}

void ChatRegistry::register_peer(const std::string& peer_id, std::shared_ptr<ChatQueue> queue) {
  std::shared_ptr<ChatQueue> older;
  {
    std::unique_lock lock(connections_mutex_);
    // operator[] creates an empty slot for a new peer; older is then null.
    auto& slot = connections_[peer_id];
    older = std::exchange(slot, std::move(queue));
  }
  // The replaced queue still lets its writer drain what it already holds.
  if (older) older->close_sender();
}

void ChatRegistry::unregister_peer(const std::string& peer_id, const std::shared_ptr<ChatQueue>& queue) {
  std::shared_ptr<ChatQueue> removed;
  {
    std::unique_lock lock(connections_mutex_);
    auto it = connections_.find(peer_id);
    // Pointer equality decides: a connection replaced by a newer one finds another queue here and
    // returns.
    if (it == connections_.end() || it->second != queue) return;
    removed = std::move(it->second);
    connections_.erase(it);
  }
  removed->close_sender();
}

bool ChatRegistry::send(const std::string& peer_id, std::string frame) {
  // The shared lock only keeps the entry from being erased meanwhile; push takes the queue's own
  // mutex.
  std::shared_lock lock(connections_mutex_);
  auto it = connections_.find(peer_id);
  if (it == connections_.end()) return false;
  return it->second->push(std::move(frame));
}

bool ChatRegistry::is_connected(const std::string& peer_id) const {
  std::shared_lock lock(connections_mutex_);
  auto it = connections_.find(peer_id);
  // A queue with either end closed reads as not connected even before it is unregistered.
  return it != connections_.end() && it->second->is_open();
}

bool ChatRegistry::begin_dial(const std::string& peer_id) {
  std::unique_lock lock(dialling_mutex_);
  // True only for the first caller, until end_dial.
  return dialling_.insert(peer_id).second;
}

void ChatRegistry::end_dial(const std::string& peer_id) {
  std::unique_lock lock(dialling_mutex_);
  dialling_.erase(peer_id);
}

bool ChatRegistry::is_dialling(const std::string& peer_id) const {
  std::shared_lock lock(dialling_mutex_);
  return dialling_.contains(peer_id);
}

ChatRegistry::AddressTicket::~AddressTicket() {
  // A moved-from ticket gives nothing back.
  if (!registry_) return;
  std::lock_guard lock(registry_->misc_mutex_);
  auto it = registry_->per_address_.find(ip_);
  // The entry is erased at zero, and a ticket outliving reset finds no entry.
  if (it != registry_->per_address_.end() && --it->second == 0) registry_->per_address_.erase(it);
}

std::optional<ChatRegistry::AddressTicket> ChatRegistry::admit(const std::string& ip) {
  std::lock_guard lock(misc_mutex_);
  auto& count = per_address_[ip];
  // With the limit of 4, a fifth concurrent connection from one address is refused until a ticket
  // is destroyed.
  if (count >= kMaxConnectionsPerAddress) return std::nullopt;
  ++count;
  return AddressTicket(this, ip);
}

ChatTimings ChatRegistry::timings() const {
  std::lock_guard lock(misc_mutex_);
  return timings_;
}

void ChatRegistry::set_timings(const ChatTimings& timings) {
  std::lock_guard lock(misc_mutex_);
  timings_ = timings;
}

std::shared_ptr<SendClock> ChatRegistry::clock() const {
  {
    std::lock_guard lock(misc_mutex_);
    // Without a set clock, the steady clock is fetched outside the lock.
    if (clock_) return clock_;
  }
  return steady_send_clock();
}

void ChatRegistry::set_clock(std::shared_ptr<SendClock> clock) {
  std::lock_guard lock(misc_mutex_);
  clock_ = std::move(clock);
}

void ChatRegistry::reset() {
  {
    std::unique_lock lock(connections_mutex_);
    for (auto& [id, queue] : connections_) queue->close_sender();
    connections_.clear();
  }
  {
    std::unique_lock lock(dialling_mutex_);
    dialling_.clear();
  }
  std::lock_guard lock(misc_mutex_);
  per_address_.clear();
  timings_ = ChatTimings{};
  clock_.reset();
}

ChatRegistry& chat_registry() {
  static ChatRegistry registry;
  return registry;
}

void register_chat_peer(const std::string& peer_id, std::shared_ptr<ChatQueue> queue) {
  chat_registry().register_peer(peer_id, std::move(queue));
}

void unregister_chat_peer(const std::string& peer_id, const std::shared_ptr<ChatQueue>& queue) {
  chat_registry().unregister_peer(peer_id, queue);
}

bool send_to_peer(std::string_view peer_id, std::string frame) {
  return chat_registry().send(std::string(peer_id), std::move(frame));
}

bool is_chat_connected(std::string_view peer_id) { return chat_registry().is_connected(std::string(peer_id)); }
bool begin_chat_dial(std::string_view peer_id) { return chat_registry().begin_dial(std::string(peer_id)); }
void end_chat_dial(std::string_view peer_id) { chat_registry().end_dial(std::string(peer_id)); }

}  // namespace corvanta

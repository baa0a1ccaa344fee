#include "app/desktop/event_queue.hpp"

namespace corvanta::desktop {

std::shared_ptr<EventQueue> EventQueue::create(GMainContext* context, Deliver deliver, bool held) {
  return std::shared_ptr<EventQueue>(new EventQueue(context, std::move(deliver), held));
}

EventQueue::EventQueue(GMainContext* context, Deliver deliver, bool held)
    : context_(context ? g_main_context_ref(context) : g_main_context_ref(g_main_context_default())),
      deliver_(std::move(deliver)),
      held_(held) {}

EventQueue::~EventQueue() { g_main_context_unref(context_); }

void EventQueue::push(std::string name, std::string payload_json) {
  bool wake_now = false;
  {
    std::lock_guard lock(mutex_);
    if (held_ && queue_.size() >= kHeldLimit) queue_.pop_front();
    queue_.push_back({std::move(name), std::move(payload_json)});
    if (!held_ && !wake_pending_) wake_now = wake_pending_ = true;
  }
  if (wake_now) wake();
}

void EventQueue::release() {
  bool wake_now = false;
  {
    std::lock_guard lock(mutex_);
    held_ = false;
    if (!queue_.empty() && !wake_pending_) wake_now = wake_pending_ = true;
  }
  if (wake_now) wake();
}

void EventQueue::wake() {
  // An idle source of our own rather than g_main_context_invoke: that would run the drain
  // right here when the caller is the main thread, in the middle of whatever it was doing.
  // The source holds the queue weakly: a queue that is gone drains nothing.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  auto* self = new std::weak_ptr<EventQueue>(weak_from_this());
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        if (auto queue = static_cast<std::weak_ptr<EventQueue>*>(data)->lock()) queue->drain();
        return G_SOURCE_REMOVE;
      },
      self, [](gpointer data) { delete static_cast<std::weak_ptr<EventQueue>*>(data); });
  g_source_attach(source, context_);  // thread-safe; wakes the context
  g_source_unref(source);
}

void EventQueue::drain() {
  std::vector<QueuedEvent> batch;
  {
    std::lock_guard lock(mutex_);
    wake_pending_ = false;
    if (held_) return;
    batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
    queue_.clear();
  }
  if (!batch.empty() && deliver_) deliver_(std::move(batch));
}

}  // namespace corvanta::desktop

#include "app/desktop/event_queue.hpp"

#include <string_view>
#include <unordered_map>

#include "core/util/json.hpp"

namespace corvanta::desktop {
namespace {

constexpr std::string_view kProgress = "transfer-progress";
constexpr std::string_view kCompleted = "transfer-completed";

}  // namespace

std::shared_ptr<EventQueue> EventQueue::create(GMainContext* context, Deliver deliver, bool held,
                                               std::chrono::milliseconds interval) {
  return std::shared_ptr<EventQueue>(new EventQueue(context, std::move(deliver), held, interval));
}

EventQueue::EventQueue(GMainContext* context, Deliver deliver, bool held, std::chrono::milliseconds interval)
    : context_(context ? g_main_context_ref(context) : g_main_context_ref(g_main_context_default())),
      deliver_(std::move(deliver)),
      interval_(interval),
      held_(held) {}

EventQueue::~EventQueue() { g_main_context_unref(context_); }

void EventQueue::push(std::string name, std::string payload_json) {
  Entry entry{{std::move(name), std::move(payload_json)}, {}, {}};
  if (entry.event.name == kProgress || entry.event.name == kCompleted) {
    // Read here, on the pusher's thread: the main thread only compares. A payload that is
    // not a task is never left out.
    auto task = parse_strict(entry.event.payload_json);
    if (task && task->is_object()) {
      auto id = task->find("fileId");
      auto direction = task->find("direction");
      auto status = task->find("status");
      if (id != task->end() && id->is_string() && status != task->end() && status->is_string()) {
        entry.task = id->get<std::string>() + '\n' +
                     (direction != task->end() && direction->is_string() ? direction->get<std::string>() : "");
        entry.status = status->get<std::string>();
      }
    }
  }
  bool wake_now = false;
  std::chrono::milliseconds after{0};
  {
    std::lock_guard lock(mutex_);
    if (held_ && queue_.size() >= kHeldLimit) queue_.pop_front();
    queue_.push_back(std::move(entry));
    if (!held_ && !wake_pending_) {
      wake_now = wake_pending_ = true;
      after = wait_locked();
    }
  }
  if (wake_now) wake(after);
}

void EventQueue::release() {
  bool wake_now = false;
  std::chrono::milliseconds after{0};
  {
    std::lock_guard lock(mutex_);
    held_ = false;
    if (!queue_.empty() && !wake_pending_) {
      wake_now = wake_pending_ = true;
      after = wait_locked();
    }
  }
  if (wake_now) wake(after);
}

std::chrono::milliseconds EventQueue::wait_locked() const {
  const auto next = last_drain_ + interval_;
  const auto now = std::chrono::steady_clock::now();
  if (next <= now) return std::chrono::milliseconds(0);
  return std::chrono::ceil<std::chrono::milliseconds>(next - now);
}

void EventQueue::wake(std::chrono::milliseconds after) {
  // A source of our own rather than g_main_context_invoke: that would run the drain right
  // here when the caller is the main thread, in the middle of whatever it was doing.
  // The source holds the queue weakly: a queue that is gone drains nothing.
  GSource* source = after.count() > 0 ? g_timeout_source_new(static_cast<guint>(after.count())) : g_idle_source_new();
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
  std::deque<Entry> entries;
  {
    std::lock_guard lock(mutex_);
    wake_pending_ = false;
    if (held_) return;
    entries.swap(queue_);
    if (!entries.empty()) last_drain_ = std::chrono::steady_clock::now();
  }
  if (entries.empty()) return;

  // From the newest back: the status of the next progress event of each transfer, or none
  // after a completion (which no earlier progress is folded across).
  std::vector<bool> stale(entries.size(), false);
  std::unordered_map<std::string_view, const std::string*> next_status;
  for (std::size_t i = entries.size(); i-- > 0;) {
    const Entry& e = entries[i];
    if (e.task.empty()) continue;
    if (e.event.name == kProgress) {
      auto it = next_status.find(e.task);
      stale[i] = it != next_status.end() && it->second && *it->second == e.status;
      next_status[e.task] = &e.status;
    } else {
      next_status[e.task] = nullptr;
    }
  }
  std::vector<QueuedEvent> batch;
  batch.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!stale[i]) batch.push_back(std::move(entries[i].event));
  }
  if (deliver_) deliver_(std::move(batch));
}

}  // namespace corvanta::desktop

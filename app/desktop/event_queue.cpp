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

  // A run of progress events of one transfer with one status comes as one event, in the
  // place of the run's first with the latest payload: the page lists a transfer where it
  // first hears of it, so a later place would put it behind transfers that are newer. A
  // status change or a completion of that transfer starts a new run.
  struct Run {
    std::size_t index;  // in batch
    const std::string* status;
  };
  std::unordered_map<std::string_view, Run> open_runs;
  std::vector<QueuedEvent> batch;
  batch.reserve(entries.size());
  for (Entry& e : entries) {
    if (!e.task.empty()) {
      auto run = open_runs.find(e.task);
      if (e.event.name != kProgress) {
        if (run != open_runs.end()) open_runs.erase(run);
      } else if (run != open_runs.end() && *run->second.status == e.status) {
        batch[run->second.index].payload_json = std::move(e.event.payload_json);
        continue;
      } else {
        open_runs.insert_or_assign(e.task, Run{batch.size(), &e.status});
      }
    }
    batch.push_back(std::move(e.event));
  }
  if (deliver_) deliver_(std::move(batch));
}

}  // namespace corvanta::desktop

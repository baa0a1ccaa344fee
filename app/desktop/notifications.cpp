/*
 * Runs libnotify calls on one worker thread. The constructor starts run(); post() queues a job
 * under mutex_ and wakes ready_; run() takes jobs in order and runs them outside the lock. The
 * permission methods and show() only wrap their work as jobs, so callers return at once, and
 * replies go back through a ReplyChannel kept in a shared slot. The destructor sets stopping_,
 * drops queued jobs and joins the thread, which then uninitialises libnotify if it was started.
 */
#include "app/desktop/notifications.hpp"

#include <libnotify/notify.h>

#include <cstdio>

namespace corvanta::desktop {
namespace {

bool service_reachable() {
  char* name = nullptr;
  // Only the server name is asked for; the service counts as reachable when this info query
  // succeeds.
  const bool ok = notify_get_server_info(&name, nullptr, nullptr, nullptr);
  // g_free accepts null, so the name is freed whether or not the query filled it.
  g_free(name);
  return ok;
}

bool service_reads_markup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  // The scan does not stop at a match; the result is true if any capability string equals
  // "body-markup".
  for (GList* l = caps; l; l = l->next) markup = markup || g_strcmp0(static_cast<const char*>(l->data), "body-markup") == 0;
  g_list_free_full(caps, g_free);
  return markup;
}

}  // namespace

// thread_ is declared last, so the mutex, condition variable and queue are all built before run()
// starts using them.
Notifier::Notifier(std::string icon_path) : icon_path_(std::move(icon_path)), thread_([this] { run(); }) {}

Notifier::~Notifier() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    jobs_.clear();  // their replies answer as ended
  }
  // Wakes run(), whose wait predicate sees stopping_; join then waits for any job already running
  // to finish.
  ready_.notify_one();
  thread_.join();
}

void Notifier::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    // Once the destructor has begun, new jobs are dropped unrun, and their reply slots are
    // destroyed without a send.
    if (stopping_) return;
    jobs_.push_back(std::move(job));
  }
  ready_.notify_one();
}

void Notifier::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (stopping_) break;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // libnotify is initialised on this thread before a job runs, so its calls and the final uninit
    // stay on one thread.
    if (!notify_is_initted()) notify_init("Corvanta");
    job();
  }
  if (notify_is_initted()) notify_uninit();
}

// ReplyChannel is move-only and std::function needs a copyable callable: the channel rides
// in a shared slot.
void Notifier::is_permission_granted(ReplyChannel reply) {
  auto slot = std::make_shared<ReplyChannel>(std::move(reply));
  post([slot] { slot->send(CommandReply::value(service_reachable() ? "true" : "false")); });
}

void Notifier::request_permission(ReplyChannel reply) {
  auto slot = std::make_shared<ReplyChannel>(std::move(reply));
  post([slot] { slot->send(CommandReply::value(service_reachable() ? "\"granted\"" : "\"denied\"")); });
}

void Notifier::show(std::string title, std::string body) {
  post([this, title = std::move(title), body = std::move(body)] {
    // Servers that read markup in the body get it escaped: a peer's name is text, not markup.
    std::string shown = body;
    if (service_reads_markup()) {
      char* escaped = g_markup_escape_text(body.c_str(), -1);
      shown = escaped;
      g_free(escaped);
    }
    // An empty icon path becomes null, so the notification has no image.
    NotifyNotification* n = notify_notification_new(title.c_str(), shown.c_str(), icon_path_.empty() ? nullptr : icon_path_.c_str());
    notify_notification_set_app_name(n, "Corvanta");
    GError* error = nullptr;
    if (!notify_notification_show(n, &error)) {
      std::fprintf(stderr, "[desktop] notification not shown: %s\n", error ? error->message : "unknown error");
      if (error) g_error_free(error);
    }
    g_object_unref(n);
  });
}

}  // namespace corvanta::desktop

#pragma once

#include <webkit2/webkit2.h>

#include <vector>

#include "app/desktop/event_queue.hpp"

namespace corvanta::desktop {

struct Shell;

// Injects window.corvanta into the app page and answers its calls: the program's commands
// through the dispatcher, the shell's facilities here. Every call gets exactly one answer,
// on the main thread, also when its task ends after the page has gone.
void install_bridge(Shell& shell, WebKitUserContentManager* content);

// Main thread: hands a batch of events to the page as data (one script call per batch).
void deliver_events(Shell& shell, std::vector<QueuedEvent> events);

}  // namespace corvanta::desktop

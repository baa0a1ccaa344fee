#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "app/commands/app_state.hpp"
#include "app/commands/local_files.hpp"
#include "app/desktop/event_queue.hpp"

namespace corvanta::desktop {

class Notifier;
class Tray;

// Everything the window's side of the program holds, for the handlers that run on the main
// thread. One per process, alive until main() returns.
struct Shell {
  Shell();
  ~Shell();

  AppState state;  // AppCore, the data folder's lock, the local-file allow-list
  std::shared_ptr<LocalFileAllowList> allowed_files = std::make_shared<LocalFileAllowList>();
  // Held until the page first listens (the bridge says so), so the events of the start
  // reach it; a reload later fetches its state anew and gets no backlog.
  std::shared_ptr<EventQueue> events;
  std::string bridge_key;
  bool automation = false;  // a test build driven through WebDriver

  GtkWindow* window = nullptr;  // the main window, until it is destroyed
  WebKitWebView* view = nullptr;
  std::unique_ptr<Notifier> notifier;
  std::unique_ptr<Tray> tray;
  bool quitting = false;
};

// Ends the main loop (exit code 0); the window's own end does the same.
void quit_program(Shell& shell);

}  // namespace corvanta::desktop

/*
 * Gives each Shell a fresh bridge key and makes quit_program end the GTK main loop once, ignoring
 * repeat calls.
 */
#include "app/desktop/shell.hpp"

#include "app/desktop/bridge_protocol.hpp"
#include "app/desktop/notifications.hpp"
#include "app/desktop/tray.hpp"

namespace corvanta::desktop {

Shell::Shell() : bridge_key(new_bridge_key()) {}
Shell::~Shell() = default;

void quit_program(Shell& shell) {
  if (shell.quitting) return;
  shell.quitting = true;
  gtk_main_quit();
}

}  // namespace corvanta::desktop

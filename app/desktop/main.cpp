// The desktop program: one GTK window holding the web front end, over the same back end,
// setup and command dispatcher as corvanta-headless. Ends with exit code 0 when its window
// closes (or, hidden in the tray, through the tray's "退出") and on SIGTERM/SIGINT.

#include <glib-unix.h>
#include <glob.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "app/commands/data_folder_lock.hpp"
#include "app/commands/local_files.hpp"
#include "app/commands/setup.hpp"
#include "app/desktop/automation.hpp"
#include "app/desktop/bridge.hpp"
#include "app/desktop/embedded_files.hpp"
#include "app/desktop/notifications.hpp"
#include "app/desktop/reveal.hpp"
#include "app/desktop/shell.hpp"
#include "app/desktop/tray.hpp"
#include "app/desktop/window.hpp"
#include "core/net/http_client.hpp"
#include "core/state/app_core.hpp"
#include "core/state/runtime.hpp"

namespace corvanta::desktop {
namespace {

// WebKit's DMA-BUF renderer needs a GPU render node; without one (virtual machines, Xvfb)
// the window stays empty. There it draws through shared memory instead.
void choose_renderer() {
  if (g_getenv("WEBKIT_DISABLE_DMABUF_RENDERER")) return;
  glob_t nodes{};
  bool usable = false;
  if (::glob("/dev/dri/renderD*", 0, nullptr, &nodes) == 0) {
    for (std::size_t i = 0; i < nodes.gl_pathc && !usable; ++i) usable = ::access(nodes.gl_pathv[i], R_OK | W_OK) == 0;
  }
  globfree(&nodes);
  if (!usable) g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", TRUE);
}

// The notification icon, beside the tray's, where the session keeps run-time files.
std::string write_notification_icon() {
  namespace fs = std::filesystem;
  const fs::path file = fs::path(g_get_user_runtime_dir()) / std::string(kAppIdentifier) / "icons" / "corvanta.png";
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << shell_file("/icons/128x128.png");
  return out ? file.string() : std::string();
}

int run_app(int argc, char** argv) {
  // The program's fixed description (names, the window, icons, the embedded page) is
  // compiled in and used in place. Nothing has to be assembled before GTK starts, so there
  // is no configuration thread here, and no 8 MiB stack to reserve for one.
  std::signal(SIGPIPE, SIG_IGN);
  prepare_web_engine_environment();
  choose_renderer();
  // WM_CLASS "corvanta", "Corvanta" (and the Wayland app id "corvanta"): docks match the window
  // to the installed corvanta.desktop by its StartupWMClass.
  g_set_prgname("corvanta");
  gdk_set_program_class("Corvanta");
  g_set_application_name("Corvanta");
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "corvanta: no display can be opened (DISPLAY/WAYLAND_DISPLAY); corvanta-headless runs without one\n");
    return 1;
  }
  bool automation = false;
  if (!take_build_options(argc, argv, automation)) return 2;

  Shell shell;
  shell.automation = automation;
  shell.state.put(shell.allowed_files);
  shell.events = EventQueue::create(
      nullptr, [&shell](std::vector<QueuedEvent> batch) { deliver_events(shell, std::move(batch)); }, true);
  set_file_revealer(&reveal_in_file_manager);

  auto runtime = std::make_shared<Runtime>();
  SetupInputs inputs;
  inputs.runtime = runtime;
  inputs.event_writer = [events = shell.events](std::string_view event, std::string payload) {
    events->push(std::string(event), std::move(payload));
  };
  inputs.shell_step = [&shell](AppCore&) -> Result<void> {
    auto tray = Tray::create(shell);
    if (!tray) return fail(tray.error());
    shell.tray = std::move(*tray);
    return ok();
  };
  auto set_up = setup_app(shell.state, std::move(inputs));
  if (!set_up) {
    std::fprintf(stderr, "corvanta: running the application failed: %s\n", set_up.error().full().c_str());
    return 1;
  }
  std::shared_ptr<AppCore> core = std::move(*set_up);
  std::fprintf(stderr, "[desktop] ready; data folder %s\n", core->data_dir.c_str());

  shell.notifier = std::make_unique<Notifier>(write_notification_icon());
  if (auto r = create_main_window(shell); !r) {
    std::fprintf(stderr, "corvanta: running the application failed: %s\n", r.error().full().c_str());
    return 1;
  }
  for (int sig : {SIGTERM, SIGINT}) {
    g_unix_signal_add(sig, [](gpointer s) -> gboolean {
      quit_program(*static_cast<Shell*>(s));
      return G_SOURCE_CONTINUE;
    }, &shell);
  }

  gtk_main();

  // Stop: the window first (the page's calls end), then the run time, whose unfinished
  // calls answer as ended; the data folder's lock goes last, after the database closes.
  shell.quitting = true;
  if (shell.window) gtk_widget_destroy(GTK_WIDGET(shell.window));
  core->http_client->close_idle();
  runtime->shutdown();
  core->runtime.write([](std::shared_ptr<Runtime>& kept) { kept.reset(); });
  runtime.reset();
  shell.notifier.reset();
  shell.tray.reset();
  set_file_revealer(nullptr);
  auto folder_lock = shell.state.get<DataFolderLock>();
  shell.state.clear();
  core.reset();
  folder_lock.reset();
  std::fprintf(stderr, "[desktop] stopped\n");
  return 0;
}

}  // namespace
}  // namespace corvanta::desktop

int main(int argc, char** argv) { return corvanta::desktop::run_app(argc, argv); }

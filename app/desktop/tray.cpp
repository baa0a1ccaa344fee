/*
 * Builds the tray item and tells whether a tray exists to show it. create makes a two-entry GTK
 * menu that calls show_main_window and quit_program on the given Shell, writes the 16x16 icon into
 * the user's runtime folder, and hands menu and icon to an AppIndicator. Impl holds the indicator
 * and menu and releases both when the Tray is destroyed. host_present asks, at call time, for a
 * registered StatusNotifier host on the session bus or an owner of the X11 system-tray selection.
 */
#include "app/desktop/tray.hpp"

// The library marks itself deprecated in favour of a successor that Debian 12 does not have.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <libayatana-appindicator/app-indicator.h>
#pragma GCC diagnostic pop

#include <gdk/gdkx.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "app/commands/setup.hpp"
#include "app/desktop/embedded_files.hpp"
#include "app/desktop/shell.hpp"
#include "app/desktop/window.hpp"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace corvanta::desktop {

namespace fs = std::filesystem;

struct Tray::Impl {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  ~Impl() {
    // Impl holds one reference to the indicator and the sunk menu reference; a partly filled Impl
    // from a failed create releases only what it has.
    if (indicator) g_object_unref(indicator);
    if (menu) gtk_widget_destroy(menu);
  }
};

namespace {

// The tray takes its image from a file: the 16x16 icon, written where the session keeps
// run-time files. Empty when it cannot be written (the item then has no image).
fs::path write_tray_icon() {
  // With a runtime folder of /run/user/1000, the image lands at
  // /run/user/1000/<kAppIdentifier>/icons/corvanta-tray.png.
  const fs::path dir = fs::path(g_get_user_runtime_dir()) / std::string(kAppIdentifier) / "icons";
  const fs::path file = dir / (std::string(kTrayId) + ".png");
  std::error_code ec;
  // The error is ignored here; a missing folder shows up as a failed write below.
  fs::create_directories(dir, ec);
  // The image is written to a .tmp file and then renamed, so the final name never holds a
  // half-written image.
  const fs::path temp = file.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << shell_file("/icons/16x16.png");
    // Returns an empty path if opening or writing the temporary file failed.
    if (!out) return {};
  }
  fs::rename(temp, file, ec);
  return ec ? fs::path() : file;
}

bool status_notifier_host_registered() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* answer = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr);
  g_object_unref(bus);
  if (!answer) return false;
  GVariant* value = nullptr;
  g_variant_get(answer, "(v)", &value);
  // The property arrives wrapped in a variant; any non-boolean value counts as no host.
  const bool registered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(answer);
  return registered;
}

bool xembed_tray_present() {
  GdkDisplay* display = gdk_display_get_default();
  // The selection exists only on X11; under any other display, or with none, the answer is false.
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  GdkScreen* screen = gdk_display_get_default_screen(display);
  // The selection is per screen, e.g. _NET_SYSTEM_TRAY_S0 for screen 0; any owner means an XEmbed
  // tray is running.
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  return XGetSelectionOwner(x, gdk_x11_get_xatom_by_name_for_display(display, selection.c_str())) != None;
}

}  // namespace

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tray::~Tray() = default;

Result<std::unique_ptr<Tray>> Tray::create(Shell& shell) {
  auto impl = std::make_unique<Impl>();

  GtkWidget* show = gtk_menu_item_new_with_label(kTrayShowLabel);
  GtkWidget* quit = gtk_menu_item_new_with_label(kTrayQuitLabel);
  impl->menu = gtk_menu_new();
  // On these early returns impl is destroyed, releasing whatever it already holds.
  if (!show || !quit || !impl->menu) return fail("the tray menu cannot be created");
  // Sinking the floating menu gives Impl a real reference, which its destructor drops.
  g_object_ref_sink(impl->menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), show);
  gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), quit);
  // The unary + turns the captureless lambda into a plain function pointer for G_CALLBACK; the
  // Shell must outlive the menu.
  g_signal_connect(show, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer s) { show_main_window(*static_cast<Shell*>(s)); }),
                   &shell);
  g_signal_connect(quit, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer s) { quit_program(*static_cast<Shell*>(s)); }),
                   &shell);
  gtk_widget_show_all(impl->menu);

  const fs::path icon = write_tray_icon();
  if (icon.empty()) std::fprintf(stderr, "[desktop] the tray icon's image cannot be written; the item has none\n");
  // Without a StatusNotifier host the library falls back to an XEmbed icon, whose set-up
  // reads past the end of the icon theme's search path unless the icon's folder is on it
  // already (libayatana-appindicator 0.5.92).
  if (!icon.empty()) gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icon.parent_path().c_str());
  // With an icon, the indicator is given the file's stem as the icon name and its folder as the
  // theme path: corvanta-tray.png in …/icons gives corvanta-tray.
  impl->indicator = icon.empty() ? app_indicator_new(kTrayId, "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS)
                                 : app_indicator_new_with_path(kTrayId, icon.stem().c_str(),
                                                               APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                               icon.parent_path().c_str());
  if (!impl->indicator) return fail("the tray icon cannot be created");
  app_indicator_set_title(impl->indicator, kTrayTitle);
  app_indicator_set_menu(impl->indicator, GTK_MENU(impl->menu));
  // A middle click activates the Show item, as if it had been picked from the menu.
  app_indicator_set_secondary_activate_target(impl->indicator, show);
  app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

// Both checks run afresh on each call, so a tray started after the program is still found.
bool Tray::host_present() const { return status_notifier_host_registered() || xembed_tray_present(); }

}  // namespace corvanta::desktop

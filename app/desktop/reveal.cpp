/*
 * Reveals a file in the desktop file manager. The path becomes an absolute file URI; the session
 * bus is asked whether org.freedesktop.FileManager1 is owned now or can be activated; if so,
 * ShowItems is sent without waiting and its callback opens the containing folder on error. Without
 * a bus or a file manager, the folder is opened at once with the default application for its URI.
 */
#include "app/desktop/reveal.hpp"

#include <gio/gio.h>

#include <cstdio>

namespace corvanta::desktop {
namespace {

constexpr const char* kFileManager = "org.freedesktop.FileManager1";

std::string uri_of(const std::string& path) {
  char* absolute = g_canonicalize_filename(path.c_str(), nullptr);
  char* uri = g_filename_to_uri(absolute, nullptr, nullptr);
  // Empty when the name cannot be written as a URI; reveal_in_file_manager treats empty as
  // failure.
  std::string out = uri ? uri : "";
  g_free(uri);
  g_free(absolute);
  return out;
}

Result<void> open_folder_of(const std::string& path) {
  char* absolute = g_canonicalize_filename(path.c_str(), nullptr);
  // The parent of /home/u/docs/a.txt is /home/u/docs; that folder is opened, not the file.
  char* folder = g_path_get_dirname(absolute);
  const std::string folder_uri = uri_of(folder);
  g_free(folder);
  g_free(absolute);
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(folder_uri.c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "no application opens folders";
    if (error) g_error_free(error);
    return fail(std::move(text));
  }
  return ok();
}

// Whether a file manager answers on the bus now, or would be started by it.
bool file_manager_on_bus(GDBusConnection* bus) {
  // NameHasOwner has a one-second timeout; a failed call falls through to the activatable check
  // instead of answering false.
  GVariant* owned = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kFileManager),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  if (owned) {
    gboolean has = FALSE;
    g_variant_get(owned, "(b)", &has);
    g_variant_unref(owned);
    if (has) return true;
  }
  // A name that is not running may still be listed here, so the bus can start it when ShowItems
  // arrives.
  GVariant* names = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ListActivatableNames", nullptr,
                                                G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  if (!names) return false;
  GVariantIter* iter = nullptr;
  const char* name = nullptr;
  bool found = false;
  g_variant_get(names, "(as)", &iter);
  while (!found && g_variant_iter_next(iter, "&s", &name)) found = g_strcmp0(name, kFileManager) == 0;
  g_variant_iter_free(iter);
  g_variant_unref(names);
  return found;
}

}  // namespace

Result<void> reveal_in_file_manager(const std::string& path) {
  const std::string uri = uri_of(path);
  // Checked first, so a path with no URI never reaches the bus.
  if (uri.empty()) return fail("the path cannot be written as a file address");
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus && file_manager_on_bus(bus)) {
    // ShowItems takes an array of URIs and a startup id; the id is sent empty.
    const char* uris[] = {uri.c_str(), nullptr};
    // Not waited for; should the file manager refuse, the folder opens instead.
    g_dbus_connection_call(
        bus, kFileManager, "/org/freedesktop/FileManager1", kFileManager, "ShowItems",
        g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          // The heap copy of the path belongs to this callback and is deleted on both the success
          // and error routes.
          auto* path = static_cast<std::string*>(data);
          GError* error = nullptr;
          GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (answer) g_variant_unref(answer);
          if (error) {
            std::fprintf(stderr, "[desktop] the file manager did not show the file (%s); opening its folder\n",
                         error->message);
            g_error_free(error);
            if (auto r = open_folder_of(*path); !r) {
              std::fprintf(stderr, "[desktop] the folder cannot be opened: %s\n", r.error().full().c_str());
            }
          }
          delete path;
        },
        new std::string(path));
    g_object_unref(bus);
    // ok() here only means the request was sent; its outcome is reported solely by the callback's
    // log lines.
    return ok();
  }
  if (bus) g_object_unref(bus);
  return open_folder_of(path);
}

}  // namespace corvanta::desktop

/*
 * Reports file drags over the web view to the page as "enter", "over", "leave" and "drop" events
 * on the drag channel, and leaves drags of anything else to WebKit. enable_file_drops connects
 * four handlers that share one heap DragState owned by the view. The first motion asks for the
 * uri-list so that "enter" carries paths; on_data uses the requested and dropping flags to tell
 * that answer from a drop's. A leave is put off by one idle turn, so a motion or drop that follows
 * it cancels it.
 */
#include "app/desktop/drag_drop.hpp"

#include <gtk/gtk.h>

#include "app/desktop/bridge_contract.hpp"
#include "app/desktop/shell.hpp"
#include "core/util/encoding.hpp"
#include "core/util/json.hpp"

namespace corvanta::desktop {
namespace {

constexpr guint kUriListInfo = 1;

// One drag over the view, from its first motion to its drop or leave.
struct DragState {
  Shell* shell = nullptr;
  bool inside = false;        // between the first motion and leave/drop
  bool requested = false;     // the paths were asked for on entering
  bool dropping = false;      // the paths asked for are the drop's
  guint leave_source = 0;     // a leave waits one turn: GTK sends it before every drop
  GtkTargetList* targets = nullptr;
};

void emit(DragState& d, std::string_view type, const std::vector<std::string>* paths) {
  Json e = Json::object();
  e["type"] = std::string(type);
  if (paths) e["paths"] = *paths;
  d.shell->events->push(std::string(bridge::kDragChannel), dump(e));
}

bool is_file_drag(GtkWidget* widget, GdkDragContext* context, DragState& d) {
  return gtk_drag_dest_find_target(widget, context, d.targets) != GDK_NONE;
}

gboolean on_motion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  auto& d = *static_cast<DragState*>(data);
  if (!is_file_drag(widget, context, d)) return FALSE;  // WebKit's
  if (d.leave_source) {  // a leave followed by a motion was only a hop between widgets
    g_source_remove(d.leave_source);
    d.leave_source = 0;
  }
  if (!d.inside) {
    d.inside = true;
    d.requested = true;
    d.dropping = false;
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);  // enter comes with them
  } else {
    emit(d, "over", nullptr);
  }
  // Offers a copy for every file motion; returning TRUE claims the motion for this handler.
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

void on_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
  auto& d = *static_cast<DragState*>(data);
  if (!d.inside || !is_file_drag(widget, context, d)) return;
  // Keeps handlers after this one from seeing a file drag's leave.
  g_signal_stop_emission_by_name(widget, "drag-leave");
  if (d.leave_source) g_source_remove(d.leave_source);
  d.leave_source = g_idle_add(
      [](gpointer p) -> gboolean {
        auto& state = *static_cast<DragState*>(p);
        state.leave_source = 0;
        // A drop begun in the meantime keeps inside set; on_data clears it when the drop's paths
        // arrive.
        if (state.inside && !state.dropping) {
          state.inside = false;
          emit(state, "leave", nullptr);
        }
        return G_SOURCE_REMOVE;
      },
      &d);
}

gboolean on_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  auto& d = *static_cast<DragState*>(data);
  if (!is_file_drag(widget, context, d)) return FALSE;
  d.dropping = true;
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void on_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint, guint time,
             gpointer data) {
  auto& d = *static_cast<DragState*>(data);
  // Neither an enter request nor a drop is waiting, so the data is left to other handlers.
  if (!d.requested && !d.dropping) return;  // not ours
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  std::vector<std::string> paths;
  const guchar* bytes = gtk_selection_data_get_data(selection);
  const gint length = gtk_selection_data_get_length(selection);
  // Missing or empty data still yields an event, with an empty path list.
  if (bytes && length > 0) paths = paths_from_uri_list({reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)});
  if (d.dropping) {
    d.dropping = false;
    d.requested = false;
    d.inside = false;
    emit(d, "drop", &paths);
    // Tells the source the drop succeeded and that it should not delete the data.
    gtk_drag_finish(context, TRUE, FALSE, time);
  } else {
    d.requested = false;
    emit(d, "enter", &paths);
  }
}

}  // namespace

std::vector<std::string> paths_from_uri_list(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    auto end = list.find('\n');
    std::string_view line = list.substr(0, end);
    // A last line without a newline gives npos: substr takes the rest and the loop then ends.
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    // file:///path or file://localhost/path; another host is not this machine's file.
    std::string_view rest;
    if (line.starts_with("file:///")) {
      rest = line.substr(7);
    } else if (line.starts_with("file://localhost/")) {
      rest = line.substr(16);
    } else {
      continue;
    }
    auto path = percent_decode(rest);
    // A line whose escapes do not decode, that decodes to nothing, or that holds a NUL byte (as
    // from "%00") is dropped.
    if (path && !path->empty() && path->find('\0') == std::string::npos) out.push_back(std::move(*path));
  }
  return out;
}

void enable_file_drops(Shell& shell) {
  auto* d = new DragState{&shell};
  d->targets = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add(d->targets, gdk_atom_intern_static_string("text/uri-list"), 0, kUriListInfo);
  GtkWidget* view = GTK_WIDGET(shell.view);
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), d);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), d);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), d);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), d);
  // Freed with the view; the destroy notify first removes a pending leave source, so its callback
  // never reads freed state.
  g_object_set_data_full(G_OBJECT(view), "corvanta-drag-state", d, [](gpointer p) {
    auto* state = static_cast<DragState*>(p);
    if (state->leave_source) g_source_remove(state->leave_source);
    gtk_target_list_unref(state->targets);
    delete state;
  });
}

}  // namespace corvanta::desktop

#include "app/desktop/window.hpp"

#include <cstdio>
#include <string_view>

#include "app/desktop/app_scheme.hpp"
#include "app/desktop/automation.hpp"
#include "app/desktop/bridge.hpp"
#include "app/desktop/bridge_contract.hpp"
#include "app/desktop/drag_drop.hpp"
#include "app/desktop/embedded_files.hpp"
#include "app/desktop/file_scheme.hpp"
#include "app/desktop/shell.hpp"
#include "app/desktop/tray.hpp"
#include "app/commands/setup.hpp"
#include "core/state/app_core.hpp"

namespace corvanta::desktop {
namespace {

bool is_app_address(const char* uri) { return uri && std::string_view(uri).starts_with(bridge::kAppPrefix); }

// The page stays the app's own: no navigation elsewhere (a link, a dropped file, a script),
// no new windows, no downloads.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (is_app_address(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        std::fprintf(stderr, "[desktop] navigation refused: %s\n", uri ? uri : "(none)");
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
        webkit_policy_decision_ignore(decision);  // would be a download
      } else {
        webkit_policy_decision_use(decision);
      }
      return TRUE;
    default:
      return FALSE;
  }
}

// Only the editing entries stay in the context menu: nothing that navigates, opens windows,
// downloads or inspects (the inspector stays in debug builds).
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* l = items; l; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    switch (webkit_context_menu_item_get_stock_action(item)) {
      case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
      case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
      case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
      case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
      case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
      case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
      case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
      case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
#ifndef NDEBUG
      case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
#endif
        break;
      default:
        webkit_context_menu_remove(menu, item);
    }
  }
  g_list_free(items);
  // Separators left at the ends or side by side say nothing.
  bool last_was_separator = true;
  GList* rest = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* l = rest; l; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    const bool separator = webkit_context_menu_item_is_separator(item);
    if (separator && (last_was_separator || !l->next)) {
      webkit_context_menu_remove(menu, item);
    } else {
      last_was_separator = separator;
    }
  }
  g_list_free(rest);
  return webkit_context_menu_get_n_items(menu) == 0;  // TRUE: no menu at all
}

// A page whose process died is loaded again, a few times at most, so a page that kills its
// process at once cannot keep the program busy reloading.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  static int reloads = 0;
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  const bool again = ++reloads <= 3;
  std::fprintf(stderr, "[desktop] the page's process ended (%s)%s\n",
               reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory", again ? "; loading it again" : "");
  if (again) webkit_web_view_load_uri(view, std::string(bridge::kStartPage).c_str());
}

// A close request hides the window when the tray setting is on and a tray exists to bring
// it back; otherwise the window closes, and with it the program (exit code 0). The setting
// is read anew at every close.
gboolean on_delete_event(GtkWidget* widget, GdkEvent*, gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  auto core = lookup_managed_core(shell.state);
  if (!core) {
    std::fprintf(stderr, "[desktop] broken invariant: no AppCore registered at a close request\n");
    std::abort();
  }
  if (!config_snapshot(*core).trayEnabled) return FALSE;
  if (shell.tray && shell.tray->host_present()) {
    gtk_widget_hide(widget);
    return TRUE;
  }
  // Hidden with no tray, the program could be neither reached nor ended.
  std::fprintf(stderr, "[desktop] no tray is shown on this desktop: closing the window ends the program\n");
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  shell.window = nullptr;
  shell.view = nullptr;
  quit_program(shell);
}

GList* window_icons() {
  GList* icons = nullptr;
  for (const char* key : {"/icons/16x16.png", "/icons/32x32.png", "/icons/48x48.png", "/icons/128x128.png",
                          "/icons/256x256.png"}) {
    const std::string png = shell_file(key);
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader && gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      icons = g_list_append(icons, g_object_ref(gdk_pixbuf_loader_get_pixbuf(loader)));
    }
    if (loader) g_object_unref(loader);
  }
  return icons;
}

}  // namespace

Result<void> create_main_window(Shell& shell) {
  auto core = lookup_managed_core(shell.state);
  if (!core) return fail("the window needs AppCore registered first");

  // The page's own storage lives beside the program's data, not under a name WebKit picks.
  const std::string data_dir = (core->data_dir / "webview").string();
  const std::string cache_dir = (std::filesystem::path(g_get_user_cache_dir()) / kAppIdentifier).string();
  WebKitWebsiteDataManager* data =
      webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  install_bridge(shell, content);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
#ifndef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#else
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif
  // Test builds: the page's console goes to standard output, where the tests read it.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, is_test_build());

  shell.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                            "settings", settings, "is-controlled-by-automation",
                                            shell.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(content);

  register_app_scheme(context, shell.view);
  register_file_scheme(context, shell.view, shell.allowed_files);
  if (shell.automation) allow_automation(context, shell.view);
  // Hand-made URIs never reach WebKit's own download machinery.
  g_signal_connect(context, "download-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }),
                   nullptr);
  g_object_unref(context);  // the view keeps it

  g_signal_connect(shell.view, "decide-policy", G_CALLBACK(on_decide_policy), &shell);
  g_signal_connect(shell.view, "context-menu", G_CALLBACK(on_context_menu), &shell);
  g_signal_connect(shell.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &shell);
  enable_file_drops(shell);

  GList* icons = window_icons();
  gtk_window_set_default_icon_list(icons);
  g_list_free_full(icons, g_object_unref);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  shell.window = GTK_WINDOW(window);
  gtk_window_set_title(shell.window, kWindowTitle);
  gtk_window_set_role(shell.window, "main");
  gtk_window_set_default_size(shell.window, kWindowWidth, kWindowHeight);
  GdkGeometry geometry{};
  geometry.min_width = kWindowMinWidth;
  geometry.min_height = kWindowMinHeight;
  gtk_window_set_geometry_hints(shell.window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(shell.window, GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(shell.view));
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), &shell);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), &shell);

  webkit_web_view_load_uri(shell.view, std::string(bridge::kStartPage).c_str());
  gtk_widget_show_all(window);
  gtk_window_present(shell.window);
  return ok();
}

void show_main_window(Shell& shell) {
  if (!shell.window) return;
  gtk_widget_show(GTK_WIDGET(shell.window));
  gtk_window_deiconify(shell.window);
  gtk_window_present(shell.window);
}

bool window_is_focused(const Shell& shell) { return shell.window && gtk_window_is_active(shell.window); }

bool window_is_visible(const Shell& shell) {
  return shell.window && gtk_widget_get_visible(GTK_WIDGET(shell.window)) && gtk_widget_get_mapped(GTK_WIDGET(shell.window));
}

}  // namespace corvanta::desktop

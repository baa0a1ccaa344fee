/*
 * Shows a native file chooser without blocking, and answers the reply channel once the person
 * responds. open_dialog checks the options, builds the chooser and passes a heap OpenDialog to the
 * "response" handler; that OpenDialog holds the chooser, the multiple flag and the reply.
 * on_response turns the chosen file names into JSON, sends them, then releases the chooser and the
 * OpenDialog.
 */
#include "app/desktop/dialogs.hpp"

#include <gtk/gtk.h>

#include "app/desktop/shell.hpp"

namespace corvanta::desktop {
namespace {

struct OpenDialog {
  GtkFileChooserNative* chooser;
  bool multiple;
  ReplyChannel reply;
};

void on_response(GtkNativeDialog*, gint response, gpointer data) {
  auto* dialog = static_cast<OpenDialog*>(data);
  // Stays null on cancel, on any response other than accept, and when a single-choice dialog
  // returned no names, so the page reads null.
  Json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog->chooser));
    Json paths = Json::array();
    for (GSList* l = names; l; l = l->next) paths.push_back(std::string(static_cast<const char*>(l->data)));
    g_slist_free_full(names, g_free);
    if (dialog->multiple) {
      answer = std::move(paths);
    } else if (!paths.empty()) {
      answer = paths[0];
    }
  }
  dialog->reply.send(CommandReply::value(dump(answer)));
  g_object_unref(dialog->chooser);
  delete dialog;
}

// True only when the key is present and holds the boolean true; a missing key, the string "true"
// or the number 1 all read as false.
bool flag(const Json& options, const char* key) {
  auto it = options.find(key);
  return it != options.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

void open_dialog(Shell& shell, const Json& options, ReplyChannel reply) {
  if (!options.is_object()) {
    reply.send(CommandReply::error("dialog.open needs its options"));
    return;
  }
  const bool directory = flag(options, "directory");
  const bool multiple = flag(options, "multiple");
  std::string title = directory ? "选择文件夹" : "选择文件";
  if (auto it = options.find("title"); it != options.end() && it->is_string()) title = it->get<std::string>();

  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.c_str(), shell.window, directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
      nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  // Owned from here by on_response, which frees it and the chooser after sending the one answer.
  auto* dialog = new OpenDialog{chooser, multiple, std::move(reply)};
  g_signal_connect(chooser, "response", G_CALLBACK(on_response), dialog);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace corvanta::desktop

#include "app/desktop/clipboard.hpp"

#include <gtk/gtk.h>

namespace corvanta::desktop {

void write_clipboard_text(const std::string& text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  // Kept after the program ends where a clipboard manager runs.
  gtk_clipboard_set_can_store(clipboard, nullptr, 0);
}

}  // namespace corvanta::desktop

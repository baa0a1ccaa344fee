#pragma once

#include <string>

namespace corvanta::desktop {

// The desktop's clipboard (the page's own clipboard interface wants a user gesture and a
// secure origin it may not have). Main thread.
void write_clipboard_text(const std::string& text);

}  // namespace corvanta::desktop

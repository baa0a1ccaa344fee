#pragma once

#include "app/commands/dispatcher.hpp"
#include "core/util/json.hpp"

namespace corvanta::desktop {

struct Shell;

// The native open dialog, asynchronous, on the main thread: several files, several folders
// or one folder ({multiple, directory, title?}). Answers the chosen path (one choice of a
// single-choice dialog), a list of paths, or null when cancelled.
void open_dialog(Shell& shell, const Json& options, ReplyChannel reply);

}  // namespace corvanta::desktop

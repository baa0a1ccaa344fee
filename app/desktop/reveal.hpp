#pragma once

#include <string>

#include "core/util/error.hpp"

namespace corvanta::desktop {

// Shows the file selected in the file manager: org.freedesktop.FileManager1.ShowItems on
// the session bus, else the file's folder opened with its default application. Never
// through a shell, and never waiting for the file manager; the error is the system's when
// nothing can be started.
Result<void> reveal_in_file_manager(const std::string& path);

}  // namespace corvanta::desktop

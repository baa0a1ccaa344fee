#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "app/commands/event_outlet.hpp"
#include "core/util/error.hpp"

namespace corvanta {

struct AppCore;
class AppState;
class Runtime;

inline constexpr std::string_view kAppIdentifier = "org.corvanta.desktop";

// The user's data folder joined with the application identifier; "." when the user's data
// folder cannot be found.
std::filesystem::path resolve_data_dir();

struct SetupInputs {
  std::shared_ptr<Runtime> runtime;  // where task commands and background work run
  EventOutlet::Writer event_writer;  // where events leave the back end
  // The shell's own step (tray icon), run after AppCore is registered; none for the runner.
  std::function<Result<void>(AppCore&)> shell_step;
};

// Creates the shared AppCore and connects it to the shell, in an order that matters: the
// outlet exists before anything can emit, the run time is stored before any command can
// start a task, AppCore is registered before the first command, and the network starts
// last, only when everything else worked. Runs once, on the main thread. The data folder's
// lock (DataFolderLock) is taken first and kept in `state`.
Result<std::shared_ptr<AppCore>> setup_app(AppState& state, SetupInputs inputs);

}  // namespace corvanta

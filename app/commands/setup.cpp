#include "app/commands/setup.hpp"

#include <cstdio>

#include "app/commands/app_state.hpp"
#include "app/commands/data_folder_lock.hpp"
#include "core/server/peer_service.hpp"
#include "core/platform/descriptor_limit.hpp"
#include "core/platform/folders.hpp"
#include "core/state/app_core.hpp"
#include "core/state/runtime.hpp"

namespace corvanta {

std::filesystem::path resolve_data_dir() {
  auto base = platform::user_data_dir();
  if (!base) return ".";
  return *base / kAppIdentifier;
}

Result<std::shared_ptr<AppCore>> setup_app(AppState& state, SetupInputs inputs) {
  if (!inputs.runtime) return fail("setup needs a run time");
  // Before anything is opened; without it the program keeps the smaller soft limit.
  if (auto raised = platform::raise_descriptor_limit(); !raised) {
    std::fprintf(stderr, "[setup] descriptor limit not raised: %s\n", raised.error().full().c_str());
  }

  const auto data_dir = resolve_data_dir();
  // Before anything in the folder is opened: a second program on it must change nothing.
  auto lock = DataFolderLock::acquire(data_dir);
  if (!lock) return fail(lock.error());
  auto opened = open_app_core(data_dir);
  if (!opened) return fail(opened.error());
  std::shared_ptr<AppCore> core = std::move(*opened);

  install_event_sink(*core, std::make_shared<EventOutlet>(std::move(inputs.event_writer)));

  std::shared_ptr<Runtime> previous;
  core->runtime.write([&](std::shared_ptr<Runtime>& kept) { previous = std::exchange(kept, inputs.runtime); });
  previous.reset();  // none at this point; released outside the lock all the same

  state.put(std::move(*lock));  // held as long as the shell keeps its state
  if (!state.put(core)) {
    std::fprintf(stderr, "[setup] an AppCore was registered already; the first one stays\n");
  }

  if (inputs.shell_step) {
    if (auto r = inputs.shell_step(*core); !r) return fail(r.error());
  }

  spawn_on(inputs.runtime->executor(), startup_task(core));
  return core;
}

}  // namespace corvanta

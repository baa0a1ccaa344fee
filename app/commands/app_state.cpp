#include "app/commands/app_state.hpp"

namespace corvanta {

void AppState::clear() {
  std::unordered_map<const void*, std::shared_ptr<void>> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(entries_);
  }
  // The entries are released here, outside the lock: a destructor may take other locks.
}

std::shared_ptr<AppCore> lookup_managed_core(const AppState& state) { return state.get<AppCore>(); }

}  // namespace corvanta

#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>

namespace corvanta {

struct AppCore;

// The shell's registry of shared state, one entry per type. Commands find AppCore here.
class AppState {
 public:
  // Registers `value` under its type; a second registration of a type keeps the first and
  // answers false.
  template <class T>
  bool put(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return entries_.try_emplace(type_key<T>(), std::move(value)).second;
  }

  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(type_key<T>());
    if (it == entries_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // Drops every entry; the runner calls it while shutting down so AppCore can close.
  void clear();

 private:
  // One address per type; unlike typeid it also works while the type is incomplete.
  template <class T>
  static const void* type_key() {
    static const char key = 0;
    return &key;
  }

  mutable std::mutex mutex_;
  std::unordered_map<const void*, std::shared_ptr<void>> entries_;  // guarded by mutex_
};

// The registered AppCore, or null when none is registered.
std::shared_ptr<AppCore> lookup_managed_core(const AppState& state);

}  // namespace corvanta

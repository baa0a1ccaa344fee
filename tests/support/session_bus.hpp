#pragma once

// The services of a desktop session, played by the test on a session bus: served from a
// thread of their own, so that the program's calls are answered while the test waits on it.

#include <gio/gio.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace corvanta::test {

// What answers the calls to one object on the bus.
class BusObject {
 public:
  virtual ~BusObject() = default;
  virtual void on_call(GDBusConnection* bus, const char* sender, std::string_view interface, std::string_view method,
                       GVariant* params, GDBusMethodInvocation* invocation) = 0;
  virtual GVariant* on_property(std::string_view interface, std::string_view name);
};

// Every interface of the <node> `xml` at `path`, answered by `object`.
void export_object(GDBusConnection* bus, const char* path, const char* xml, BusObject& object);
void own_name(GDBusConnection* bus, const char* name);

// A connection to the bus and the thread that serves it. The objects it serves must outlive it.
class BusServices {
 public:
  // `setup` exports the objects on the serving thread, before the constructor returns; it
  // is not called when the bus cannot be reached.
  BusServices(const std::string& address, const std::function<void(GDBusConnection*)>& setup);
  ~BusServices();
  BusServices(const BusServices&) = delete;
  BusServices& operator=(const BusServices&) = delete;

  GDBusConnection* bus() const { return bus_; }

 private:
  GMainContext* context_ = g_main_context_new();
  GMainLoop* loop_ = g_main_loop_new(context_, FALSE);
  GDBusConnection* bus_ = nullptr;
  std::mutex mutex_;
  std::condition_variable ready_cv_;
  bool ready_ = false;  // guarded by mutex_
  std::thread thread_;
};

// A tray host, as a desktop's panel is one: the StatusNotifierWatcher the program registers
// its item with, and a reader of that item's properties and menu.
class FakeTray : public BusObject {
 public:
  struct Item {
    std::string service, path;
  };
  void serve(GDBusConnection* bus);  // in BusServices' setup

  std::optional<Item> item();
  std::optional<std::string> item_property(const std::string& name);
  std::vector<std::pair<int, std::string>> menu_items();  // id, label
  bool click_menu_item(int id);
  bool click_menu_label(const std::string& label);

  void on_call(GDBusConnection* bus, const char* sender, std::string_view interface, std::string_view method,
               GVariant* params, GDBusMethodInvocation* invocation) override;
  GVariant* on_property(std::string_view interface, std::string_view name) override;

 private:
  GDBusConnection* bus_ = nullptr;
  std::mutex mutex_;
  std::optional<Item> item_;  // guarded by mutex_
};

}  // namespace corvanta::test

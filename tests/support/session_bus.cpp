/*
 * Plays desktop-session services for tests on a private GDBus connection. BusServices opens the
 * connection on a thread of its own with its own main context, runs the caller's setup there, and
 * keeps that context's loop running until destruction, so exported objects answer while the test
 * thread blocks. export_object routes method calls and property reads of the exported interfaces
 * to a BusObject's virtuals, and own_name claims a well-known name. FakeTray is one such object:
 * it stands in for the StatusNotifierWatcher and records the item the program registers. From the
 * test thread it then reads that item's properties and dbusmenu, and clicks menu entries.
 */
#include "support/session_bus.hpp"

namespace corvanta::test {

// Objects that do not override this answer every property read with no value.
GVariant* BusObject::on_property(std::string_view, std::string_view) { return nullptr; }

void export_object(GDBusConnection* bus, const char* path, const char* xml, BusObject& object) {
  // Static, so the table outlives every registration made with it. All exported objects share it
  // and are told apart by the user data, which is the BusObject.
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection* connection, const char* sender, const char*, const char* interface, const char* method,
         GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
        static_cast<BusObject*>(data)->on_call(connection, sender, interface, method, params, invocation);
      },
      [](GDBusConnection*, const char*, const char*, const char* interface, const char* property, GError**,
         gpointer data) { return static_cast<BusObject*>(data)->on_property(interface, property); },
      nullptr,
      {}};
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
  for (GDBusInterfaceInfo** i = node->interfaces; *i; ++i) {
    // One registration per interface of the node, all at the same path and answered by the same
    // object. The returned registration ids are dropped, so nothing here unregisters them.
    g_dbus_connection_register_object(bus, path, *i, &vtable, &object, nullptr, nullptr);
  }
  // The connection holds its own reference to each registered interface info, so the parsed node
  // can be released at once.
  g_dbus_node_info_unref(node);
}

void own_name(GDBusConnection* bus, const char* name) {
  // Asks the bus daemon for the name with a 5000 ms timeout. The reply, or null on failure or
  // timeout, is released unread, so the caller is not told whether the name was obtained.
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "RequestName", g_variant_new("(su)", name, 4u), nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (r) g_variant_unref(r);
}

// --- BusServices -------------------------------------------------------------------------

BusServices::BusServices(const std::string& address, const std::function<void(GDBusConnection*)>& setup) {
  // setup is captured by reference. It is called only before ready_ is set, and the constructor
  // blocks until then, so the caller's function is still alive when it runs. Everything in this
  // lambda runs on the serving thread.
  thread_ = std::thread([this, address, &setup] {
    // Making context_ this thread's default means the connection created next dispatches its calls
    // on context_, which only loop_ on this thread runs.
    g_main_context_push_thread_default(context_);
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    // When the address cannot be reached, bus_ stays null and setup is skipped. The constructor
    // still returns, and bus() then gives null.
    if (bus_) setup(bus_);
    {
      std::lock_guard lock(mutex_);
      // Set under the mutex so the waiting constructor cannot miss it between checking the flag
      // and going to sleep.
      ready_ = true;
    }
    ready_cv_.notify_all();
    // Blocks here serving calls until the destructor quits loop_. The connection is then closed
    // and released on this same thread.
    g_main_loop_run(loop_);
    if (bus_) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    g_main_context_pop_thread_default(context_);
  });
  std::unique_lock lock(mutex_);
  // The predicate covers spurious wakeups and the case where the thread sets ready_ before the
  // wait starts.
  ready_cv_.wait(lock, [&] { return ready_; });
}

BusServices::~BusServices() {
  // The quit is queued onto context_, so it runs on the serving thread inside its own loop.
  // Returning G_SOURCE_REMOVE makes it run once.
  g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }, loop_);
  // Joined before the loop and context are unreferenced, since the thread uses both until it pops
  // the context.
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

// --- FakeTray ----------------------------------------------------------------------------

namespace {

constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

}  // namespace

void FakeTray::serve(GDBusConnection* bus) {
  bus_ = bus;
  export_object(bus, "/StatusNotifierWatcher", kWatcherXml, *this);
  // Exported before the name is claimed, so a client that sees the name can call the watcher at
  // once.
  own_name(bus, "org.kde.StatusNotifierWatcher");
}

void FakeTray::on_call(GDBusConnection*, const char* sender, std::string_view, std::string_view method,
                       GVariant* params, GDBusMethodInvocation* invocation) {
  // Every method, RegisterStatusNotifierHost included, gets an empty reply. Only item registration
  // changes state.
  if (method == "RegisterStatusNotifierItem") {
    const char* service = nullptr;
    // &s borrows the string from params without copying it; the Item built below copies it.
    g_variant_get(params, "(&s)", &service);
    // A path alone names an object of the caller's own connection.
    Item item = service[0] == '/' ? Item{sender, service} : Item{service, "/StatusNotifierItem"};
    std::lock_guard lock(mutex_);
    // Only the latest registration is kept, so a second item replaces the first. For "org.x.App"
    // the item is {"org.x.App", "/StatusNotifierItem"}; for "/Tray" from sender ":1.7" it is
    // {":1.7", "/Tray"}.
    item_ = item;
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* FakeTray::on_property(std::string_view, std::string_view name) {
  if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (name == "ProtocolVersion") return g_variant_new_int32(0);
  // Any other name, in practice RegisteredStatusNotifierItems, gets an array holding service and
  // path joined, e.g. ":1.7/Tray". The array is empty before any registration.
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE_STRING_ARRAY);
  std::lock_guard lock(mutex_);
  if (item_) g_variant_builder_add(&items, "s", (item_->service + item_->path).c_str());
  return g_variant_builder_end(&items);
}

std::optional<FakeTray::Item> FakeTray::item() {
  std::lock_guard lock(mutex_);
  return item_;
}

std::optional<std::string> FakeTray::item_property(const std::string& name) {
  auto found = item();
  // Null when no item has registered, or before serve has stored the connection.
  if (!found || !bus_) return std::nullopt;
  // The expected reply type "(v)" makes GDBus treat a reply of any other type as a failure, which
  // yields null.
  GVariant* r = g_dbus_connection_call_sync(bus_, found->service.c_str(), found->path.c_str(),
                                            "org.freedesktop.DBus.Properties", "Get",
                                            g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()),
                                            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!r) return std::nullopt;
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  std::optional<std::string> out;
  // Only strings and object paths are returned, e.g. the Menu property's path. Any other type
  // gives nullopt.
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)) {
    out = g_variant_get_string(v, nullptr);
  }
  g_variant_unref(v);
  g_variant_unref(r);
  return out;
}

std::vector<std::pair<int, std::string>> FakeTray::menu_items() {
  std::vector<std::pair<int, std::string>> out;
  auto found = item();
  auto menu = item_property("Menu");
  if (!found || !menu) return out;
  // GetLayout from the root id 0 with depth -1 and no property filter. The reply's second child is
  // the layout: id, properties, children.
  GVariant* r = g_dbus_connection_call_sync(bus_, found->service.c_str(), menu->c_str(), "com.canonical.dbusmenu",
                                            "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                                            nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!r) return out;
  GVariant* layout = g_variant_get_child_value(r, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  // Only the root's direct children are read. Each is a variant boxing its own (id, properties,
  // children), and entries without a label are skipped.
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    g_variant_get_child(child, 0, "i", &id);
    GVariant* props = g_variant_get_child_value(child, 1);
    const char* label = nullptr;
    // &s points into props, so emplace_back copies label before props is released.
    if (g_variant_lookup(props, "label", "&s", &label)) out.emplace_back(id, label);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(r);
  return out;
}

bool FakeTray::click_menu_item(int id) {
  auto found = item();
  auto menu = item_property("Menu");
  if (!found || !menu) return false;
  // Sends a dbusmenu "clicked" event to the item's menu, with an int32 zero as data and a
  // timestamp of 0.
  GVariant* r = g_dbus_connection_call_sync(bus_, found->service.c_str(), menu->c_str(), "com.canonical.dbusmenu",
                                            "Event", g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u),
                                            nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  // True means only that the call was answered, not that the program acted on it.
  if (!r) return false;
  g_variant_unref(r);
  return true;
}

bool FakeTray::click_menu_label(const std::string& label) {
  for (const auto& [id, text] : menu_items()) {
    // The first entry with exactly that label wins; the result is false when none matches.
    if (text == label) return click_menu_item(id);
  }
  return false;
}

}  // namespace corvanta::test

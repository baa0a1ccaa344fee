/*
 * Provides the fixtures for the window tests. One display session per process is started on first
 * use and shared, and a program started without it throws with the reason it failed. Fake desktop
 * services export notification, file manager and optional tray objects on a given bus and record
 * what the shell asks of them for later inspection. WindowProgram drives the page through its
 * driver by running scripts that call the injected bridge and report back as {ok, value} or {ok,
 * error}.
 */
#include "window_harness.hpp"

#include <mutex>
#include <stdexcept>

#include "support/sandbox.hpp"

#ifndef CORVANTA_SCREENSHOT_DIR
#define CORVANTA_SCREENSHOT_DIR "."
#endif

namespace corvanta::test {

namespace fs = std::filesystem;

namespace {

// Members are initialized in declaration order. The session's initializer uses both dir and why,
// so both must be declared before it. Destruction in reverse order ends the session before its
// directory goes.
struct SharedDisplay {
  TempDir dir;
  std::string why;
  std::unique_ptr<DisplaySession> session = DisplaySession::start(dir.path(), DisplaySession::Bus::Session, why);
};

// A function-local static, so the session is started once, on the first call, and that outcome is
// kept for the rest of the process.
SharedDisplay& shared() {
  static SharedDisplay slot;
  return slot;
}

}  // namespace

// Null when the session could not start. display_unavailable then gives the reason.
DisplaySession* shared_display() { return shared().session.get(); }
const std::string& display_unavailable() { return shared().why; }

// Without a build-defined directory, screenshots go to the working directory as "<name>.png".
fs::path screenshot_file(const std::string& name) { return fs::path(CORVANTA_SCREENSHOT_DIR) / (name + ".png"); }

// --- FakeDesktopServices ----------------------------------------------------------------

namespace {

// Introspection data for the standard notification interface. Notify takes the application name,
// the id to replace, the icon, summary, body, actions, hints and timeout, and returns an id.
constexpr const char* kNotificationsXml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";

// Both methods take a list of URIs and a startup id.
constexpr const char* kFileManagerXml = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>)";

}  // namespace

// Bus calls may arrive while a test reads the records, so both lists are read and written only
// under the mutex.
struct FakeDesktopServices::Impl : BusObject {
  std::mutex mutex;
  std::vector<Notification> notifications;      // guarded by mutex
  std::vector<std::vector<std::string>> shown;  // guarded by mutex
  FakeTray tray;
  std::unique_ptr<BusServices> services;  // last: it stops serving before the objects go

  void on_call(GDBusConnection*, const char*, std::string_view interface, std::string_view method, GVariant* params,
               GDBusMethodInvocation* invocation) override {
    if (interface == "org.freedesktop.Notifications") {
      if (method == "GetCapabilities") {
        // A NULL-terminated array, as the "^as" format expects.
        const char* caps[] = {"body", "body-markup", nullptr};
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
      } else if (method == "GetServerInformation") {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "corvanta-tests", "1", "1.2"));
      } else if (method == "Notify") {
        const char *app, *icon, *summary, *body;
        guint32 replaces;
        // The "&s" strings borrow from params and are copied into the record before the call
        // returns. The NULLs skip the actions, hints and timeout.
        g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr, nullptr, nullptr);
        {
          std::lock_guard lock(mutex);
          notifications.push_back({app, summary, body});
        }
        // Always answers id 7 and ignores the replaces id.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
      } else {
        // CloseNotification is answered with an empty reply.
        g_dbus_method_invocation_return_value(invocation, nullptr);
      }
    } else {  // the file manager
      GVariantIter* uris = nullptr;
      const char* startup = nullptr;
      // Both file manager methods have the same (as s) signature, so they are parsed once. Only
      // ShowItems is recorded, and ShowFolders is answered without being kept.
      g_variant_get(params, "(as&s)", &uris, &startup);
      std::vector<std::string> list;
      const char* uri = nullptr;
      while (g_variant_iter_next(uris, "&s", &uri)) list.emplace_back(uri);
      g_variant_iter_free(uris);
      if (method == "ShowItems") {
        std::lock_guard lock(mutex);
        shown.push_back(std::move(list));
      }
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }
};

FakeDesktopServices::FakeDesktopServices(const std::string& bus_address, Options options)
    : impl_(std::make_unique<Impl>()) {
  // The callback gets the bus connection and exports the objects before owning their names. The
  // file manager is always served, while notifications and the tray depend on the options.
  impl_->services = std::make_unique<BusServices>(bus_address, [&](GDBusConnection* bus) {
    if (options.notifications) {
      export_object(bus, "/org/freedesktop/Notifications", kNotificationsXml, *impl_);
      own_name(bus, "org.freedesktop.Notifications");
    }
    export_object(bus, "/org/freedesktop/FileManager1", kFileManagerXml, *impl_);
    own_name(bus, "org.freedesktop.FileManager1");
    if (options.tray) impl_->tray.serve(bus);
  });
}

FakeDesktopServices::~FakeDesktopServices() = default;

// Returns a copy taken under the lock, so the caller holds a snapshot unaffected by later calls.
std::vector<FakeDesktopServices::Notification> FakeDesktopServices::notifications() {
  std::lock_guard lock(impl_->mutex);
  return impl_->notifications;
}

std::vector<std::vector<std::string>> FakeDesktopServices::shown_items() {
  std::lock_guard lock(impl_->mutex);
  return impl_->shown;
}

std::optional<FakeTray::Item> FakeDesktopServices::tray_item() { return impl_->tray.item(); }
std::optional<std::string> FakeDesktopServices::item_property(const std::string& name) {
  return impl_->tray.item_property(name);
}
std::vector<std::pair<int, std::string>> FakeDesktopServices::menu_items() { return impl_->tray.menu_items(); }
bool FakeDesktopServices::click_menu_item(int id) { return impl_->tray.click_menu_item(id); }

// --- WindowProgram ----------------------------------------------------------------------

namespace {

// Throws with the start failure's reason instead of building a program without a display.
const DisplaySession& session_or_throw() {
  DisplaySession* session = shared_display();
  if (!session) throw std::runtime_error("no display session: " + display_unavailable());
  return *session;
}

}  // namespace

WindowProgram::WindowProgram(const fs::path& root, Options options)
    : DesktopProgram(session_or_throw(), root, std::move(options)) {}

// Waits up to 30 seconds for the document to finish loading and for the bridge object to be
// present.
bool WindowProgram::attach(std::string& why) {
  return DesktopProgram::attach(
      why, "return document.readyState === 'complete' && typeof window.corvanta === 'object';", 30s);
}

Json WindowProgram::invoke(const std::string& cmd, const Json& args) {
  // The driver appends the completion callback as the last argument. An undefined result is sent
  // as null so that value is always present, and the rejection reason is passed as it is.
  return driver().execute_async(
      "const [cmd, args, done] = arguments;"
      "window.corvanta.invoke(cmd, args).then("
      "  (v) => done({ ok: true, value: v === undefined ? null : v }),"
      "  (e) => done({ ok: false, error: e }));",
      Json::array({cmd, args}));
}

Json WindowProgram::call(const std::string& member, const Json& arg) {
  // Walks a dotted path and keeps the owner, so "a.b" calls window.corvanta.a.b with a as its
  // receiver. A null arg calls with no arguments. Starting from a resolved promise turns a
  // synchronous throw into a rejection, and errors are sent as strings.
  return driver().execute_async(
      "const [path, arg, done] = arguments;"
      "let owner = window.corvanta, target = owner;"
      "for (const part of path.split('.')) { owner = target; target = target[part]; }"
      "Promise.resolve().then(() => (arg === null ? target.call(owner) : target.call(owner, arg))).then("
      "  (v) => done({ ok: true, value: v === undefined ? null : v }),"
      "  (e) => done({ ok: false, error: typeof e === 'string' ? e : String(e) }));",
      Json::array({member, arg}));
}

void WindowProgram::settle_paint() {
  // Resolves after two animation frames, giving the page a frame in which to paint recent changes
  // before the caller continues.
  driver().execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
}

bool WindowProgram::wait_for_error_text(const std::string& text, std::chrono::milliseconds timeout) const {
  // Polls the collected error text until it contains text or the timeout ends, and returns whether
  // it appeared.
  return wait_until([&] { return errors().find(text) != std::string::npos; }, timeout);
}

}  // namespace corvanta::test

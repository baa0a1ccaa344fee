#include "window_harness.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <stdexcept>

#include "support/http_client.hpp"
#include "support/sandbox.hpp"

#ifndef CORVANTA_AUTOMATION_BIN
#define CORVANTA_AUTOMATION_BIN ""
#endif
#ifndef CORVANTA_SCREENSHOT_DIR
#define CORVANTA_SCREENSHOT_DIR "."
#endif

extern char** environ;

namespace corvanta::test {

namespace fs = std::filesystem;

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

std::uint16_t free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("no loopback port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

namespace {

bool on_path(const char* program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= dirs.size();) {
    auto end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    if (::access((fs::path(dirs.substr(start, end - start)) / program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// One line from a pipe, within the deadline.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace

// --- ChildProcess -----------------------------------------------------------------------

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::string> env, const fs::path& out,
                           const fs::path& err, int pass_fd) {
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(s.data());
  e.push_back(nullptr);
  int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out_fd < 0 || err_fd < 0) throw std::runtime_error("cannot open output files");
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);  // its helpers (web processes) end with it
    int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    if (pass_fd >= 0) ::fcntl(pass_fd, F_SETFD, 0);
    ::execvpe(a[0], a.data(), e.data());
    ::_exit(127);
  }
  ::close(out_fd);
  ::close(err_fd);
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      ::kill(-pid_, SIGKILL);  // whatever of its group is left
      return status_;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

bool ChildProcess::running() { return !wait_exit(0ms); }

ChildProcess::~ChildProcess() {
  if (pid_ <= 0 || status_) return;
  ::kill(-pid_, SIGTERM);
  if (!wait_exit(5s)) {
    ::kill(-pid_, SIGKILL);
    wait_exit(5s);
  }
}

// --- DisplaySession ---------------------------------------------------------------------

namespace {
struct SessionSlot {
  std::unique_ptr<DisplaySession> session;
  std::string why;
  bool tried = false;
};
SessionSlot& session_slot() {
  static SessionSlot slot;
  return slot;
}
}  // namespace

DisplaySession* DisplaySession::get() {
  auto& slot = session_slot();
  if (!slot.tried) {
    slot.tried = true;
    std::unique_ptr<DisplaySession> s(new DisplaySession());
    if (s->start(slot.why)) slot.session = std::move(s);
  }
  return slot.session.get();
}

const std::string& DisplaySession::unavailable() {
  get();
  return session_slot().why;
}

DisplaySession::~DisplaySession() {
  bus_daemon_.reset();
  xvfb_.reset();
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

bool DisplaySession::start(std::string& why) {
  for (const char* tool : {"Xvfb", "dbus-daemon", "WebKitWebDriver", "import"}) {
    if (!on_path(tool)) {
      why = std::string(tool) + " is not installed (scripts/install-deps.sh installs it)";
      return false;
    }
  }
  if (std::string(CORVANTA_AUTOMATION_BIN).empty()) {
    why = "the test build of the program was not built";
    return false;
  }
  char tmpl[] = "/tmp/corvanta-display-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    why = "no temporary folder";
    return false;
  }
  dir_ = tmpl;
  const std::vector<std::string> env = {"PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};

  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  xvfb_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(p[1]), "-screen", "0", "1600x1000x24", "-nolisten",
                               "tcp", "-noreset"},
      env, dir_ / "xvfb.out", dir_ / "xvfb.err", p[1]);
  ::close(p[1]);
  auto number = read_line(p[0], 20s);
  ::close(p[0]);
  if (!number || number->empty()) {
    why = "Xvfb did not start: " + read_file(dir_ / "xvfb.err");
    return false;
  }
  display_ = ":" + *number;

  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  bus_daemon_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile",
                               "--print-address=" + std::to_string(p[1])},
      env, dir_ / "bus.out", dir_ / "bus.err", p[1]);
  ::close(p[1]);
  auto address = read_line(p[0], 20s);
  ::close(p[0]);
  if (!address || address->empty()) {
    why = "dbus-daemon did not start: " + read_file(dir_ / "bus.err");
    return false;
  }
  bus_ = *address;
  return true;
}

// --- FakeDesktopServices ----------------------------------------------------------------

namespace {

constexpr const char* kServicesXml = R"(<node>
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
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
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

struct FakeDesktopServices::Impl {
  std::string address;
  Options options;
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GDBusConnection* bus = nullptr;
  std::thread thread;

  std::mutex mutex;
  std::condition_variable ready_cv;
  bool ready = false;
  std::vector<Notification> notifications;          // guarded by mutex
  std::vector<std::vector<std::string>> shown;      // guarded by mutex
  std::optional<TrayItem> item;                     // guarded by mutex

  static void on_call(GDBusConnection*, const char* sender, const char*, const char* interface, const char* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string_view iface(interface), name(method);
    if (iface == "org.freedesktop.Notifications") {
      if (name == "GetCapabilities") {
        const char* caps[] = {"body", "body-markup", nullptr};
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
      } else if (name == "GetServerInformation") {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "corvanta-tests", "1", "1.2"));
      } else if (name == "Notify") {
        const char *app, *icon, *summary, *body;
        guint32 replaces;
        g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr, nullptr, nullptr);
        {
          std::lock_guard lock(self->mutex);
          self->notifications.push_back({app, summary, body});
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
      } else {
        g_dbus_method_invocation_return_value(invocation, nullptr);
      }
    } else if (iface == "org.freedesktop.FileManager1") {
      GVariantIter* uris = nullptr;
      const char* startup = nullptr;
      g_variant_get(params, "(as&s)", &uris, &startup);
      std::vector<std::string> list;
      const char* uri = nullptr;
      while (g_variant_iter_next(uris, "&s", &uri)) list.emplace_back(uri);
      g_variant_iter_free(uris);
      if (name == "ShowItems") {
        std::lock_guard lock(self->mutex);
        self->shown.push_back(std::move(list));
      }
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {  // the tray's watcher
      if (name == "RegisterStatusNotifierItem") {
        const char* service = nullptr;
        g_variant_get(params, "(&s)", &service);
        TrayItem item = service[0] == '/' ? TrayItem{sender, service} : TrayItem{service, "/StatusNotifierItem"};
        std::lock_guard lock(self->mutex);
        self->item = item;
      }
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  static GVariant* on_property(GDBusConnection*, const char*, const char*, const char*, const char* property, GError**,
                               gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string_view name(property);
    if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    std::lock_guard lock(self->mutex);
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE_STRING_ARRAY);
    if (self->item) g_variant_builder_add(&items, "s", (self->item->service + self->item->path).c_str());
    return g_variant_builder_end(&items);
  }

  void run() {
    g_main_context_push_thread_default(context);
    bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (bus) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kServicesXml, nullptr);
      static const GDBusInterfaceVTable vtable = {&Impl::on_call, &Impl::on_property, nullptr, {}};
      struct Service {
        const char* name;
        const char* path;
        int interface;
        bool wanted;
      };
      const Service services[] = {
          {"org.freedesktop.Notifications", "/org/freedesktop/Notifications", 0, options.notifications},
          {"org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", 1, true},
          {"org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", 2, options.tray}};
      for (const auto& s : services) {
        if (!s.wanted) continue;
        g_dbus_connection_register_object(bus, s.path, node->interfaces[s.interface], &vtable, this, nullptr, nullptr);
        GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", s.name, 4u),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (r) g_variant_unref(r);
      }
      g_dbus_node_info_unref(node);
    }
    {
      std::lock_guard lock(mutex);
      ready = true;
    }
    ready_cv.notify_all();
    g_main_loop_run(loop);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(context);
  }
};

FakeDesktopServices::FakeDesktopServices(const std::string& bus_address, Options options) : impl_(std::make_unique<Impl>()) {
  impl_->address = bus_address;
  impl_->options = options;
  impl_->thread = std::thread([this] { impl_->run(); });
  std::unique_lock lock(impl_->mutex);
  impl_->ready_cv.wait(lock, [&] { return impl_->ready; });
}

FakeDesktopServices::~FakeDesktopServices() {
  g_main_context_invoke(impl_->context, [](gpointer loop) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }, impl_->loop);
  impl_->thread.join();
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

std::vector<FakeDesktopServices::Notification> FakeDesktopServices::notifications() {
  std::lock_guard lock(impl_->mutex);
  return impl_->notifications;
}

std::vector<std::vector<std::string>> FakeDesktopServices::shown_items() {
  std::lock_guard lock(impl_->mutex);
  return impl_->shown;
}

std::optional<FakeDesktopServices::TrayItem> FakeDesktopServices::tray_item() {
  std::lock_guard lock(impl_->mutex);
  return impl_->item;
}

std::optional<std::string> FakeDesktopServices::item_property(const std::string& name) {
  auto item = tray_item();
  if (!item || !impl_->bus) return std::nullopt;
  GVariant* r = g_dbus_connection_call_sync(impl_->bus, item->service.c_str(), item->path.c_str(),
                                            "org.freedesktop.DBus.Properties", "Get",
                                            g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()),
                                            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!r) return std::nullopt;
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  std::optional<std::string> out;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)) {
    out = g_variant_get_string(v, nullptr);
  }
  g_variant_unref(v);
  g_variant_unref(r);
  return out;
}

std::vector<std::pair<int, std::string>> FakeDesktopServices::menu_items() {
  std::vector<std::pair<int, std::string>> out;
  auto item = tray_item();
  auto menu = item_property("Menu");
  if (!item || !menu) return out;
  GVariant* r = g_dbus_connection_call_sync(impl_->bus, item->service.c_str(), menu->c_str(), "com.canonical.dbusmenu",
                                            "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                                            nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!r) return out;
  GVariant* layout = g_variant_get_child_value(r, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    props = g_variant_get_child_value(child, 1);
    const char* label = nullptr;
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

bool FakeDesktopServices::click_menu_item(int id) {
  auto item = tray_item();
  auto menu = item_property("Menu");
  if (!item || !menu) return false;
  GVariant* r = g_dbus_connection_call_sync(impl_->bus, item->service.c_str(), menu->c_str(), "com.canonical.dbusmenu",
                                            "Event", g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u),
                                            nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!r) return false;
  g_variant_unref(r);
  return true;
}

// --- WebDriver --------------------------------------------------------------------------

Json WebDriver::command(const std::string& method, const std::string& path, const Json& body) {
  HttpConnection http(port_);
  auto reply = http.request(method, "/session/" + session_ + path, body.is_null() ? "" : body.dump(),
                            {{"content-type", "application/json; charset=utf-8"}});
  Json answer = Json::parse(reply.body);
  if (reply.status != 200) throw std::runtime_error("WebDriver " + path + ": " + reply.body);
  return answer["value"];
}

Json WebDriver::execute(const std::string& script, const Json& args) {
  return command("POST", "/execute/sync", Json{{"script", script}, {"args", args}});
}

Json WebDriver::execute_async(const std::string& script, const Json& args) {
  return command("POST", "/execute/async", Json{{"script", script}, {"args", args}});
}

std::string WebDriver::url() { return command("GET", "/url", nullptr).get<std::string>(); }

// --- DesktopProgram ---------------------------------------------------------------------

DesktopProgram::DesktopProgram(const fs::path& root, Options options)
    : root_(root), data_folder_(root / "data" / "org.corvanta.desktop") {
  DisplaySession* session = DisplaySession::get();
  if (!session) throw std::runtime_error("no display session: " + DisplaySession::unavailable());
  for (const char* d : {"home", "data", "config", "cache", "runtime"}) fs::create_directories(root / d);
  ::chmod((root / "runtime").c_str(), 0700);
  std::vector<std::string> env = {
      "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
      "LANG=C.UTF-8",
      "DISPLAY=" + session->display(),
      "DBUS_SESSION_BUS_ADDRESS=" + session->bus_address(),
      "HOME=" + (root / "home").string(),
      "XDG_DATA_HOME=" + (root / "data").string(),
      "XDG_CONFIG_HOME=" + (root / "config").string(),
      "XDG_CACHE_HOME=" + (root / "cache").string(),
      "XDG_RUNTIME_DIR=" + (root / "runtime").string(),
  };
  std::vector<std::string> argv = {CORVANTA_AUTOMATION_BIN};
  if (options.automation) {
    inspector_port_ = free_loopback_port();
    env.push_back("WEBKIT_INSPECTOR_SERVER=127.0.0.1:" + std::to_string(inspector_port_));
    argv.emplace_back("--automation");
  }
  for (const char* passed : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* value = std::getenv(passed)) env.push_back(std::string(passed) + "=" + value);
  }
  for (auto& e : options.extra_env) env.push_back(e);
  process_ = std::make_unique<ChildProcess>(argv, env, root / "program.out", root / "program.err");
}

DesktopProgram::~DesktopProgram() {
  driver_process_.reset();
  process_.reset();
}

bool DesktopProgram::attach(std::string& why) {
  DisplaySession* session = DisplaySession::get();
  driver_port_ = free_loopback_port();
  driver_process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"WebKitWebDriver", "--port=" + std::to_string(driver_port_),
                               "--target=127.0.0.1:" + std::to_string(inspector_port_)},
      std::vector<std::string>{"PATH=/usr/bin:/bin", "DISPLAY=" + session->display()}, root_ / "driver.out",
      root_ / "driver.err");
  std::string session_id;
  const bool started = wait_until(
      [&] {
        if (!process_->running()) return true;
        try {
          HttpConnection http(driver_port_);
          auto reply = http.post_json("/session", Json{{"capabilities", Json::object()}});
          Json answer = Json::parse(reply.body);
          if (reply.status == 200 && answer["value"].contains("sessionId")) {
            session_id = answer["value"]["sessionId"].get<std::string>();
            return true;
          }
        } catch (const std::exception&) {
        }
        return false;
      },
      30s);
  if (!started || session_id.empty()) {
    why = "no WebDriver session; program stderr: " + errors() + "\ndriver: " + read_file(root_ / "driver.err");
    return false;
  }
  driver_ = std::make_unique<WebDriver>(driver_port_, session_id);
  session_id_ = session_id;
  const bool loaded = wait_until([&] {
    try {
      return driver_->execute("return document.readyState === 'complete' && typeof window.corvanta === 'object';") == true;
    } catch (const std::exception&) {
      return false;
    }
  }, 30s);
  if (!loaded) why = "the page never loaded its bridge; stderr: " + errors();
  return loaded;
}

Json DesktopProgram::invoke(const std::string& cmd, const Json& args) {
  return driver_->execute_async(
      "const [cmd, args, done] = arguments;"
      "window.corvanta.invoke(cmd, args).then("
      "  (v) => done({ ok: true, value: v === undefined ? null : v }),"
      "  (e) => done({ ok: false, error: e }));",
      Json::array({cmd, args}));
}

Json DesktopProgram::call(const std::string& member, const Json& arg) {
  return driver_->execute_async(
      "const [path, arg, done] = arguments;"
      "let owner = window.corvanta, target = owner;"
      "for (const part of path.split('.')) { owner = target; target = target[part]; }"
      "Promise.resolve().then(() => (arg === null ? target.call(owner) : target.call(owner, arg))).then("
      "  (v) => done({ ok: true, value: v === undefined ? null : v }),"
      "  (e) => done({ ok: false, error: typeof e === 'string' ? e : String(e) }));",
      Json::array({member, arg}));
}

// WebKit writes the page's console to either stream, depending on the message.
void DesktopProgram::signal(int sig) { ::kill(process_->pid(), sig); }

void DesktopProgram::settle_paint() {
  driver_->execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
}

std::string DesktopProgram::console() const { return read_file(root_ / "program.out") + read_file(root_ / "program.err"); }
std::string DesktopProgram::errors() const { return read_file(root_ / "program.err"); }

std::vector<std::string> DesktopProgram::console_errors() const {
  std::vector<std::string> out;
  const std::string text = console();
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (line.find("CONSOLE ") != std::string::npos && line.find(" ERROR ") != std::string::npos) out.push_back(line);
    start = end + 1;
  }
  return out;
}

bool DesktopProgram::wait_for_error_text(const std::string& text, std::chrono::milliseconds timeout) const {
  return wait_until([&] { return errors().find(text) != std::string::npos; }, timeout);
}

// --- X11 --------------------------------------------------------------------------------

namespace x11 {
namespace {

struct DisplayHandle {
  Display* d;
  explicit DisplayHandle(const std::string& name) : d(XOpenDisplay(name.c_str())) {}
  ~DisplayHandle() {
    if (d) XCloseDisplay(d);
  }
};

std::optional<Window> find(Display* d, const std::string& title) {
  Window root_return, parent;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &count)) return std::nullopt;
  const Atom name_atom = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  std::optional<Window> found;
  for (unsigned i = 0; i < count && !found; ++i) {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, children[i], name_atom, 0, 1024, False, utf8, &type, &format, &n, &after, &data) == Success &&
        data) {
      if (std::string(reinterpret_cast<char*>(data), n) == title) found = children[i];
      XFree(data);
    }
  }
  if (children) XFree(children);
  return found;
}

}  // namespace

bool window_exists(const std::string& display, const std::string& title) {
  DisplayHandle h(display);
  return h.d && find(h.d, title).has_value();
}

bool window_mapped(const std::string& display, const std::string& title) {
  DisplayHandle h(display);
  if (!h.d) return false;
  auto w = find(h.d, title);
  XWindowAttributes attrs{};
  return w && XGetWindowAttributes(h.d, *w, &attrs) && attrs.map_state == IsViewable;
}

bool request_close(const std::string& display, const std::string& title) {
  DisplayHandle h(display);
  if (!h.d) return false;
  auto w = find(h.d, title);
  if (!w) return false;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = *w;
  e.xclient.message_type = XInternAtom(h.d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(h.d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(h.d, *w, False, NoEventMask, &e);
  XFlush(h.d);
  return true;
}

std::optional<std::string> clipboard_text(const std::string& display) {
  DisplayHandle h(display);
  if (!h.d) return std::nullopt;
  Window w = XCreateSimpleWindow(h.d, DefaultRootWindow(h.d), 0, 0, 1, 1, 0, 0, 0);
  const Atom clipboard = XInternAtom(h.d, "CLIPBOARD", False);
  const Atom utf8 = XInternAtom(h.d, "UTF8_STRING", False);
  const Atom property = XInternAtom(h.d, "CORVANTA_TEST_CLIP", False);
  XConvertSelection(h.d, clipboard, utf8, property, w, CurrentTime);
  XFlush(h.d);
  std::optional<std::string> out;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!XPending(h.d)) {
      pollfd p{ConnectionNumber(h.d), POLLIN, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    XEvent e;
    XNextEvent(h.d, &e);
    if (e.type != SelectionNotify) continue;
    if (e.xselection.property == None) break;
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(h.d, w, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &n, &after, &data) ==
            Success &&
        data) {
      out = std::string(reinterpret_cast<char*>(data), n);
      XFree(data);
    }
    break;
  }
  XDestroyWindow(h.d, w);
  return out;
}

fs::path screenshot(const std::string& display, const std::string& name) {
  const fs::path dir = CORVANTA_SCREENSHOT_DIR;
  fs::create_directories(dir);
  const fs::path file = dir / (name + ".png");
  ChildProcess import({"import", "-display", display, "-window", "root", file.string()},
                      {"PATH=/usr/bin:/bin"}, dir / (name + ".import.out"), dir / (name + ".import.err"));
  import.wait_exit(30s);
  return file;
}

std::optional<Geometry> window_geometry(const std::string& display, const std::string& title) {
  DisplayHandle h(display);
  if (!h.d) return std::nullopt;
  auto w = find(h.d, title);
  if (!w) return std::nullopt;
  Geometry g;
  XWindowAttributes attrs{};
  XGetWindowAttributes(h.d, *w, &attrs);
  Window child;
  XTranslateCoordinates(h.d, *w, DefaultRootWindow(h.d), 0, 0, &g.x, &g.y, &child);
  g.width = attrs.width;
  g.height = attrs.height;
  XSizeHints hints{};
  long supplied = 0;
  if (XGetWMNormalHints(h.d, *w, &hints, &supplied) && (hints.flags & PMinSize)) {
    g.min_width = hints.min_width;
    g.min_height = hints.min_height;
  }
  Atom type;
  int format;
  unsigned long n = 0, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(h.d, *w, XInternAtom(h.d, "_NET_WM_ICON", False), 0, 1 << 20, False, XA_CARDINAL, &type, &format,
                         &n, &after, &data) == Success &&
      data) {
    const auto* values = reinterpret_cast<const unsigned long*>(data);  // format 32 comes as longs
    for (unsigned long i = 0; i + 1 < n;) {
      const auto width = static_cast<int>(values[i]), height = static_cast<int>(values[i + 1]);
      g.icon_sizes.emplace_back(width, height);
      i += 2 + static_cast<unsigned long>(width) * static_cast<unsigned long>(height);
    }
    XFree(data);
  }
  return g;
}

bool type_into(const std::string& display, const std::string& title, const std::string& text) {
  DisplayHandle h(display);
  if (!h.d) return false;
  auto w = find(h.d, title);
  if (!w) return false;
  XSetInputFocus(h.d, *w, RevertToParent, CurrentTime);
  XSync(h.d, False);
  std::this_thread::sleep_for(100ms);  // the toolkit takes the focus in before keys arrive
  const KeyCode shift = XKeysymToKeycode(h.d, XK_Shift_L);
  bool first = true;
  for (char c : text) {
    const KeySym sym = c == '\n' ? XK_Return : static_cast<KeySym>(static_cast<unsigned char>(c));
    const KeyCode code = XKeysymToKeycode(h.d, sym);
    if (code == 0) return false;
    const bool shifted = XkbKeycodeToKeysym(h.d, code, 0, 0) != sym;
    if (shifted) XTestFakeKeyEvent(h.d, shift, True, 0);
    XTestFakeKeyEvent(h.d, code, True, 0);
    XTestFakeKeyEvent(h.d, code, False, 0);
    if (shifted) XTestFakeKeyEvent(h.d, shift, False, 0);
    XSync(h.d, False);
    // A person's pace: the first key may open a field (a file chooser's location bar) that
    // must have the focus before the next keys come.
    std::this_thread::sleep_for(first ? 1000ms : 5ms);
    first = false;
  }
  return true;
}

bool drag_files(const std::string& display, const std::string& title, const std::vector<std::string>& paths,
                int moves, bool drop) {
  DisplayHandle h(display);
  if (!h.d) return false;
  Display* d = h.d;
  auto target = find(d, title);
  if (!target) return false;
  const Window source = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  auto atom = [&](const char* name) { return XInternAtom(d, name, False); };
  const Atom selection = atom("XdndSelection"), uri_list = atom("text/uri-list");
  std::string list;
  for (const auto& p : paths) {
    char* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
    list += std::string(uri) + "\r\n";
    g_free(uri);
  }
  XSetSelectionOwner(d, selection, source, CurrentTime);

  auto send = [&](const char* type, long l1, long l2, long l3, long l4) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = *target;
    e.xclient.message_type = atom(type);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(source);
    e.xclient.data.l[1] = l1;
    e.xclient.data.l[2] = l2;
    e.xclient.data.l[3] = l3;
    e.xclient.data.l[4] = l4;
    XSendEvent(d, *target, False, NoEventMask, &e);
    XFlush(d);
  };
  // Answers the target's requests for the paths until a message of `wanted` comes back.
  auto serve_until = [&](const char* wanted) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!XPending(d)) {
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        ::poll(&p, 1, 50);
        continue;
      }
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == SelectionRequest) {
        XSelectionRequestEvent& r = e.xselectionrequest;
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = r.requestor;
        reply.xselection.selection = r.selection;
        reply.xselection.target = r.target;
        reply.xselection.time = r.time;
        reply.xselection.property = None;
        if (r.target == uri_list) {
          XChangeProperty(d, r.requestor, r.property, uri_list, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
          reply.xselection.property = r.property;
        }
        XSendEvent(d, r.requestor, False, NoEventMask, &reply);
        XFlush(d);
      } else if (e.type == ClientMessage && e.xclient.message_type == atom(wanted)) {
        return true;
      }
    }
    return false;
  };
  XWindowAttributes attrs{};
  XGetWindowAttributes(d, *target, &attrs);
  int x = 0, y = 0;
  Window child;
  XTranslateCoordinates(d, *target, DefaultRootWindow(d), attrs.width / 2, attrs.height / 2, &x, &y, &child);

  bool ok = true;
  send("XdndEnter", 5L << 24, static_cast<long>(uri_list), 0, 0);
  for (int i = 0; i <= moves && ok; ++i) {
    send("XdndPosition", 0, ((x + i) << 16) | y, CurrentTime, static_cast<long>(atom("XdndActionCopy")));
    ok = serve_until("XdndStatus");
  }
  if (drop) {
    send("XdndDrop", 0, CurrentTime, 0, 0);
    ok = ok && serve_until("XdndFinished");
  } else {
    send("XdndLeave", 0, 0, 0, 0);
  }
  XDestroyWindow(d, source);
  XFlush(d);
  return ok;
}

}  // namespace x11

}  // namespace corvanta::test

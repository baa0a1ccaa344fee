#include "e2e/walk_harness.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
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
#include <deque>
#include <fstream>
#include <random>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/util/crypto.hpp"
#include "core/util/encoding.hpp"
#include "support/netns_lan.hpp"
#include "support/sandbox.hpp"

#ifndef CORVANTA_AUTOMATION_BIN
#define CORVANTA_AUTOMATION_BIN ""
#endif

extern char** environ;

namespace corvanta::test::e2e {

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

namespace {

std::string path_env() {
  const char* path = std::getenv("PATH");
  return std::string("PATH=") + (path ? path : "/usr/bin:/bin") + ":/usr/sbin:/sbin";
}

bool on_path(const char* program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(std::string(path ? path : "") + ":/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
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

// --- Reaper ------------------------------------------------------------------------------

Reaper& Reaper::get() {
  static Reaper reaper;
  return reaper;
}

Reaper::Reaper() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::close(p[1]);
    // Out of the terminal's process group: Ctrl-C ends the test, not its clean-up.
    ::setsid();
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(sig, SIG_IGN);
    int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    std::set<pid_t> groups;
    std::vector<std::string> namespaces;
    std::string pending;
    char chunk[512];
    for (;;) {
      ssize_t n = ::read(p[0], chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(chunk, static_cast<std::size_t>(n));
      for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (line.starts_with("+ ")) groups.insert(std::stoi(line.substr(2)));
        if (line.starts_with("- ")) groups.erase(std::stoi(line.substr(2)));
        if (line.starts_with("netns ")) namespaces.push_back(line.substr(6));
      }
    }
    // The test is gone: whatever it left behind goes too.
    for (pid_t g : groups) {
      ::kill(-g, SIGKILL);  // a group the test made
      ::kill(g, SIGKILL);   // or a lone process
    }
    for (auto it = namespaces.rbegin(); it != namespaces.rend(); ++it) {
      if (fs::exists(fs::path("/run/netns") / *it)) run_command({"ip", "netns", "del", *it});
    }
    ::_exit(0);
  }
  ::close(p[0]);
  fd_ = p[1];
}

void Reaper::send(const std::string& line) {
  const std::string text = line + "\n";
  [[maybe_unused]] ssize_t n = ::write(fd_, text.data(), text.size());
}

void Reaper::watch(pid_t leader) { send("+ " + std::to_string(leader)); }
void Reaper::forget(pid_t leader) { send("- " + std::to_string(leader)); }
void Reaper::watch_netns(const std::string& name) { send("netns " + name); }

// --- Child -------------------------------------------------------------------------------

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& out,
             const fs::path& err, int pass_fd) {
  std::vector<std::string> a_store = argv, e_store = env;
  std::vector<char*> a, e;
  for (auto& s : a_store) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : e_store) e.push_back(s.data());
  e.push_back(nullptr);
  int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out_fd < 0 || err_fd < 0) throw std::runtime_error("cannot open output files in " + out.parent_path().string());
  Reaper& reaper = Reaper::get();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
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
  ::setpgid(pid_, pid_);
  reaper.watch(pid_);
}

std::optional<int> Child::wait_exit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      ::kill(-pid_, SIGKILL);  // whatever of its group is left
      Reaper::get().forget(pid_);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

Child::~Child() {
  if (pid_ <= 0 || status_) return;
  ::kill(-pid_, SIGTERM);
  if (!wait_exit(10s)) {
    ::kill(-pid_, SIGKILL);
    wait_exit(10s);
  }
}

// --- Display -----------------------------------------------------------------------------

std::unique_ptr<Display> Display::start(const fs::path& dir, std::string& why) {
  for (const char* tool : {"Xvfb", "dbus-daemon", "WebKitWebDriver", "import"}) {
    if (!on_path(tool)) {
      why = std::string(tool) + " is not installed (scripts/install-deps.sh installs it)";
      return nullptr;
    }
  }
  if (std::string(CORVANTA_AUTOMATION_BIN).empty()) {
    why = "the test build of the program was not built";
    return nullptr;
  }
  std::unique_ptr<Display> d(new Display());
  const std::vector<std::string> env = {path_env()};

  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  d->xvfb_ = std::make_unique<Child>(std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(p[1]), "-screen", "0",
                                                              "1600x1000x24", "-nolisten", "tcp", "-noreset"},
                                     env, dir / "xvfb.out", dir / "xvfb.err", p[1]);
  ::close(p[1]);
  auto number = read_line(p[0], 20s);
  ::close(p[0]);
  if (!number || number->empty()) {
    why = "Xvfb did not start: " + read_file(dir / "xvfb.err");
    return nullptr;
  }
  d->display_ = ":" + *number;

  // A bus of its own with nothing to activate: the services a desktop would have are the
  // test's, and nothing of the machine's (accessibility bus, real portals) starts.
  const fs::path socket = dir / "bus";
  write_file(dir / "bus.conf",
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig><type>session</type><listen>unix:path=" + socket.string() + "</listen>"
             "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
  if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  d->bus_daemon_ = std::make_unique<Child>(
      std::vector<std::string>{"dbus-daemon", "--config-file=" + (dir / "bus.conf").string(), "--nofork", "--nopidfile",
                               "--print-address=" + std::to_string(p[1])},
      env, dir / "bus.out", dir / "bus.err", p[1]);
  ::close(p[1]);
  auto address = read_line(p[0], 20s);
  ::close(p[0]);
  if (!address || address->empty()) {
    why = "dbus-daemon did not start: " + read_file(dir / "bus.err");
    return nullptr;
  }
  d->bus_ = *address;
  return d;
}

// --- FakeDesktop -------------------------------------------------------------------------

namespace {

constexpr const char* kDesktopXml = R"(<node>
  <interface name="org.freedesktop.portal.FileChooser">
    <method name="OpenFile">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.ProxyResolver">
    <method name="Lookup"><arg type="s" direction="in"/><arg type="as" direction="out"/></method>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.NetworkMonitor">
    <method name="GetAvailable"><arg type="b" direction="out"/></method>
    <method name="GetMetered"><arg type="b" direction="out"/></method>
    <method name="GetConnectivity"><arg type="u" direction="out"/></method>
    <method name="GetStatus"><arg type="a{sv}" direction="out"/></method>
    <method name="CanReach"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="b" direction="out"/></method>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)";

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

}  // namespace

struct FakeDesktop::Impl {
  std::string address;
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GDBusConnection* bus = nullptr;
  std::thread thread;

  mutable std::mutex mutex;
  std::condition_variable ready_cv;
  bool ready = false;
  std::deque<std::vector<fs::path>> picks;  // guarded by mutex
  int answered = 0;                         // guarded by mutex
  std::optional<std::pair<std::string, std::string>> tray_item;  // service, path; guarded by mutex

  static void on_call(GDBusConnection* connection, const char* sender, const char*, const char* interface,
                      const char* method, GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string_view iface(interface), name(method);
    if (iface == "org.freedesktop.portal.FileChooser" && name == "OpenFile") {
      GVariant* options = g_variant_get_child_value(params, 2);
      const char* token = nullptr;
      std::string handle_token = g_variant_lookup(options, "handle_token", "&s", &token) ? token : "corvanta";
      g_variant_unref(options);
      std::string caller = sender + 1;  // without the ':'
      for (auto& c : caller) {
        if (c == '.') c = '_';
      }
      const std::string request = std::string(kPortalPath) + "/request/" + caller + "/" + handle_token;
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));

      std::optional<std::vector<fs::path>> pick;
      {
        std::lock_guard lock(self->mutex);
        if (!self->picks.empty()) {
          pick = std::move(self->picks.front());
          self->picks.pop_front();
        }
        ++self->answered;
      }
      GVariantBuilder results;
      g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
      if (pick) {
        GVariantBuilder uris;
        g_variant_builder_init(&uris, G_VARIANT_TYPE_STRING_ARRAY);
        for (const auto& file : *pick) {
          gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
          g_variant_builder_add(&uris, "s", uri);
          g_free(uri);
        }
        g_variant_builder_add(&results, "{sv}", "uris", g_variant_builder_end(&uris));
      }
      // 0: the person chose; 1: they cancelled.
      g_dbus_connection_emit_signal(connection, sender, request.c_str(), "org.freedesktop.portal.Request", "Response",
                                    g_variant_new("(u@a{sv})", pick ? 0u : 1u, g_variant_builder_end(&results)), nullptr);
      return;
    }
    // With the portal in use, GLib asks it for proxies and the network's state too: a
    // direct connection and a full network, as on a desktop without a proxy.
    if (iface == "org.freedesktop.portal.ProxyResolver") {
      const char* direct[] = {"direct://", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", direct));
      return;
    }
    if (iface == "org.freedesktop.portal.NetworkMonitor") {
      if (name == "GetConnectivity") {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 4u));
      } else if (name == "GetMetered") {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
      } else if (name == "GetStatus") {
        GVariantBuilder status;
        g_variant_builder_init(&status, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&status, "{sv}", "available", g_variant_new_boolean(TRUE));
        g_variant_builder_add(&status, "{sv}", "metered", g_variant_new_boolean(FALSE));
        g_variant_builder_add(&status, "{sv}", "connectivity", g_variant_new_uint32(4));
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a{sv})", g_variant_builder_end(&status)));
      } else {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", TRUE));
      }
      return;
    }
    if (iface == "org.kde.StatusNotifierWatcher" && name == "RegisterStatusNotifierItem") {
      const char* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      std::lock_guard lock(self->mutex);
      self->tray_item = service[0] == '/' ? std::pair<std::string, std::string>{sender, service}
                                          : std::pair<std::string, std::string>{service, "/StatusNotifierItem"};
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_property(GDBusConnection*, const char*, const char*, const char* interface, const char* property,
                               GError**, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string_view name(property);
    if (name == "version") return g_variant_new_uint32(std::string_view(interface).ends_with("ProxyResolver") ? 1 : 3);
    if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE_STRING_ARRAY);
    std::lock_guard lock(self->mutex);
    if (self->tray_item) g_variant_builder_add(&items, "s", (self->tray_item->first + self->tray_item->second).c_str());
    return g_variant_builder_end(&items);
  }

  void own(const char* name) {
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                              "RequestName", g_variant_new("(su)", name, 4u), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r) g_variant_unref(r);
  }

  void run() {
    g_main_context_push_thread_default(context);
    bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (bus) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kDesktopXml, nullptr);
      static const GDBusInterfaceVTable vtable = {&Impl::on_call, &Impl::on_property, nullptr, {}};
      for (int i = 0; i < 3; ++i) {
        g_dbus_connection_register_object(bus, kPortalPath, node->interfaces[i], &vtable, this, nullptr, nullptr);
      }
      g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[3], &vtable, this, nullptr,
                                        nullptr);
      own(kPortalName);
      own("org.kde.StatusNotifierWatcher");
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

FakeDesktop::FakeDesktop(const std::string& bus_address) : impl_(std::make_unique<Impl>()) {
  impl_->address = bus_address;
  impl_->thread = std::thread([this] { impl_->run(); });
  std::unique_lock lock(impl_->mutex);
  impl_->ready_cv.wait(lock, [&] { return impl_->ready; });
}

FakeDesktop::~FakeDesktop() {
  g_main_context_invoke(impl_->context, [](gpointer loop) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }, impl_->loop);
  impl_->thread.join();
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

void FakeDesktop::pick_next(std::vector<fs::path> files) {
  std::lock_guard lock(impl_->mutex);
  impl_->picks.push_back(std::move(files));
}

int FakeDesktop::dialogs_answered() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->answered;
}

bool FakeDesktop::click_tray_item(const std::string& label) {
  std::optional<std::pair<std::string, std::string>> item;
  {
    std::lock_guard lock(impl_->mutex);
    item = impl_->tray_item;
  }
  if (!item || !impl_->bus) return false;
  GDBusConnection* bus = impl_->bus;
  GVariant* r = g_dbus_connection_call_sync(bus, item->first.c_str(), item->second.c_str(),
                                            "org.freedesktop.DBus.Properties", "Get",
                                            g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"),
                                            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!r) return false;
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  const std::string menu = g_variant_get_string(v, nullptr);
  g_variant_unref(v);
  g_variant_unref(r);

  r = g_dbus_connection_call_sync(bus, item->first.c_str(), menu.c_str(), "com.canonical.dbusmenu", "GetLayout",
                                  g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!r) return false;
  std::optional<int> id;
  GVariant* layout = g_variant_get_child_value(r, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children) && !id; ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 child_id = 0;
    g_variant_get_child(child, 0, "i", &child_id);
    GVariant* props = g_variant_get_child_value(child, 1);
    const char* text = nullptr;
    if (g_variant_lookup(props, "label", "&s", &text) && label == text) id = child_id;
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(r);
  if (!id) return false;
  r = g_dbus_connection_call_sync(bus, item->first.c_str(), menu.c_str(), "com.canonical.dbusmenu", "Event",
                                  g_variant_new("(isvu)", *id, "clicked", g_variant_new_int32(0), 0u), nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!r) return false;
  g_variant_unref(r);
  return true;
}

// --- WebDriver ---------------------------------------------------------------------------

namespace {

constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

struct HttpAnswer {
  int status = 0;
  std::string body;
};

std::string dechunk(std::string_view body) {
  std::string out;
  while (!body.empty()) {
    auto eol = body.find("\r\n");
    if (eol == std::string_view::npos) break;
    const std::size_t size = std::stoul(std::string(body.substr(0, eol)), nullptr, 16);
    if (size == 0) break;
    out.append(body.substr(eol + 2, size));
    body.remove_prefix(std::min(body.size(), eol + 2 + size + 2));
  }
  return out;
}

// One request on a connection of its own, with a deadline for the whole exchange.
std::optional<HttpAnswer> http_call(std::uint16_t port, const std::string& method, const std::string& target,
                                    const std::string& body, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string_view rest(request);
  while (!rest.empty()) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      return std::nullopt;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string raw;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::close(fd);
      return std::nullopt;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    raw.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos || raw.size() < 12) return std::nullopt;
  HttpAnswer answer;
  answer.status = std::atoi(raw.substr(9, 3).c_str());
  std::string head = raw.substr(0, head_end);
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  answer.body = raw.substr(head_end + 4);
  if (head.find("transfer-encoding: chunked") != std::string::npos) answer.body = dechunk(answer.body);
  return answer;
}

}  // namespace

std::optional<WebDriver> WebDriver::open_session(std::uint16_t port, std::string& why) {
  auto answer = http_call(port, "POST", "/session", R"({"capabilities":{}})", 30s);
  if (!answer) {
    why = "WebKitWebDriver does not answer";
    return std::nullopt;
  }
  try {
    Json reply = Json::parse(answer->body);
    if (answer->status == 200 && reply["value"].contains("sessionId")) {
      return WebDriver(port, reply["value"]["sessionId"].get<std::string>());
    }
  } catch (const std::exception&) {
  }
  why = "no session: " + answer->body;
  return std::nullopt;
}

Json WebDriver::command(const std::string& method, const std::string& path, const Json& body) {
  auto answer = http_call(port_, method, "/session/" + session_ + path, body.is_null() ? "" : body.dump(), 60s);
  if (!answer) throw std::runtime_error("WebDriver " + path + ": no answer");
  Json reply = Json::parse(answer->body);
  if (answer->status != 200) throw std::runtime_error("WebDriver " + path + ": " + answer->body);
  return reply["value"];
}

Json WebDriver::execute(const std::string& script, const Json& args) {
  return command("POST", "/execute/sync", Json{{"script", script}, {"args", args}});
}

Json WebDriver::execute_async(const std::string& script, const Json& args) {
  return command("POST", "/execute/async", Json{{"script", script}, {"args", args}});
}

std::optional<std::string> WebDriver::find(const std::string& xpath) {
  auto found = find_all(xpath);
  if (found.empty()) return std::nullopt;
  return found.front();
}

std::vector<std::string> WebDriver::find_all(const std::string& xpath) {
  Json list = command("POST", "/elements", Json{{"using", "xpath"}, {"value", xpath}});
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e[kElementKey].get<std::string>());
  return out;
}

void WebDriver::click(const std::string& element) { command("POST", "/element/" + element + "/click", Json::object()); }

void WebDriver::send_keys(const std::string& element, const std::string& text) {
  command("POST", "/element/" + element + "/value", Json{{"text", text}});
}

std::string WebDriver::text(const std::string& element) {
  // innerText, as rendered: the protocol's own element text leaves out clipped (truncated) text.
  return execute("return arguments[0].innerText;", Json::array({Json{{kElementKey, element}}})).get<std::string>();
}

std::string WebDriver::attribute(const std::string& element, const std::string& name) {
  Json value = execute("return arguments[0].getAttribute(arguments[1]);", Json::array({Json{{kElementKey, element}}, name}));
  return value.is_string() ? value.get<std::string>() : std::string();
}

Json WebDriver::property(const std::string& element, const std::string& name) {
  return execute("return arguments[0][arguments[1]];", Json::array({Json{{kElementKey, element}}, name}));
}

// --- DesktopProgram ----------------------------------------------------------------------

DesktopProgram::DesktopProgram(const Display& display, const fs::path& root, const std::string& tag)
    : root_(root), tag_(tag), display_(display.name()) {
  for (const char* d : {"home", "data", "config", "cache", "runtime"}) fs::create_directories(root / d);
  ::chmod((root / "runtime").c_str(), 0700);
  // Host A's loopback is the walk's own: fixed ports, new ones for each start, so a port the
  // previous run left in TIME_WAIT is never asked for.
  static int starts = 0;
  const auto inspector = static_cast<std::uint16_t>(41000 + 2 * starts++);
  std::vector<std::string> env = {
      path_env(),
      "LANG=C.UTF-8",
      "DISPLAY=" + display.name(),
      "DBUS_SESSION_BUS_ADDRESS=" + display.bus_address(),
      "HOME=" + (root / "home").string(),
      "XDG_DATA_HOME=" + (root / "data").string(),
      "XDG_CONFIG_HOME=" + (root / "config").string(),
      "XDG_CACHE_HOME=" + (root / "cache").string(),
      "XDG_RUNTIME_DIR=" + (root / "runtime").string(),
      "WEBKIT_INSPECTOR_SERVER=127.0.0.1:" + std::to_string(inspector),
      // The file chooser is the desktop's (its portal), as on a desktop that offers one.
      "GTK_USE_PORTAL=1",
      "NO_AT_BRIDGE=1",
  };
  for (const char* passed : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* value = std::getenv(passed)) env.push_back(std::string(passed) + "=" + value);
  }
  process_ = std::make_unique<Child>(std::vector<std::string>{CORVANTA_AUTOMATION_BIN, "--automation"}, env,
      root / ("program-" + tag + ".out"), root / ("program-" + tag + ".err"));
  driver_process_ = std::make_unique<Child>(
      std::vector<std::string>{"WebKitWebDriver", "--port=" + std::to_string(inspector + 1),
                               "--target=127.0.0.1:" + std::to_string(inspector)},
      std::vector<std::string>{path_env(), "DISPLAY=" + display.name()}, root / ("driver-" + tag + ".out"),
      root / ("driver-" + tag + ".err"));
  driver_port_ = static_cast<std::uint16_t>(inspector + 1);
}

DesktopProgram::~DesktopProgram() {
  driver_.reset();
  driver_process_.reset();
  process_.reset();
}

bool DesktopProgram::attach(std::string& why) {
  std::optional<WebDriver> session;
  const bool started = wait_until(
      [&] {
        if (!process_->running()) return true;
        session = WebDriver::open_session(driver_port_, why);
        return session.has_value();
      },
      45s);
  if (!started || !session) {
    why = "no WebDriver session (" + why + "); program stderr:\n" + errors() + "\ndriver: " +
          read_file(root_ / ("driver-" + tag_ + ".err"));
    return false;
  }
  driver_ = std::make_unique<WebDriver>(std::move(*session));
  const bool loaded = wait_until(
      [&] {
        try {
          return driver_->execute("return document.readyState === 'complete' && typeof window.corvanta === 'object' &&"
                                  " document.querySelector('nav[aria-label=\"主功能\"]') !== null;") == true;
        } catch (const std::exception&) {
          return false;
        }
      },
      45s);
  if (!loaded) why = "the page never finished starting; stderr:\n" + errors();
  return loaded;
}

std::string DesktopProgram::output() const { return read_file(root_ / ("program-" + tag_ + ".out")); }
std::string DesktopProgram::errors() const { return read_file(root_ / ("program-" + tag_ + ".err")); }

std::vector<std::string> DesktopProgram::console_errors() const {
  std::vector<std::string> out;
  // The page's process writes its console to standard error, a line at a time:
  // "[source:line:column: ]CONSOLE <kind> <level> <message>", the kind left out for scripts
  // run from outside the page.
  static const std::regex error_line(R"((^|: )CONSOLE (\S+ )?ERROR )");
  std::stringstream lines(errors());
  std::string line;
  while (std::getline(lines, line)) {
    if (std::regex_search(line, error_line)) out.push_back(line);
  }
  return out;
}

// --- X11 ---------------------------------------------------------------------------------

namespace x11 {
namespace {

struct DisplayHandle {
  ::Display* d;
  explicit DisplayHandle(const std::string& name) : d(XOpenDisplay(name.c_str())) {}
  ~DisplayHandle() {
    if (d) XCloseDisplay(d);
  }
};

std::optional<Window> find(::Display* d, const std::string& title) {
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

bool screenshot(const std::string& display, const fs::path& file) {
  fs::create_directories(file.parent_path());
  Child import({"import", "-display", display, "-window", "root", file.string()}, {path_env()},
               file.string() + ".out", file.string() + ".err");
  auto code = import.wait_exit(30s);
  std::error_code ec;
  fs::remove(file.string() + ".out", ec);
  if (code == 0) fs::remove(file.string() + ".err", ec);
  return code == 0;
}

}  // namespace x11

std::string sha256_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  Sha256 hash;
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    hash.update(std::span(reinterpret_cast<const std::uint8_t*>(buffer.data()), static_cast<std::size_t>(in.gcount())));
  }
  auto digest = hash.finish();
  return hex_lower(digest);
}

bool write_random_file(const fs::path& path, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 random(size);
  std::vector<std::uint64_t> block(1 << 16);
  for (std::size_t written = 0; written < size;) {
    for (auto& word : block) word = random();
    const std::size_t n = std::min(size - written, block.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    written += n;
  }
  return static_cast<bool>(out.flush());
}

}  // namespace corvanta::test::e2e

/*
 * Helpers for the end-to-end walk. wait_for_element polls the page for an XPath. FakeDesktop
 * exports a desktop portal and a tray on the given session bus: each file chooser request takes
 * the oldest selection queued by pick_next and answers through a Response signal, while the proxy
 * and network queries get fixed answers. WalkProgram starts host A with its portal file chooser
 * and a new inspector port on each start. sha256_file and write_random_file make and check
 * transfer payloads, so queue a selection with pick_next before the page opens its dialog.
 */
#include "e2e/walk_harness.hpp"

#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <span>

#include "core/util/crypto.hpp"
#include "core/util/encoding.hpp"
#include "support/session_bus.hpp"

namespace corvanta::test::e2e {

// A find that throws counts as not found, so a page still loading or a bad XPath only costs time;
// the result is whatever the last poll saw, nullopt if the timeout ran out first.
std::optional<std::string> wait_for_element(WebDriver& page, const std::string& xpath, std::chrono::milliseconds timeout) {
  std::optional<std::string> found;
  wait_until([&] {
    try {
      found = page.find(xpath);
    } catch (const std::exception&) {
      found.reset();
    }
    return found.has_value();
  }, timeout);
  return found;
}

// --- FakeDesktop -------------------------------------------------------------------------

namespace {

// Only the members named here are served. A call the handler below does not match still gets an
// empty reply.
constexpr const char* kPortalXml = R"(<node>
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
</node>)";

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

}  // namespace

// One bus object serves all three portal interfaces; picks is filled by the test thread and
// drained by the bus thread, hence the mutex.
struct FakeDesktop::Impl : BusObject {
  mutable std::mutex mutex;
  std::deque<std::vector<fs::path>> picks;  // guarded by mutex
  FakeTray tray;
  std::unique_ptr<BusServices> services;  // last: it stops serving before the objects go

  void on_call(GDBusConnection* connection, const char* sender, std::string_view interface, std::string_view method,
               GVariant* params, GDBusMethodInvocation* invocation) override {
    // The request handle is returned first and the outcome follows as a Response signal on that
    // handle, which is what the caller waits for.
    if (interface == "org.freedesktop.portal.FileChooser" && method == "OpenFile") {
      GVariant* options = g_variant_get_child_value(params, 2);
      const char* token = nullptr;
      // Without a handle_token in the options the path falls back to the fixed token, so two
      // requests from one caller would share a handle.
      std::string handle_token = g_variant_lookup(options, "handle_token", "&s", &token) ? token : "corvanta";
      g_variant_unref(options);
      // The unique name loses its leading ':' and its dots become underscores, so ":1.42" gives
      // ".../request/1_42/<token>".
      std::string caller = sender + 1;  // without the ':'
      for (auto& c : caller) {
        if (c == '.') c = '_';
      }
      const std::string request = std::string(kPortalPath) + "/request/" + caller + "/" + handle_token;
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));

      // Each call consumes at most one queued selection, oldest first; with the queue empty the
      // request ends as cancelled.
      std::optional<std::vector<fs::path>> pick;
      {
        std::lock_guard lock(mutex);
        if (!picks.empty()) {
          pick = std::move(picks.front());
          picks.pop_front();
        }
      }
      GVariantBuilder results;
      g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
      if (pick) {
        GVariantBuilder uris;
        g_variant_builder_init(&uris, G_VARIANT_TYPE_STRING_ARRAY);
        // Paths are sent as file URIs, escaped by GLib, under the "uris" key.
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
    if (interface == "org.freedesktop.portal.ProxyResolver") {
      const char* direct[] = {"direct://", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", direct));
      return;
    }
    if (interface == "org.freedesktop.portal.NetworkMonitor") {
      if (method == "GetConnectivity") {
        // 4 is the full-connectivity value that the comment above names as "a full network".
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 4u));
      } else if (method == "GetMetered") {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
      } else if (method == "GetStatus") {
        GVariantBuilder status;
        g_variant_builder_init(&status, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&status, "{sv}", "available", g_variant_new_boolean(TRUE));
        g_variant_builder_add(&status, "{sv}", "metered", g_variant_new_boolean(FALSE));
        g_variant_builder_add(&status, "{sv}", "connectivity", g_variant_new_uint32(4));
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a{sv})", g_variant_builder_end(&status)));
      } else {
        // CanReach, GetAvailable and any other NetworkMonitor method all answer true.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", TRUE));
      }
      return;
    }
    // Declared in the XML but not handled above: an empty answer rather than a caller left
    // waiting for its timeout.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  GVariant* on_property(std::string_view interface, std::string_view) override {
    // Every property read is taken as "version": 1 for ProxyResolver, 3 for the other interfaces.
    return g_variant_new_uint32(interface.ends_with("ProxyResolver") ? 1 : 3);  // "version"
  }
};

FakeDesktop::FakeDesktop(const std::string& bus_address) : impl_(std::make_unique<Impl>()) {
  // impl_ is already built when the callback captures this, so the callback can export onto it;
  // the portal object, its well-known name and the tray go onto the same connection.
  impl_->services = std::make_unique<BusServices>(bus_address, [this](GDBusConnection* bus) {
    export_object(bus, kPortalPath, kPortalXml, *impl_);
    own_name(bus, kPortalName);
    impl_->tray.serve(bus);
  });
}

FakeDesktop::~FakeDesktop() = default;

// Selections queue in the order the next OpenFile calls will take them; an empty vector still
// counts as a choice, unlike an empty queue.
void FakeDesktop::pick_next(std::vector<fs::path> files) {
  std::lock_guard lock(impl_->mutex);
  impl_->picks.push_back(std::move(files));
}

// Clicks by label, not id, on the fake tray's menu.
bool FakeDesktop::click_tray_item(const std::string& label) { return impl_->tray.click_menu_label(label); }

// --- WalkProgram -------------------------------------------------------------------------

namespace {

DesktopProgram::Options host_a_options(const std::string& tag) {
  // Host A's loopback is the walk's own: fixed ports, new ones for each start, so a port the
  // previous run left in TIME_WAIT is never asked for.
  static int starts = 0;
  return {.automation = true,
          .inspector_port = static_cast<std::uint16_t>(41000 + 2 * starts++),
          .tag = tag,
          // The file chooser is the desktop's (its portal), as on a desktop that offers one.
          .extra_env = {"GTK_USE_PORTAL=1", "NO_AT_BRIDGE=1"}};
}

}  // namespace

WalkProgram::WalkProgram(const DisplaySession& display, const fs::path& root, const std::string& tag)
    : DesktopProgram(display, root, host_a_options(tag)) {}

// Ready only when the document is complete, the bridge object exists and the nav element with that
// aria-label is in the DOM; up to 45 s for all three.
bool WalkProgram::attach(std::string& why) {
  return DesktopProgram::attach(why,
                                "return document.readyState === 'complete' && typeof window.corvanta === 'object' &&"
                                " document.querySelector('nav[aria-label=\"主功能\"]') !== null;",
                                45s);
}

// Reads in 1 MiB chunks. The final short read sets the stream's fail bit but gcount still reports
// the bytes read, so the tail is hashed. A file that cannot be opened gives an empty string rather
// than a digest.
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
  // Seeded with the size, so two files of one size have the same bytes.
  std::mt19937_64 random(size);
  std::vector<std::uint64_t> block(1 << 16);
  for (std::size_t written = 0; written < size;) {
    for (auto& word : block) word = random();
    // Each pass writes up to one block of 524288 bytes: for 1000000 bytes, 524288 then 475712.
    const std::size_t n = std::min(size - written, block.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    written += n;
  }
  // Open and write failures leave the stream failed, so they show up here as false.
  return static_cast<bool>(out.flush());
}

}  // namespace corvanta::test::e2e

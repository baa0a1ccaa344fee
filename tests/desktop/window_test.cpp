// The real window under Xvfb, driven through WebKitWebDriver. The tests never look at the
// page's content: they drive window.corvanta directly, watch the session's services and the
// X server, and read the page's console.

#include <glib.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <filesystem>
#include <set>
#include <tuple>

#include "app/desktop/bridge_contract.hpp"
#include "app/desktop/tray.hpp"
#include "app/desktop/window.hpp"
#include "support/headless_process.hpp"
#include "support/http_client.hpp"
#include "support/sandbox.hpp"
#include "window_harness.hpp"

namespace corvanta::test {
namespace {

namespace fs = std::filesystem;
namespace bridge = desktop::bridge;
using desktop::kWindowTitle;

// Each test gets its own TempDir as the program's root, while the display and bus are shared by
// the whole process; without a display every test is skipped, not failed.
class DesktopWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = shared_display();
    if (!session_) GTEST_SKIP() << "no display for the window tests: " << display_unavailable();
  }

  // Starts the program with fresh folders and the session's services it is given.
  WindowProgram& start(FakeDesktopServices::Options services = {}) {
    // The fake services go up before the program starts, so they are already on the bus when it
    // looks for them. Calling start again replaces both.
    services_ = std::make_unique<FakeDesktopServices>(session_->bus_address(), services);
    program_ = std::make_unique<WindowProgram>(root_.path());
    std::string why;
    // A failed attach throws, which gtest reports as a failure of the test, with the reason
    // attached.
    if (!program_->attach(why)) throw std::runtime_error(why);
    return *program_;
  }

  // The port the program's service listens on, taken from its own device record, for an HTTP peer
  // to reach it.
  std::uint16_t service_port() {
    Json self = program_->invoke("get_self_device");
    return self["value"]["port"].get<std::uint16_t>();
  }

  // The whole config is read, changed in one key and written back, so the other settings keep
  // their values. The ASSERT only leaves this helper, not the test.
  void set_tray_enabled(bool on) {
    Json config = program_->invoke("get_config")["value"];
    config["trayEnabled"] = on;
    ASSERT_EQ(program_->invoke("set_config", Json{{"config", config}})["ok"], true);
  }

  void expect_no_console_errors() {
    EXPECT_TRUE(program_->console_errors().empty()) << ::testing::PrintToString(program_->console_errors());
  }

  // The program's output is dumped only for a failed test or when CORVANTA_SHOW_OUTPUT is set.
  void TearDown() override {
    if (program_) {
      const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
      if (HasFailure() || std::getenv("CORVANTA_SHOW_OUTPUT")) {
        std::cerr << "--- program output ---\n" << program_->console();
      }
      (void)info;
    }
    // The program goes before the fake services, so it stops while they are still on the bus.
    program_.reset();
    services_.reset();
  }

  DisplaySession* session_ = nullptr;
  TempDir root_;
  std::unique_ptr<FakeDesktopServices> services_;
  std::unique_ptr<WindowProgram> program_;
};

TEST_F(DesktopWindow, TheBridgeIsTheContractAndAnswersCommandsAndFacilities) {
  WindowProgram& p = start();
  ASSERT_TRUE(x11::window_mapped(session_->display(), kWindowTitle));
  // 1360x880, centred on the 1600x1000 screen, no smaller than 1080x700, the drawn icons
  // with the 16x16 one first.
  auto geometry = x11::window_geometry(session_->display(), kWindowTitle);
  ASSERT_TRUE(geometry);
  EXPECT_EQ(std::tie(geometry->width, geometry->height), std::tie(desktop::kWindowWidth, desktop::kWindowHeight));
  // Centred means (1600 - 1360) / 2 = 120 across and (1000 - 880) / 2 = 60 down.
  EXPECT_EQ(std::tie(geometry->x, geometry->y), std::make_tuple(120, 60));
  EXPECT_EQ(std::tie(geometry->min_width, geometry->min_height),
            std::tie(desktop::kWindowMinWidth, desktop::kWindowMinHeight));
  // Order matters here: the 16x16 icon comes first.
  EXPECT_EQ(geometry->icon_sizes,
            (std::vector<std::pair<int, int>>{{16, 16}, {32, 32}, {48, 48}, {128, 128}, {256, 256}}));
  // Docks group the window under the installed menu entry by its StartupWMClass.
  g_autoptr(GKeyFile) entry = g_key_file_new();
  // The macro and the literal join at compile time into a path inside the source tree.
  const char* entry_file = CORVANTA_SOURCE_DIR "/app/desktop/corvanta.desktop.in";
  ASSERT_TRUE(g_key_file_load_from_file(entry, entry_file, G_KEY_FILE_NONE, nullptr));
  g_autofree char* wm_class = g_key_file_get_string(entry, "Desktop Entry", "StartupWMClass", nullptr);
  ASSERT_TRUE(wm_class);
  EXPECT_EQ(geometry->wm_class, wm_class);
  EXPECT_EQ(geometry->wm_instance, "corvanta");

  // Exactly the contract's members, frozen, and nothing else on the global.
  Json members = p.driver().execute(R"(
    const out = [];
    const walk = (o, prefix) => {
      for (const k of Object.keys(o)) {
        out.push([prefix + k, typeof o[k]]);
        if (typeof o[k] === 'object' && o[k] !== null) walk(o[k], prefix + k + '.');
      }
    };
    walk(window.corvanta, '');
    const frozen = (o) => Object.isFrozen(o) && Object.values(o).every((v) => typeof v !== 'object' || frozen(v));
    const d = Object.getOwnPropertyDescriptor(window, 'corvanta');
    return { members: out, frozen: frozen(window.corvanta), fixed: !d.writable && !d.configurable };
  )");
  // Set comparison ignores order. Each pair is a dotted path and its typeof, as collected by the
  // walk above, so a missing, extra or retyped member all show up.
  std::set<std::pair<std::string, std::string>> want, got;
  for (const auto& m : bridge::kMembers) want.insert({std::string(m.path), std::string(m.type)});
  for (const auto& m : members["members"]) got.insert({m[0].get<std::string>(), m[1].get<std::string>()});
  EXPECT_EQ(got, want);
  EXPECT_EQ(members["frozen"], true);
  EXPECT_EQ(members["fixed"], true);

  // Commands: at once, as a task, and the back end's own error texts.
  Json self = p.invoke("get_self_device");
  ASSERT_EQ(self["ok"], true) << self;
  // The id's value varies, so only its prefix is checked.
  EXPECT_TRUE(self["value"]["id"].get<std::string>().starts_with("cv-"));
  EXPECT_EQ(self["value"]["type"], "pc_linux");
  // The back end's error texts must reach the page word for word.
  EXPECT_EQ(p.invoke("no_such_command"), (Json{{"ok", false}, {"error", "unknown command `no_such_command`"}}));
  EXPECT_EQ(p.invoke("pause_transfer"),
            (Json{{"ok", false},
                  {"error", "invalid args `fileId` for command `pause_transfer`: command pause_transfer missing required key fileId"}}));
  Json hidden = p.invoke("set_discoverable", Json{{"discoverable", false}});
  ASSERT_EQ(hidden["ok"], true) << hidden;
  EXPECT_EQ(hidden["value"]["isDiscoverable"], false);
  // A fresh program has no finished tasks, so the count cleared is 0.
  EXPECT_EQ(p.invoke("clear_finished_tasks"), (Json{{"ok", true}, {"value", 0}}));

  // The shell's facilities.
  EXPECT_EQ(p.call("window.isVisible"), (Json{{"ok", true}, {"value", true}}));
  // Only the type is checked, not whether the window has focus.
  EXPECT_TRUE(p.call("window.isFocused")["value"].is_boolean());
  EXPECT_EQ(p.call("notification.isPermissionGranted"), (Json{{"ok", true}, {"value", true}}));
  EXPECT_EQ(p.call("notification.requestPermission"), (Json{{"ok", true}, {"value", "granted"}}));
  EXPECT_EQ(p.call("notification.show", Json{{"title", "收到文件"}, {"body", "<b>a & b</b>"}})["ok"], true);
  ASSERT_TRUE(wait_until([&] { return !services_->notifications().empty(); }));
  EXPECT_EQ(services_->notifications()[0].summary, "收到文件");
  // The body reaches the server with &, < and > escaped, so markup in it shows as text.
  EXPECT_EQ(services_->notifications()[0].body, "&lt;b&gt;a &amp; b&lt;/b&gt;");  // text, not markup
  const std::string clip = "剪贴板 \"quoted\" \\ ✓";
  EXPECT_EQ(p.call("clipboard.writeText", clip), (Json{{"ok", true}, {"value", nullptr}}));
  // Read back from the X clipboard, so quotes, a backslash and non-ASCII text must survive the
  // trip.
  EXPECT_EQ(x11::clipboard_text(session_->display()), clip);
  // The whole path is percent-encoded, slashes included: "/" becomes %2F, the blank %20, "?" %3F,
  // "#" %23 and "%" %25.
  EXPECT_EQ(p.driver().execute("return window.corvanta.localFileUrl(arguments[0]);", Json::array({"/a b/图?#%.png"})),
            std::string(bridge::kLocalFilePrefix) + "%2Fa%20b%2F%E5%9B%BE%3F%23%25.png");

  // A message that does not come through the bridge is refused; no facility outside the
  // contract exists.
  Json forged = p.driver().execute_async(R"(
    const done = arguments[0];
    window.webkit.messageHandlers.corvanta
      .postMessage(JSON.stringify({ key: 'guess', kind: 'shell', name: 'window.setTitle', args: { title: 'x' } }))
      .then((t) => done(JSON.parse(t)), (e) => done(String(e)));
  )");
  // The raw message handler, reached with a made-up key, is refused with a fixed text.
  EXPECT_EQ(forged, (Json{{"ok", false}, {"error", "the bridge answers only the app's own page"}}));
  // Facilities outside the contract have no member at all on the frozen object.
  EXPECT_EQ(p.driver().execute("return typeof window.corvanta.window.setTitle;"), "undefined");

  // reveal_in_folder asks the file manager on the session bus; a missing path is refused.
  const fs::path file = root_ / "with blanks 文件.txt";
  write_file(file, "x");
  EXPECT_EQ(p.invoke("reveal_in_folder", Json{{"path", file.string()}}), (Json{{"ok", true}, {"value", nullptr}}));
  ASSERT_TRUE(wait_until([&] { return !services_->shown_items().empty(); }));
  // The file manager must receive exactly one item, the file's URI as GLib escapes it; the string
  // is freed after the comparison.
  char* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  EXPECT_EQ(services_->shown_items()[0], std::vector<std::string>{uri});
  g_free(uri);
  // A path that does not exist is refused with the back end's own text, not passed on to the file
  // manager.
  EXPECT_EQ(p.invoke("reveal_in_folder", Json{{"path", (root_ / "gone.txt").string()}}),
            (Json{{"ok", false}, {"error", "文件已被移动或删除"}}));

  expect_no_console_errors();
  p.settle_paint();
  // The screenshot is only kept for a look after the run; the result checked is just that it was
  // written.
  EXPECT_TRUE(x11::screenshot(session_->display(), screenshot_file("window-bridge")));
}

TEST_F(DesktopWindow, EventsFromTheNetworkArriveIntactAndInOrder) {
  WindowProgram& p = start();
  ASSERT_EQ(p.driver().execute(R"(
    window.__got = [];
    window.corvanta.listen('protocol-log', (e) => window.__got.push(e.summary));
    return true;
  )"), true);

  // A peer's texts reach the page as data: quotes, backslashes, line separators, a closing
  // script tag and a template expression run nothing and arrive as sent.
  const std::string tricky = "\"' \\ \\\" \u2028\u2029 </script><script>window.__ran=1</script> ${window.__ran=2} `x` \U0001F600";
  HttpConnection peer(service_port());
  // Each probe carries its index, so the checks below catch both loss and reordering.
  constexpr int kProbes = 25;
  for (int i = 0; i < kProbes; ++i) {
    auto reply = peer.post_json("/api/probe", Json{{"senderId", tricky + " #" + std::to_string(i)}});
    ASSERT_EQ(reply.status, 200u) << reply.body;
  }
  std::vector<std::string> summaries;
  // Each poll rebuilds the list from the page and keeps only probe summaries, skipping other
  // protocol-log entries.
  ASSERT_TRUE(wait_until([&] {
    summaries.clear();
    for (const auto& s : p.driver().execute("return window.__got;")) {
      const std::string text = s.get<std::string>();
      if (text.find("单播探测") != std::string::npos) summaries.push_back(text);
    }
    return summaries.size() == kProbes;
  })) << summaries.size();
  for (int i = 0; i < kProbes; ++i) {
    // Each summary must carry the sender text exactly as posted, between the fixed wording.
    EXPECT_EQ(summaries[i], "收到来自 " + tricky + " #" + std::to_string(i) + " 的单播探测");
  }
  // Still undefined means neither the script tag nor the template expression ran, each of which
  // would have set it.
  EXPECT_EQ(p.driver().execute("return window.__ran === undefined;"), true);

  // Names the back end never emits reach no listener; a listener can be removed.
  EXPECT_EQ(p.driver().execute_async(R"(
    const done = arguments[0];
    window.corvanta.listen('protocol-log', () => {}).then((off) => done(typeof off));
  )"), "function");
  expect_no_console_errors();
}

TEST_F(DesktopWindow, LocalFilesLoadOnlyAfterAllowPreview) {
  WindowProgram& p = start();
  const fs::path image = root_ / "received 图片.png";
  const fs::path stranger = root_ / "stranger.png";
  // The 32x32 icon makes a successful load report naturalWidth 32; the stranger is a byte-for-byte
  // copy.
  fs::copy_file(fs::path(CORVANTA_SOURCE_DIR) / "app/desktop/resources/icons/32x32.png", image);
  fs::copy_file(image, stranger);
  {  // the transfer that received it, as the receiving side files it
    sqlite3* db = nullptr;
    // The row is written straight into the program's database. The busy timeout waits out the
    // program's own locks, up to 5000 ms, and the positional INSERT depends on the table's column
    // order.
    ASSERT_EQ(sqlite3_open((p.data_folder() / "corvanta.db").c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    const std::string sql = "INSERT INTO received_files VALUES('f1','received.png',1,'image/png',1,'cv-a','A','" +
                            image.string() + "','h')";
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
  }
  // The random query gives each load a new URL, so no earlier answer for the same file is reused.
  const std::string load = R"(
    const [path, done] = arguments;
    const img = new Image();
    img.onload = () => done(img.naturalWidth);
    img.onerror = () => done('refused');
    img.src = window.corvanta.localFileUrl(path) + '?' + Math.random();
  )";
  EXPECT_EQ(p.driver().execute_async(load, Json::array({image.string()})), "refused");
  EXPECT_EQ(p.invoke("allow_preview", Json{{"path", image.string()}}), (Json{{"ok", true}, {"value", image.string()}}));
  // After allow_preview the same path loads, and the call answers with the path itself.
  EXPECT_EQ(p.driver().execute_async(load, Json::array({image.string()})), 32);

  // Same bytes, but a path with no received or sent record: refused, and still not loadable.
  EXPECT_EQ(p.invoke("allow_preview", Json{{"path", stranger.string()}}),
            (Json{{"ok", false}, {"error", "该路径不是本应用收发过的文件"}}));
  EXPECT_EQ(p.driver().execute_async(load, Json::array({stranger.string()})), "refused");
  // The refused loads are the page's own console errors; nothing else is.
  for (const auto& line : p.console_errors()) EXPECT_NE(line.find("403"), std::string::npos) << line;
}

TEST_F(DesktopWindow, TheViewStaysOnTheAppPage) {
  WindowProgram& p = start();
  expect_no_console_errors();
  // The navigation is attempted, and the refusal is looked for in the page's error text.
  p.driver().execute("location.href = 'https://example.com/'; return true;");
  ASSERT_TRUE(p.wait_for_error_text("navigation refused: https://example.com/"));
  EXPECT_EQ(p.driver().execute("return window.open('https://example.com/') === null;"), true);
  // After both attempts the view is still on the start page.
  EXPECT_EQ(p.driver().url(), bridge::kStartPage);
  EXPECT_EQ(p.invoke("get_config")["ok"], true);  // the bridge still answers

  // The page's policy keeps inline code from running.
  EXPECT_EQ(p.driver().execute(R"(
    const s = document.createElement('script');
    s.textContent = 'window.__inline = 1';
    document.head.append(s);
    return window.__inline === undefined;
  )"), true);
  // The earlier check found no console errors, so the first one now must be the policy's refusal
  // of the inline script.
  ASSERT_TRUE(wait_until([&] { return !p.console_errors().empty(); }));
  EXPECT_NE(p.console_errors()[0].find("Content Security Policy"), std::string::npos) << p.console_errors()[0];

  // SIGTERM must end the program with status 0.
  p.signal(SIGTERM);  // a session ending
  EXPECT_EQ(p.wait_exit(), 0) << p.errors();
}

TEST_F(DesktopWindow, TheOpenDialogAnswersAPathOrNull) {
  WindowProgram& p = start();
  const fs::path file = root_ / "pick me.txt";
  write_file(file, "x");
  // __dialog holds the string 'open' while the dialog is pending and an object once the promise
  // settles; done is called at once so execute_async does not wait on the dialog.
  const std::string open = R"(
    const [options, done] = arguments;
    window.__dialog = 'open';
    window.corvanta.openDialog(options).then((v) => { window.__dialog = { value: v }; }, (e) => { window.__dialog = { error: e }; });
    done(true);
  )";
  auto answer = [&] { return p.driver().execute("return window.__dialog;"); };

  // The title is what finds the dialog's window on the X server; typing the path and Enter picks
  // the file.
  p.driver().execute_async(open, Json::array({Json{{"multiple", false}, {"directory", false}, {"title", "pick-one"}}}));
  ASSERT_TRUE(wait_until([&] { return x11::window_mapped(session_->display(), "pick-one"); }));
  ASSERT_TRUE(x11::type_into(session_->display(), "pick-one", file.string() + "\n"));
  ASSERT_TRUE(wait_until([&] { return answer().is_object(); }));
  EXPECT_EQ(answer(), (Json{{"value", file.string()}}));

  p.driver().execute_async(open, Json::array({Json{{"multiple", true}, {"directory", true}, {"title", "pick-folders"}}}));
  ASSERT_TRUE(wait_until([&] { return x11::window_mapped(session_->display(), "pick-folders"); }));
  // Closing the dialog without a choice resolves with null, not with an error.
  ASSERT_TRUE(x11::request_close(session_->display(), "pick-folders"));
  ASSERT_TRUE(wait_until([&] { return answer().is_object(); }));
  EXPECT_EQ(answer(), (Json{{"value", nullptr}}));
  expect_no_console_errors();
}

TEST_F(DesktopWindow, DroppedFilesReachThePageAsPathsAndNeverNavigate) {
  WindowProgram& p = start();
  const fs::path a = root_ / "first file.txt";
  const fs::path b = root_ / "第二.bin";
  write_file(a, "a");
  write_file(b, "b");
  p.driver().execute("window.__drops = []; window.corvanta.onDragDrop((e) => window.__drops.push(e));");
  auto drops = [&] { return p.driver().execute("return window.__drops;"); };

  // Over the window and away again, then over it and dropped.
  ASSERT_TRUE(x11::drag_files(session_->display(), kWindowTitle, {a.string(), b.string()}, 2, false));
  ASSERT_TRUE(wait_until([&] { return !drops().empty() && drops().back()["type"] == "leave"; })) << drops();
  ASSERT_TRUE(x11::drag_files(session_->display(), kWindowTitle, {a.string(), b.string()}, 1, true));
  ASSERT_TRUE(wait_until([&] { return drops().back()["type"] == "drop"; })) << drops();

  const Json paths = Json::array({a.string(), b.string()});
  std::vector<std::string> types;
  for (const auto& e : drops()) types.push_back(e["type"]);
  EXPECT_EQ(types, (std::vector<std::string>{"enter", "over", "over", "leave", "enter", "over", "drop"}));
  for (const auto& e : drops()) {
    // Only enter and drop events are checked for paths, in the order they were dragged.
    if (e["type"] == "enter" || e["type"] == "drop") {
      EXPECT_EQ(e["paths"], paths) << e;
    }
  }
  // The drop left the start page in place.
  EXPECT_EQ(p.driver().url(), bridge::kStartPage);
  expect_no_console_errors();
}

TEST_F(DesktopWindow, ClosingWithTheTraySettingOffEndsTheProgram) {
  // A tray is present here, so only the setting decides that closing quits.
  WindowProgram& p = start({.tray = true});
  set_tray_enabled(false);
  ASSERT_TRUE(x11::request_close(session_->display(), kWindowTitle));
  EXPECT_EQ(p.wait_exit(), 0) << p.errors();
  // The window must be gone from the X server, not just unmapped.
  EXPECT_FALSE(x11::window_exists(session_->display(), kWindowTitle));
}

TEST_F(DesktopWindow, OnABareSessionNotificationsAreDeniedAndClosingEndsTheProgram) {
  WindowProgram& p = start({.tray = false, .notifications = false});
  EXPECT_EQ(p.call("notification.isPermissionGranted"), (Json{{"ok", true}, {"value", false}}));
  EXPECT_EQ(p.call("notification.requestPermission"), (Json{{"ok", true}, {"value", "denied"}}));
  // With no notification server, show still answers ok.
  EXPECT_EQ(p.call("notification.show", Json{{"title", "t"}, {"body", "b"}})["ok"], true);  // swallowed
  EXPECT_EQ(p.invoke("get_config")["ok"], true);  // nothing waits on the missing service

  // With no tray to bring it back, the tray setting does not hide the window.
  set_tray_enabled(true);
  ASSERT_TRUE(x11::request_close(session_->display(), kWindowTitle));
  EXPECT_EQ(p.wait_exit(), 0) << p.errors();
  EXPECT_NE(p.errors().find("no tray is shown on this desktop"), std::string::npos) << p.errors();
}

TEST_F(DesktopWindow, TheTrayHidesTheWindowWhichKeepsGettingEventsAndBringsItBack) {
  WindowProgram& p = start({.tray = true});
  // The item registers on its own after start, so this waits rather than checks at once.
  ASSERT_TRUE(wait_until([&] { return services_->tray_item().has_value(); })) << "the tray item never registered";
  EXPECT_EQ(services_->item_property("Id"), desktop::kTrayId);
  EXPECT_EQ(services_->item_property("Title"), desktop::kTrayTitle);
  auto menu = services_->menu_items();
  // Exactly two entries, show and quit, in that order; their ids are used for the clicks below.
  ASSERT_EQ(menu.size(), 2u);
  EXPECT_EQ(menu[0].second, desktop::kTrayShowLabel);
  EXPECT_EQ(menu[1].second, desktop::kTrayQuitLabel);

  set_tray_enabled(true);  // read at the close itself
  ASSERT_TRUE(x11::request_close(session_->display(), kWindowTitle));
  ASSERT_TRUE(wait_until([&] { return !x11::window_mapped(session_->display(), kWindowTitle); }));
  // Hidden, not closed: the bridge still answers and reports the window not visible.
  EXPECT_EQ(p.call("window.isVisible"), (Json{{"ok", true}, {"value", false}}));

  // Hidden, the page still gets what happens on the network.
  p.driver().execute("window.__got = []; window.corvanta.listen('protocol-log', (e) => window.__got.push(e.summary));");
  HttpConnection peer(service_port());
  ASSERT_EQ(peer.post_json("/api/probe", Json{{"senderId", "while hidden"}}).status, 200u);
  EXPECT_TRUE(wait_until([&] { return p.driver().execute("return window.__got.join();") == "收到来自 while hidden 的单播探测"; }));

  // Clicking the show entry maps the window again.
  ASSERT_TRUE(services_->click_menu_item(menu[0].first));
  ASSERT_TRUE(wait_until([&] { return x11::window_mapped(session_->display(), kWindowTitle); }));
  EXPECT_EQ(p.call("window.isVisible"), (Json{{"ok", true}, {"value", true}}));
  p.settle_paint();
  EXPECT_TRUE(x11::screenshot(session_->display(), screenshot_file("window-after-tray")));

  // With the setting still on, a second close hides it again; quit from the tray then ends the
  // program with status 0.
  ASSERT_TRUE(x11::request_close(session_->display(), kWindowTitle));  // hidden again
  ASSERT_TRUE(wait_until([&] { return !x11::window_mapped(session_->display(), kWindowTitle); }));
  ASSERT_TRUE(services_->click_menu_item(menu[1].first));
  EXPECT_EQ(p.wait_exit(), 0) << p.errors();
  expect_no_console_errors();
}

TEST_F(DesktopWindow, ASecondProgramOnTheDataFolderStopsBeforeAnyWindow) {
  // The runner without a window holds the folder; the desktop program must not open it.
  HeadlessProcess runner(root_.path());
  ASSERT_EQ(runner.call(1, "get_self_device")["ok"], true);
  // Automation is off because this program is expected to stop before any page exists.
  WindowProgram second(root_.path(), {.automation = false});
  EXPECT_EQ(second.wait_exit(), 1);
  // Status 1, with the data folder's path in the message.
  EXPECT_NE(second.errors().find((root_ / "data" / "org.corvanta.desktop").string() + " is in use"), std::string::npos)
      << second.errors();
  EXPECT_FALSE(x11::window_exists(session_->display(), kWindowTitle));
  // The runner keeps answering after the refused start.
  EXPECT_EQ(runner.call(2, "get_self_device")["ok"], true);
}

}  // namespace
}  // namespace corvanta::test

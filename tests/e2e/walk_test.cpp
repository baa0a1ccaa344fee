// One walk through the whole program as a person uses it, with two devices on a private
// namespace LAN: host A runs the desktop program in a real window under Xvfb, driven
// through its page by WebKitWebDriver; host B runs corvanta-headless, driven by JSON lines.
// Each step is checked on screen (the page's text) and on disk, leaves a screenshot, and
// fails on any error in the page's console. The steps build on each other and run in
// order in one process; after a failed step the rest are skipped.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <fstream>

#include "app/desktop/bridge_contract.hpp"
#include "app/desktop/tray.hpp"
#include "app/desktop/window.hpp"
#include "e2e/walk_harness.hpp"
#include "support/headless_process.hpp"
#include "support/netns_lan.hpp"
#include "support/sandbox.hpp"

#ifndef CORVANTA_E2E_OUT
#define CORVANTA_E2E_OUT "e2e-walk"
#endif

namespace corvanta {
namespace {

using namespace test::e2e;
using test::HeadlessProcess;
using test::NetnsLan;

// 10.77.14.0/24: apart from the discovery tests' LAN, which may run at the same time.
constexpr int kSubnet = 14;
const std::string kPeerName = "测试机 B";
const fs::path kOut = CORVANTA_E2E_OUT;

struct World {
  std::unique_ptr<NetnsLan> lan;
  test::TempDir root;
  fs::path a_root = root / "a";
  fs::path b_root = root / "b";
  fs::path files = root / "files";
  std::unique_ptr<DisplaySession> display;
  std::unique_ptr<FakeDesktop> desktop;
  std::unique_ptr<HeadlessProcess> b;
  std::unique_ptr<WalkProgram> a;
  int a_starts = 0;
  int b_next_id = 1;
  std::string a_id, b_id;
  std::size_t console_errors_seen = 0;
};

World* world = nullptr;
std::string unavailable;  // why the walk cannot run here
bool broken = false;      // a step failed; the ones after it would only repeat that

// --- host B -------------------------------------------------------------------------------

Json b_call(const std::string& cmd, Json args = Json::object(), std::chrono::milliseconds timeout = 15s) {
  Json reply = world->b->call(world->b_next_id++, cmd, std::move(args), timeout);
  if (reply.is_null() || reply["ok"] != true) {
    ADD_FAILURE() << "B: " << cmd << " failed: " << dump(reply);
    return nullptr;
  }
  return reply["result"];
}

bool lists(const Json& devices, const std::string& id) {
  if (!devices.is_array()) return false;
  for (const auto& d : devices) {
    if (d["id"] == id) return true;
  }
  return false;
}

// --- host A's page --------------------------------------------------------------------------

WebDriver& page() { return world->a->page(); }

std::string body_text() {
  try {
    return page().execute("return document.body.innerText;").get<std::string>();
  } catch (const std::exception& e) {
    return std::string("(no page text: ") + e.what() + ")";
  }
}

std::optional<std::string> wait_for(const std::string& xpath, std::chrono::milliseconds timeout = 15s) {
  return wait_for_element(page(), xpath, timeout);
}

// Clicks the element once it is there and can be clicked, as a person would; false when it
// never came. A node the page redrew between finding and clicking is found again.
bool click(const std::string& xpath, std::chrono::milliseconds timeout = 15s) {
  std::string last_error;
  const bool clicked = wait_until([&] {
    try {
      auto element = page().find(xpath);
      if (!element) return false;
      page().click(*element);
      return true;
    } catch (const std::exception& e) {
      last_error = e.what();
      return false;
    }
  }, timeout);
  if (!clicked && !last_error.empty()) std::fprintf(stderr, "click %s: %s\n", xpath.c_str(), last_error.c_str());
  return clicked;
}

bool open_tab(const std::string& label) {
  // The label may carry a count badge after it.
  return click("//nav[@aria-label='主功能']//button[starts-with(normalize-space(), '" + label + "')]");
}

// A command through the page's bridge, for checks only (the walk itself clicks).
Json invoke(const std::string& cmd, const Json& args = Json::object()) {
  Json r = page().execute_async(
      "const [cmd, args, done] = arguments;"
      "window.corvanta.invoke(cmd, args).then((v) => done({ ok: true, value: v === undefined ? null : v }),"
      "  (e) => done({ ok: false, error: String(e) }));",
      Json::array({cmd, args}));
  if (r["ok"] != true) {
    ADD_FAILURE() << "A: " << cmd << " failed: " << dump(r);
    return nullptr;
  }
  return r["value"];
}

std::string step_name() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

void screenshot(const std::string& name) {
  // The page draws a moment after its DOM changes: two frames, then a little for the window.
  if (world->a && world->a->running()) {
    try {
      // A hidden window draws no frames: then a second is enough.
      page().execute_async(
          "const done = arguments[0]; let ended = false;"
          "const end = () => { if (!ended) { ended = true; done(); } };"
          "setTimeout(end, 1000);"
          "requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(end, 300)));");
    } catch (const std::exception&) {
    }
  }
  EXPECT_TRUE(x11::screenshot(world->display->display(), kOut / "screenshots" / (name + ".png"))) << name;
}

// --- host A's disk --------------------------------------------------------------------------

fs::path a_data() { return world->a_root / "data" / "org.corvanta.desktop"; }

// One text column of the first row a query gives, read from A's database as it is on disk.
std::optional<std::string> a_query(const std::string& sql) {
  sqlite3* db = nullptr;
  std::optional<std::string> out;
  if (sqlite3_open_v2((a_data() / "corvanta.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
      if (const auto* text = sqlite3_column_text(stmt, 0)) out = reinterpret_cast<const char*>(text);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return out;
}

Json a_stored_config() {
  auto text = a_query("SELECT v FROM kv WHERE k = 'config'");
  return text ? Json::parse(*text) : Json();
}

// --- files ------------------------------------------------------------------------------------

fs::path make_file(const std::string& name, std::size_t size) {
  const fs::path path = world->files / name;
  EXPECT_TRUE(write_random_file(path, size)) << path;
  return path;
}

// A PNG picture (RGB, stored deflate blocks): a gradient with a light disc, easy to spot.
fs::path make_png(const std::string& name, std::uint32_t width, std::uint32_t height) {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  auto crc = [&](std::string_view bytes) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
  };
  auto be32 = [](std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
  };
  auto chunk = [&](std::string& out, const std::string& type, const std::string& data) {
    be32(out, static_cast<std::uint32_t>(data.size()));
    out += type + data;
    be32(out, crc(type + data));
  };
  std::string raw;
  for (std::uint32_t y = 0; y < height; ++y) {
    raw += '\0';
    for (std::uint32_t x = 0; x < width; ++x) {
      const int dx = static_cast<int>(x) - static_cast<int>(width / 2), dy = static_cast<int>(y) - static_cast<int>(height / 2);
      const bool disc = dx * dx + dy * dy < static_cast<int>(height * height / 9);
      raw += static_cast<char>(disc ? 250 : 16 + 40 * y / height);
      raw += static_cast<char>(disc ? 250 : 185 - 60 * x / width);
      raw += static_cast<char>(disc ? 245 : 129 + 100 * x / width);
    }
  }
  std::string zlib = "\x78\x01";
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  for (std::size_t at = 0; at < raw.size(); at += 65535) {
    const std::size_t len = std::min<std::size_t>(65535, raw.size() - at);
    zlib += static_cast<char>(at + len == raw.size() ? 1 : 0);
    zlib += static_cast<char>(len & 0xFF);
    zlib += static_cast<char>(len >> 8);
    zlib += static_cast<char>(~len & 0xFF);
    zlib += static_cast<char>((~len >> 8) & 0xFF);
    zlib += raw.substr(at, len);
  }
  be32(zlib, (b << 16) | a);
  std::string header;
  be32(header, width);
  be32(header, height);
  header += std::string("\x08\x02\x00\x00\x00", 5);
  std::string png = "\x89PNG\r\n\x1a\n";
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", zlib);
  chunk(png, "IEND", "");
  const fs::path path = world->files / name;
  test::write_file(path, png);
  return path;
}

// The transfer card of this file in the transfer tab.
std::string task_card(const std::string& file_name) {
  return "//li[.//span[@title='" + file_name + "']][.//*[@role='progressbar']]";
}

// --- the walk -------------------------------------------------------------------------------

bool start_a(std::string& why) {
  world->a = std::make_unique<WalkProgram>(*world->display, world->a_root, std::to_string(++world->a_starts));
  world->console_errors_seen = 0;
  return world->a->attach(why);
}

class Walk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Reaper::get();  // forks: before any thread exists
    std::error_code ec;
    fs::remove_all(kOut, ec);
    fs::create_directories(kOut / "screenshots");

    auto lan = NetnsLan::make(2, kSubnet);
    if (!lan) {
      unavailable = "no namespace LAN here: " + lan.error();
      std::printf("e2e walk skipped: %s\n", unavailable.c_str());
      return;
    }
    world = new World();
    world->lan = std::move(*lan);
    for (const auto& name : world->lan->namespaces()) Reaper::get().watch_netns(name);
    // From here on this thread, and every process it starts, is on host A.
    int ns = ::open(("/run/netns/" + world->lan->name(0)).c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0;
    if (ns >= 0) ::close(ns);
    if (!entered) {
      unavailable = "cannot enter host A's network namespace";
      std::printf("e2e walk skipped: %s\n", unavailable.c_str());
      return;
    }
    fs::create_directories(world->root / "display");
    std::string why;
    world->display = DisplaySession::start(world->root / "display", DisplaySession::Bus::Bare, why);
    if (!world->display) {
      unavailable = "no display: " + why;
      std::printf("e2e walk skipped: %s\n", unavailable.c_str());
      return;
    }
    world->desktop = std::make_unique<FakeDesktop>(world->display->bus_address());
    fs::create_directories(world->files);

    // Host B, with a name of its own (both hosts share the machine's host name).
    fs::create_directories(world->b_root / "home" / "Downloads");
    world->b = std::make_unique<HeadlessProcess>(world->b_root,
                                                 HeadlessProcess::Options{.prefix = world->lan->exec_prefix(1)});
    Reaper::get().watch(world->b->pid());
    Json ready = world->b->event_where("toast", [](const Json& p) {
      return p["message"].get<std::string>().starts_with("Corvanta 已就绪 · ");
    }, 20s);
    if (ready.is_null()) {
      broken = true;
      return;
    }
    Json config = b_call("get_config");
    config["deviceName"] = kPeerName;
    b_call("set_config", Json{{"config", config}});
    world->b_id = b_call("get_self_device")["id"].get<std::string>();

    // Host A: the window, with its received files going to ~/Downloads/Corvanta.
    fs::create_directories(world->a_root / "home" / "Downloads");
    if (!start_a(why)) {
      std::fprintf(stderr, "host A's window did not come up: %s\n", why.c_str());
      broken = true;
      return;
    }
    world->a_id = invoke("get_self_device")["id"].get<std::string>();
  }

  static void TearDownTestSuite() {
    if (!world) return;
    world->a.reset();
    if (world->b) {
      const pid_t pid = world->b->pid();
      world->b.reset();
      Reaper::get().forget(pid);
    }
    // What the processes wrote, beside the screenshots, for a look after a failure.
    std::error_code ec;
    fs::create_directories(kOut / "logs", ec);
    for (const auto& dir : {world->a_root, world->b_root, world->root / "display"}) {
      for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const auto ext = entry.path().extension();
        if (ext == ".out" || ext == ".err" || ext == ".stderr") {
          fs::copy_file(entry.path(), kOut / "logs" / (dir.filename().string() + "-" + entry.path().filename().string()),
                        fs::copy_options::overwrite_existing, ec);
        }
      }
    }
    world->desktop.reset();
    world->display.reset();
    delete world;
    world = nullptr;
  }

  void SetUp() override {
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    if (broken) GTEST_SKIP() << "an earlier step failed";
  }

  void TearDown() override {
    if (!unavailable.empty() || !world) return;
    screenshot(step_name());
    check_console();
    if (HasFailure()) broken = true;
  }

  // Every error the page wrote to its console since the last look is a failure.
  static void check_console() {
    if (!world->a) return;
    auto errors = world->a->console_errors();
    for (std::size_t i = world->console_errors_seen; i < errors.size(); ++i) ADD_FAILURE() << "page console: " << errors[i];
    world->console_errors_seen = errors.size();
  }
};

const std::string kPeerCard = "//article[@aria-label='" + kPeerName + "']";

TEST_F(Walk, Step1_EachDeviceSeesTheOther) {
  ASSERT_TRUE(wait_for(kPeerCard + "//span[normalize-space()='在线活跃']", 30s)) << body_text();
  const std::string card = page().text(*page().find(kPeerCard));
  EXPECT_NE(card.find(world->lan->ip(1)), std::string::npos) << card;
  EXPECT_TRUE(wait_until([] { return lists(b_call("list_devices"), world->a_id); }, 30s)) << "B never listed A";
}

TEST_F(Walk, Step2_PairingByTheSameSixDigits) {
  ASSERT_TRUE(click(kPeerCard + "//button[contains(normalize-space(), '发起 6 位动态码双向配对')]"));
  auto code = wait_for("//*[@data-testid='pair-code']");
  ASSERT_TRUE(code) << body_text();
  const std::string shown = page().text(*code);
  Json prompt = world->b->event("pair-prompt", 15s);
  ASSERT_FALSE(prompt.is_null());
  EXPECT_EQ(prompt["payload"]["targetDevice"]["id"], world->a_id);
  EXPECT_EQ(prompt["payload"]["code"], shown) << "A shows " << shown;
  EXPECT_EQ(shown.size(), 6u);
  screenshot(step_name() + "-code");

  ASSERT_TRUE(click("//button[normalize-space()='完全一致 (确认配对)']"));
  b_call("confirm_pair", Json{{"pairId", prompt["payload"]["pairId"]}, {"accept", true}});
  EXPECT_TRUE(wait_for(kPeerCard + "//span[normalize-space()='已配对互信']", 20s)) << body_text();
  EXPECT_TRUE(wait_for(kPeerCard + "//*[@aria-label='已通过动态配对码双向认证']", 5s));
  EXPECT_TRUE(wait_until([] {
    Json trusted = b_call("list_trusted_devices");
    for (const auto& t : trusted) {
      if (t["deviceId"] == world->a_id) return true;
    }
    return false;
  }, 10s)) << "B does not trust A";
  EXPECT_EQ(a_query("SELECT name FROM trusted_devices WHERE device_id = '" + world->b_id + "'"), kPeerName);
}

TEST_F(Walk, Step3_ReceivesA50MegabyteFileAfterTheUserAccepts) {
  // The user turns automatic acceptance off in the receive tab.
  ASSERT_TRUE(open_tab("接收管理"));
  ASSERT_TRUE(click("//label[contains(normalize-space(), '自动接收已配对互信设备发送的文件')]"));
  ASSERT_TRUE(wait_until([] { return a_stored_config()["autoAcceptTrusted"] == false; }, 10s))
      << dump(a_stored_config());

  const std::string name = "sample-50m.bin";
  const fs::path source = make_file(name, 50u << 20);
  const std::string digest = sha256_file(source);
  b_call("send_files", Json{{"paths", Json::array({source.string()})}, {"targetId", world->a_id}, {"chunkSize", 2u << 20}});

  // The page turns to the transfer tab by itself and asks.
  ASSERT_TRUE(wait_for(task_card(name) + "//span[normalize-space()='等待你确认接收']", 30s)) << body_text();
  screenshot(step_name() + "-asks");
  ASSERT_TRUE(click(task_card(name) + "//button[@title='同意接收']"));
  ASSERT_TRUE(wait_for(task_card(name) + "//span[normalize-space()='传输已完成']", 60s)) << body_text();
  EXPECT_TRUE(wait_for(task_card(name) + "//span[normalize-space()='SHA-256 校验通过']", 5s));
  EXPECT_FALSE(world->b->event_where("transfer-completed", [&](const Json& t) {
    return t["fileName"] == name && t["status"] == "completed";
  }, 30s).is_null());

  // The receive tab lists it, and the file on disk is the source's.
  ASSERT_TRUE(open_tab("接收管理"));
  EXPECT_TRUE(wait_for("//table//td//*[@title='" + name + "']", 10s)) << body_text();
  const fs::path saved = world->a_root / "home" / "Downloads" / "Corvanta" / name;
  EXPECT_EQ(sha256_file(saved), digest) << saved;
  EXPECT_EQ(a_query("SELECT sha256 FROM received_files WHERE file_name = '" + name + "'"), digest);

  // Back on for what follows: a paired device's files come in without asking.
  ASSERT_TRUE(click("//label[contains(normalize-space(), '自动接收已配对互信设备发送的文件')]"));
  EXPECT_TRUE(wait_until([] { return a_stored_config()["autoAcceptTrusted"] == true; }, 10s));
}

TEST_F(Walk, Step4_ASendResumesAfterASimulatedOutage) {
  // A speed cap in the fault settings, so the outage falls in the middle of the transfer.
  ASSERT_TRUE(click("//button[@aria-label='平台设置与故障注入']"));
  ASSERT_TRUE(click("//label[contains(normalize-space(), '启用故障注入')]"));
  auto cap = wait_for("//input[@type='range'][@aria-label='带宽限速']");
  ASSERT_TRUE(cap) << body_text();
  page().send_keys(*cap, "\uE014\uE014");  // two steps right: 2 MiB/s
  ASSERT_TRUE(wait_until([] {
    Json c = a_stored_config();
    return c["faultEnabled"] == true && c["speedCapBps"] == 2u << 20;
  }, 10s)) << dump(a_stored_config());
  screenshot(step_name() + "-settings");
  ASSERT_TRUE(click("//button[normalize-space()='完成']"));

  // The user picks the file in the desktop's file dialog.
  const std::string name = "outage-24m.bin";
  const fs::path source = make_file(name, 24u << 20);
  const std::string digest = sha256_file(source);
  ASSERT_TRUE(open_tab("文件传输"));
  world->desktop->pick_next({source});
  ASSERT_TRUE(click("//button[normalize-space()='选择本地文件']"));
  const std::string card = task_card(name);
  ASSERT_TRUE(wait_for(card + "//span[starts-with(normalize-space(), '传输中 ·')]", 30s)) << body_text();
  ASSERT_TRUE(wait_until([&] {
    auto bar = page().find(card + "//*[@role='progressbar']");
    return bar && std::atoi(page().attribute(*bar, "aria-valuenow").c_str()) >= 10;
  }, 20s));

  ASSERT_TRUE(click("//button[contains(normalize-space(), '模拟突发断网')]"));
  EXPECT_TRUE(wait_for(card + "//span[normalize-space()='已暂停 (可续传)']", 10s)) << body_text();
  screenshot(step_name() + "-outage");
  ASSERT_TRUE(wait_for(card + "//span[normalize-space()='传输已完成']", 60s)) << body_text();
  EXPECT_TRUE(wait_for(card + "//span[normalize-space()='SHA-256 校验通过']", 5s));

  Json done = world->b->event_where("transfer-completed", [&](const Json& t) {
    return t["fileName"] == name && t["status"] == "completed";
  }, 30s);
  ASSERT_FALSE(done.is_null());
  EXPECT_EQ(sha256_file(world->b_root / "home" / "Downloads" / "Corvanta" / name), digest);
  Json logs = invoke("get_protocol_logs");
  int outages = 0;
  for (const auto& entry : logs) outages += entry["action"] == "SIMULATE_OFFLINE" ? 1 : 0;
  EXPECT_GE(outages, 2) << "the outage and the recovery are in A's protocol log";

  // The fault settings off again.
  ASSERT_TRUE(click("//button[@aria-label='平台设置与故障注入']"));
  ASSERT_TRUE(click("//label[contains(normalize-space(), '启用故障注入')]"));
  EXPECT_TRUE(wait_until([] { return a_stored_config()["faultEnabled"] == false; }, 10s));
  ASSERT_TRUE(click("//button[normalize-space()='完成']"));
}

TEST_F(Walk, Step5_ChatTextDeliveredAndAPhotoPreviewed) {
  ASSERT_TRUE(open_tab("即时通信"));
  ASSERT_TRUE(wait_for("//h3[normalize-space()='" + kPeerName + "']")) << "B's conversation is not the open one";
  // B's user has A's conversation open too, as B's own page opens its first peer's: of two
  // devices the one with the smaller id dials, so the channel may be B's to open.
  b_call("connect_chat", Json{{"peerId", world->a_id}});
  ASSERT_TRUE(wait_until([] {
    for (const auto& entry : b_call("get_protocol_logs")) {
      if (entry["action"] == "WS_CONNECT") return true;
    }
    return false;
  }, 20s)) << "no chat channel between A and B";
  // Text a peer's page must show as text, never as markup.
  const std::string text = "你好 B，来自窗口的消息 <b>&amp;</b> ✓";
  auto input = wait_for("//input[@type='text'][starts-with(@placeholder, '输入即时消息')]");
  ASSERT_TRUE(input);
  page().send_keys(*input, text);
  ASSERT_TRUE(click("//button[@aria-label='发送']"));
  Json got = world->b->event_where("chat-message", [&](const Json& m) {
    return m["type"] == "text" && m["content"] == text && m["from"] == world->a_id;
  }, 15s);
  EXPECT_FALSE(got.is_null()) << "B never got the text";
  EXPECT_TRUE(wait_for("//li[.//div[normalize-space()='" + text + "']]//*[@aria-label='已送达']", 15s)) << body_text();

  // A photo from B: it arrives (A trusts B and accepts on its own) and shows in the conversation.
  const std::string name = "photo.png";
  const fs::path photo = make_png(name, 240, 160);
  b_call("send_files", Json{{"paths", Json::array({photo.string()})}, {"targetId", world->a_id}, {"chunkSize", 1u << 20}});
  auto image = wait_for("//img[@alt='" + name + "']", 30s);
  ASSERT_TRUE(image) << body_text();
  EXPECT_TRUE(page().attribute(*image, "src").starts_with(std::string(desktop::bridge::kLocalFilePrefix)))
      << page().attribute(*image, "src");
  EXPECT_TRUE(wait_until([&] {
    return page().property(*image, "complete") == true && page().property(*image, "naturalWidth") == 240;
  }, 10s)) << "the preview never loaded";
  EXPECT_EQ(sha256_file(world->a_root / "home" / "Downloads" / "Corvanta" / name), sha256_file(photo));
}

TEST_F(Walk, Step6_SpeedTestEndsWithAChart) {
  ASSERT_TRUE(open_tab("链路测速"));
  ASSERT_TRUE(click("//div[@aria-label='测试时长']//button[normalize-space()='5 秒']"));
  ASSERT_TRUE(click("//button[normalize-space()='开始测速']"));
  ASSERT_TRUE(wait_for("//span[normalize-space()='测试完成']", 40s)) << body_text();
  const std::string chart = "//*[local-name()='svg'][@aria-label='局域网吞吐随时间变化的折线图']";
  for (const char* phase : {"download", "upload"}) {
    auto line = page().find(chart + "//*[local-name()='path'][@data-series='" + std::string(phase) + "']");
    ASSERT_TRUE(line) << phase << " has no line";
    EXPECT_GT(page().attribute(*line, "d").size(), 20u) << phase;
  }
  for (const char* card : {"下行平均", "上行平均"}) {
    auto figure = page().find("//div[@aria-label='" + std::string(card) + "']//span[contains(@class, 'text-2xl')]");
    ASSERT_TRUE(figure) << card;
    EXPECT_GT(std::atof(page().text(*figure).c_str()), 0.0) << card << ": " << page().text(*figure);
  }
}

TEST_F(Walk, Step7_InspectorShowsTheChatUnderWss) {
  ASSERT_TRUE(open_tab("协议监控"));
  ASSERT_TRUE(click("//div[@aria-label='协议分层']//button[normalize-space()='WSS']"));
  ASSERT_TRUE(wait_for("//div[@aria-label='协议分层']//button[normalize-space()='WSS'][@aria-pressed='true']"));
  std::vector<std::string> rows;
  ASSERT_TRUE(wait_until([&] {
    rows = page().find_all("//table/tbody/tr[count(td) > 1]");
    return !rows.empty();
  }, 10s)) << body_text();
  bool chat_message = false;
  for (const auto& row : rows) {
    const std::string text = page().text(row);
    EXPECT_NE(text.find("WSS"), std::string::npos) << "a row outside the filter: " << text;
    chat_message = chat_message || text.find("WS_MESSAGE") != std::string::npos;
  }
  EXPECT_TRUE(chat_message) << "no chat message among " << rows.size() << " rows";
  screenshot(step_name() + "-wss");
  // The filter hides the rest: discovery and transfers are in the log too.
  auto count = page().find("//*[@data-testid='log-count']");
  ASSERT_TRUE(count);
  const std::string shown = page().text(*count);
  EXPECT_LT(std::atoi(shown.c_str()), std::atoi(shown.substr(shown.find('/') + 1).c_str())) << shown;

  // Every entry once: the start's entries reach the page both in its first list and as events.
  ASSERT_TRUE(click("//div[@aria-label='协议分层']//button[normalize-space()='ALL']"));
  auto search = wait_for("//input[@aria-label='搜索动作、地址或摘要']");
  ASSERT_TRUE(search);
  page().send_keys(*search, "SERVER_START");
  EXPECT_TRUE(wait_until([] { return page().find_all("//table/tbody/tr[count(td) > 1]").size() == 1; }, 5s))
      << "A started once; listed: " << page().find_all("//table/tbody/tr[count(td) > 1]").size();
}

bool page_is_dark() {
  return page().execute("return document.documentElement.classList.contains('dark');") == true;
}

TEST_F(Walk, Step8_TheChosenThemeSurvivesARestart) {
  ASSERT_TRUE(click("//button[@aria-label='切换到深色模式']"));
  ASSERT_TRUE(wait_until(page_is_dark, 5s));
  ASSERT_TRUE(wait_until([] { return a_stored_config()["theme"] == "dark"; }, 10s)) << dump(a_stored_config());
  screenshot(step_name() + "-dark");

  // With the tray on (the default) and a tray on this desktop, closing the window hides it;
  // the tray's "退出" ends the program.
  ASSERT_TRUE(x11::request_close(world->display->display(), desktop::kWindowTitle));
  EXPECT_TRUE(wait_until([] { return !x11::window_mapped(world->display->display(), desktop::kWindowTitle); }, 10s));
  EXPECT_TRUE(world->a->running()) << "closing the window ended the program although the tray is on";
  screenshot(step_name() + "-hidden");
  ASSERT_TRUE(wait_until([] { return world->desktop->click_tray_item(desktop::kTrayQuitLabel); }, 10s))
      << "no tray item with its menu";
  EXPECT_EQ(world->a->wait_exit(20s), 0);
  check_console();

  std::string why;
  ASSERT_TRUE(start_a(why)) << why;
  EXPECT_TRUE(page_is_dark());
  EXPECT_TRUE(wait_for("//button[@aria-label='切换到亮色模式']"));
  // B's card is back, still paired.
  EXPECT_TRUE(wait_for(kPeerCard + "//span[normalize-space()='已配对互信']", 30s)) << body_text();
}

TEST_F(Walk, Step9_WithTheTrayOffClosingTheWindowEndsTheProgram) {
  ASSERT_TRUE(click("//button[@aria-label='平台设置与故障注入']"));
  ASSERT_TRUE(click("//label[contains(normalize-space(), '关闭窗口时最小化到系统托盘')]"));
  ASSERT_TRUE(wait_until([] { return a_stored_config()["trayEnabled"] == false; }, 10s)) << dump(a_stored_config());
  screenshot(step_name() + "-settings");
  ASSERT_TRUE(click("//button[normalize-space()='完成']"));
  ASSERT_TRUE(x11::request_close(world->display->display(), desktop::kWindowTitle));
  EXPECT_EQ(world->a->wait_exit(20s), 0);
  EXPECT_FALSE(x11::window_mapped(world->display->display(), desktop::kWindowTitle));
}

}  // namespace
}  // namespace corvanta

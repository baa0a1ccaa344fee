/*
 * Checks the start-up path and its helpers without a window: which event names pass, the Unicode
 * alphanumeric table behind that rule, how EventOutlet writes payloads, how the data folder is
 * resolved from the environment, and setup_app itself. The setup_app tests point HOME and the XDG
 * variables into a TempDir and supply a one-thread Runtime. Written events are collected in a
 * mutex-guarded Written shared with the writer callback. Each test that sets up a core shuts its
 * run time down at the end.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>

#include <mutex>

#include "app/commands/app_state.hpp"
#include "app/commands/event_outlet.hpp"
#include "app/commands/setup.hpp"
#include "app/commands/unicode_alnum.hpp"
#include "core/state/app_core.hpp"
#include "core/state/runtime.hpp"
#include "support/sandbox.hpp"

namespace corvanta {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

TEST(EventNames, Check) {
  struct Case {
    std::string name;
    bool allowed;
  };
  // Names pass when every character is Unicode alphanumeric or one of / : _ -, so the empty name
  // passes. Spaces, dots, other punctuation, non-Alphabetic marks, NUL and malformed UTF-8 fail.
  const Case cases[] = {
      {"toast", true},
      {"a/b:c_d-e", true},
      {"", true},
      {"peers-updated", true},
      {"Chat2", true},
      {"设备", true},            // letters of other scripts
      {"événement", true},
      {"٣", true},               // Arabic-Indic digit three
      {"½Ⅻ", true},              // other numbers: a vulgar fraction, a Roman numeral
      {"\u0345", true},          // combining iota: Alphabetic without being a letter
      {"a b", false},
      {"a.b", false},
      {"a\tb", false},
      {"toast!", false},
      {"a\u00b7b", false},       // middle dot
      {"a\u00a0b", false},       // no-break space
      {"\U0001F600", false},     // an emoji is no letter
      {"\u0300", false},         // combining grave: a mark, not Alphabetic
      {std::string("a\0b", 3), false},
      {"\xff", false},           // not UTF-8
      {"\xc0\xaf", false},       // overlong "/"
      {"\xed\xa0\x80", false},   // a surrogate
      {"\xe8\xae", false},       // cut short
  };
  for (const auto& c : cases) EXPECT_EQ(is_event_name_allowed(c.name), c.allowed) << '"' << c.name << '"';
}

TEST(EventNames, AlphanumericTableEdges) {
  struct Case {
    char32_t cp;
    bool alnum;
  };
  // Points on either side of each ASCII range boundary, plus points inside CJK blocks and the last
  // code point 0x10FFFF.
  const Case cases[] = {
      {U'0', true},      {U'9', true},      {U'/', false},     {U':', false},    {U'A', true},
      {U'Z', true},      {U'[', false},     {U'a', true},      {U'z', true},     {U'{', false},
      {0xAA, true},      {0xAB, false},     {0xB2, true},      {0xD7, false},    {0x4E00, true},
      {0x9FFF, true},    {0xFF10, true},    {0x10FFFF, false}, {0x20000, true},  {0x0660, true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_unicode_alphanumeric(c.cp), c.alnum) << std::hex << +c.cp;
}

// Shared through shared_ptr with the writer callback, which may be called from run-time threads,
// hence the mutex around every append and read.
struct Written {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
};

TEST(EventOutlet, WritesCompactPayloadsAndDropsRefusedNames) {
  auto written = std::make_shared<Written>();
  EventOutlet outlet([written](std::string_view event, std::string payload) {
    std::lock_guard lock(written->mutex);
    written->events.emplace_back(event, std::move(payload));
  });
  // emit writes compact JSON with keys sorted, so level precedes message. A refused name is
  // dropped without error, and invalid UTF-8 becomes the replacement bytes EF BF BD.
  outlet.emit("toast", Json{{"message", "hi"}, {"level", "info"}});
  outlet.emit("bad name", Json{{"x", 1}});
  outlet.emit("chat-typing", Json("cv-1"));
  outlet.emit("odd", Json(std::string("\xff")));  // invalid UTF-8 is repaired, not a failure
  // Text written already goes out as it is, under the same rule for names.
  outlet.emit_text("received-files-updated", R"([{"b":1, "a":2}])");
  outlet.emit_text("bad name", "[]");
  // The space kept after the comma shows emit_text passes its text through without re-serializing
  // it.
  EXPECT_EQ(written->events, (std::vector<std::pair<std::string, std::string>>{
                                 {"toast", R"({"level":"info","message":"hi"})"},
                                 {"chat-typing", R"("cv-1")"},
                                 {"odd", "\"\xef\xbf\xbd\""},
                                 {"received-files-updated", R"([{"b":1, "a":2}])"},
                             }));
}

TEST(DataFolder, Resolution) {
  TempDir dir;
  struct Case {
    const char* xdg;
    const char* home;
    fs::path expected;
  };
  const std::string xdg = (dir / "xdg").string();
  const std::string home = (dir / "home").string();
  // An absolute XDG_DATA_HOME wins. A relative one is ignored like an unset one, falling back to
  // HOME/.local/share. With neither set, the result is the current folder.
  const Case cases[] = {
      {xdg.c_str(), home.c_str(), dir / "xdg" / "org.corvanta.desktop"},
      {nullptr, home.c_str(), dir / "home" / ".local" / "share" / "org.corvanta.desktop"},
      {"relative/xdg", home.c_str(), dir / "home" / ".local" / "share" / "org.corvanta.desktop"},
      {nullptr, nullptr, "."},
  };
  for (const auto& c : cases) {
    ScopedEnv x("XDG_DATA_HOME", c.xdg);
    ScopedEnv h("HOME", c.home);
    EXPECT_EQ(resolve_data_dir(), c.expected) << (c.xdg ? c.xdg : "-") << " " << (c.home ? c.home : "-");
  }
}

TEST(Setup, ConnectsAppCoreToTheShell) {
  TempDir dir;
  // HOME and both XDG folders point into the TempDir, so setup never touches the real user's
  // folders.
  ScopedEnv home("HOME", (dir / "home").c_str());
  ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").c_str());
  ScopedEnv data("XDG_DATA_HOME", (dir / "data").c_str());

  auto written = std::make_shared<Written>();
  auto runtime = std::make_shared<Runtime>(1, 1);
  AppState state;
  int shell_steps = 0;
  SetupInputs inputs;
  inputs.runtime = runtime;
  inputs.event_writer = [written](std::string_view event, std::string payload) {
    std::lock_guard lock(written->mutex);
    written->events.emplace_back(event, std::move(payload));
  };
  // The checks inside assert that setup_app runs the shell step only after registering the core in
  // state and storing the run time.
  inputs.shell_step = [&](AppCore& core) -> Result<void> {
    // by now AppCore is registered and the run time stored
    EXPECT_EQ(lookup_managed_core(state).get(), &core);
    EXPECT_EQ(core.runtime.snapshot(), runtime);
    ++shell_steps;
    return ok();
  };
  // A desktop's usual soft limit of descriptors is raised to the hard one.
  struct rlimit limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlim_t hard = limit.rlim_max;
  // Lowers the soft descriptor limit to at most 256 so that setup has something to raise;
  // afterwards it must equal the hard limit.
  limit.rlim_cur = std::min<rlim_t>(hard, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

  auto core = setup_app(state, std::move(inputs));
  ASSERT_TRUE(core) << core.error().full();
  EXPECT_EQ(shell_steps, 1);
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, hard);
  EXPECT_EQ((*core)->data_dir, dir / "data" / "org.corvanta.desktop");
  EXPECT_TRUE(fs::exists(dir / "data" / "org.corvanta.desktop" / "corvanta.db"));
  EXPECT_EQ(lookup_managed_core(state), *core);

  // The start-up task runs meanwhile and may toast too: look for ours.
  emit_toast(**core, {"info", "hello"});
  const std::pair<std::string, std::string> hello{"toast", R"({"level":"info","message":"hello"})"};
  {
    std::lock_guard lock(written->mutex);
    EXPECT_NE(std::find(written->events.begin(), written->events.end(), hello), written->events.end());
  }

  // Shuts the run time down, then empties the core's own handle on it.
  runtime->shutdown();
  (*core)->runtime.write([](std::shared_ptr<Runtime>& kept) { kept.reset(); });
}

TEST(Setup, FailuresStopBeforeTheNetwork) {
  TempDir dir;
  // A plain file where the data folder must go makes setup fail before anything is registered.
  test::write_file(dir / "data", "a file where the data folder should go");
  ScopedEnv data("XDG_DATA_HOME", (dir / "data").c_str());
  ScopedEnv home("HOME", (dir / "home").c_str());

  AppState state;
  SetupInputs inputs;
  inputs.runtime = std::make_shared<Runtime>(1, 1);
  // inputs is passed as an lvalue and reused below with only the shell step changed.
  auto failed = setup_app(state, inputs);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(lookup_managed_core(state));

  // a failing shell step is the setup's error
  ScopedEnv fixed("XDG_DATA_HOME", (dir / "ok").c_str());
  inputs.shell_step = [](AppCore&) -> Result<void> { return fail("no tray"); };
  auto no_tray = setup_app(state, inputs);
  ASSERT_FALSE(no_tray);
  EXPECT_EQ(no_tray.error().full(), "no tray");
  inputs.runtime->shutdown();
}

TEST(Setup, OneProgramPerDataFolder) {
  TempDir dir;
  ScopedEnv home("HOME", (dir / "home").c_str());
  ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").c_str());
  ScopedEnv data("XDG_DATA_HOME", (dir / "data").c_str());
  const fs::path folder = dir / "data" / "org.corvanta.desktop";
  auto runtime = std::make_shared<Runtime>(1, 1);

  AppState first;
  // SetupInputs takes the run time, event writer and shell step in that order; the writer and step
  // are left null here.
  auto running = setup_app(first, SetupInputs{runtime, nullptr, nullptr});
  ASSERT_TRUE(running) << running.error().full();

  // A second program on the folder stops before it opens anything there.
  AppState second;
  int shell_steps = 0;
  auto refused = setup_app(second, SetupInputs{runtime, nullptr, [&](AppCore&) -> Result<void> {
                                                 ++shell_steps;
                                                 return ok();
                                               }});
  ASSERT_FALSE(refused);
  // The refusal names the folder, and a shell step count of zero shows it came before any core was
  // set up.
  EXPECT_NE(refused.error().full().find(folder.string()), std::string::npos) << refused.error().full();
  EXPECT_EQ(shell_steps, 0);
  EXPECT_FALSE(lookup_managed_core(second));

  // Once the first has let go, the folder is free again.
  runtime->shutdown();
  (*running)->runtime.write([](std::shared_ptr<Runtime>& kept) { kept.reset(); });
  running->reset();
  first.clear();
  auto runtime2 = std::make_shared<Runtime>(1, 1);
  AppState third;
  auto again = setup_app(third, SetupInputs{runtime2, nullptr, nullptr});
  EXPECT_TRUE(again) << again.error().full();
  runtime2->shutdown();
  if (again) (*again)->runtime.write([](std::shared_ptr<Runtime>& kept) { kept.reset(); });
}

TEST(AppStateRegistry, FirstRegistrationStays) {
  AppState state;
  EXPECT_FALSE(lookup_managed_core(state));
  auto a = std::make_shared<int>(1);
  auto b = std::make_shared<int>(2);
  // put keeps the first value per type and returns false for any later one. get for a type never
  // put gives an empty pointer, and clear removes everything.
  EXPECT_TRUE(state.put(a));
  EXPECT_FALSE(state.put(b));
  EXPECT_EQ(state.get<int>(), a);
  EXPECT_FALSE(state.get<double>());
  state.clear();
  EXPECT_FALSE(state.get<int>());
}

}  // namespace
}  // namespace corvanta

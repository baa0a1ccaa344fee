/*
 * Tests the desktop bridge between the app page and the back end. read_bridge_message checks the
 * key, the kind and the name of each page message. answer_text and bridge_script build the texts
 * sent back to the page. answer_page_message runs a command or a shell call and replies through a
 * ReplyChannel. The fixture owns GLib's default main context, as GTK's loop would, so the tests
 * can tell answers given during the call from answers queued for the main thread.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "app/desktop/bridge_contract.hpp"
#include "app/desktop/bridge_protocol.hpp"
#include "app/app_fixture.hpp"
#include "core/state/config.hpp"

namespace corvanta::desktop {
namespace {

using namespace std::chrono_literals;
using test::AppFixture;

// 32 characters, the length new_bridge_key produces.
constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

// Builds a page message with the key, kind and name as strings and args as given. Tests pass
// another key or leave fields out to get refusals.
std::string message(std::string_view kind, std::string_view name, const Json& args = Json::object(),
                     std::string_view key = kKey) {
  return dump(Json{{"key", std::string(key)}, {"kind", std::string(kind)}, {"name", std::string(name)}, {"args", args}});
}

TEST(BridgeMessages, OnlyTheKeyHoldersKindsAndFacilitiesPass) {
  struct Case {
    std::string text;
    std::string refusal;  // empty: accepted
  };
  const std::string not_ours(kNotFromTheAppPage);
  // A wrong or missing key, or a key that is not a string, is refused as not from the app page.
  // Bad JSON and a missing kind or name get their own texts. A name that is not a shell facility
  // of the contract, or a kind other than invoke or shell, is refused by name.
  const Case cases[] = {
      {message("invoke", "get_config"), ""},
      {message("shell", "window.isVisible"), ""},
      {message("invoke", "get_config", Json::object(), "ffff"), not_ours},
      {R"({"kind":"invoke","name":"get_config"})", not_ours},
      {R"({"key":5,"kind":"invoke","name":"get_config"})", not_ours},
      {"not json", "the bridge message is not a JSON object"},
      {"[1,2]", "the bridge message is not a JSON object"},
      {dump(Json{{"key", kKey}, {"name", "get_config"}}), "the bridge message lacks its kind or name"},
      {message("shell", "window.setTitle"), not_allowed_error("window.setTitle")},
      {message("shell", "get_config"), not_allowed_error("get_config")},
      {message("plugin", "dialog.open"), not_allowed_error("dialog.open")},
      {dump(Json{{"key", kKey}, {"key", kKey}, {"kind", "invoke"}, {"name", "x"}}).insert(1, "\"key\":\"x\","),
       "the bridge message is not a JSON object"},  // a key given twice
  };
  for (const auto& c : cases) {
    auto m = read_bridge_message(c.text, kKey);
    if (c.refusal.empty()) {
      EXPECT_FALSE(std::holds_alternative<RefusedMessage>(m)) << c.text;
    } else {
      ASSERT_TRUE(std::holds_alternative<RefusedMessage>(m)) << c.text;
      EXPECT_EQ(std::get<RefusedMessage>(m).error, c.refusal) << c.text;
    }
  }
  // Every facility of the contract is offered, under its own name.
  for (const auto& entry : bridge::kShellCalls) {
    // Every entry of kShellCalls is read by its name to its call, with the arguments handed
    // through as they are.
    auto m = read_bridge_message(message("shell", entry.name, Json{{"x", 1}}), kKey);
    ASSERT_TRUE(std::holds_alternative<ShellMessage>(m)) << entry.name;
    EXPECT_EQ(std::get<ShellMessage>(m).call, entry.call);
    EXPECT_EQ(std::get<ShellMessage>(m).args, (Json{{"x", 1}}));
  }
  // Arguments left out are an empty object.
  auto bare = read_bridge_message(dump(Json{{"key", kKey}, {"kind", "invoke"}, {"name", "list_tasks"}}), kKey);
  // A message without args reads as an empty object, not null.
  EXPECT_EQ(std::get<CommandMessage>(bare).args, Json::object());
}

TEST(BridgeMessages, AnswersCarryAnyTextIntact) {
  // Quotes, a backslash, U+2028 and U+2029, a closing script tag, template syntax, a CJK character
  // and a control byte. Each of these could break a string embedded in page script.
  const std::string tricky = "\"'\\ \u2028\u2029 </script> ${x} \xe6\x96\x87 \x01";
  for (const auto& reply : {CommandReply::value(dump(Json(tricky))), CommandReply::error(tricky), CommandReply::null()}) {
    const Json answer = Json::parse(answer_text(reply));
    EXPECT_EQ(answer["ok"], reply.ok);
    // The answer has exactly two members, ok and either value or error. For a value, the body is
    // itself dumped JSON, so it comes back as a string.
    EXPECT_EQ(answer[reply.ok ? "value" : "error"], reply.body);
    EXPECT_EQ(answer.size(), 2u);
  }
}

TEST(BridgeScript, MarksAreFilledAsStringLiterals) {
  const std::string script = bridge_script(kKey);
  // No @NAME@ mark may be left in the script, and the key and the local-file prefix must each
  // appear as quoted string literals.
  EXPECT_FALSE(std::regex_search(script, std::regex("@[A-Z_]+@"))) << "a mark is left";
  EXPECT_NE(script.find("const KEY = \"" + std::string(kKey) + "\";"), std::string::npos);
  EXPECT_NE(script.find("\"" + std::string(bridge::kLocalFilePrefix) + "\""), std::string::npos);
  EXPECT_NE(new_bridge_key(), new_bridge_key());
  EXPECT_EQ(new_bridge_key().size(), 32u);
}

// The page's calls as the window's thread makes them: the test thread owns the main
// context, like GTK's main loop does.
class BridgeCommandPath : public ::testing::Test {
 protected:
  // Acquiring the default main context makes this test thread its owner. Replies that the channel
  // queues for the main thread are then dispatched here.
  BridgeCommandPath() { g_main_context_acquire(g_main_context_default()); }
  ~BridgeCommandPath() override {
    // Runs every source still pending before releasing the context, so queued answers are
    // delivered while the fixture is alive.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_main_context_release(g_main_context_default());
  }

  struct Answers {
    std::vector<Json> texts;
    std::vector<std::thread::id> threads;
  };

  // A nullptr context means the default one owned by this thread. Each answer is recorded together
  // with the thread that delivered it.
  ReplyChannel channel(Answers& answers) {
    return reply_on_context(nullptr, [&answers](std::string text) {
      answers.texts.push_back(Json::parse(text));
      answers.threads.push_back(std::this_thread::get_id());
    });
  }

  void post(Answers& answers, const std::string& text, const ShellCallRunner& shell = nullptr) {
    // Without a runner given, any shell call is answered with an error, so invoke messages can be
    // tested alone.
    answer_page_message(app.state, kKey, text, channel(answers), shell ? shell : [](const ShellMessage&, ReplyChannel r) {
      r.send(CommandReply::error("no shell here"));
    });
  }

  // Dispatches main-context work one step at a time until the condition holds or 10 seconds pass.
  // It returns whether the condition holds at the end.
  bool run_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(1ms);
    }
    return done();
  }

  AppFixture app;
};

TEST_F(BridgeCommandPath, AtOnceCommandsAnswerInTheCallAndTasksOnTheMainThreadLater) {
  Answers answers;
  post(answers, message("invoke", "get_self_device"));
  // get_self_device answers inside answer_page_message, before it returns.
  ASSERT_EQ(answers.texts.size(), 1u);  // before the call returned
  EXPECT_EQ(answers.texts[0]["ok"], true);
  EXPECT_EQ(Json::parse(answers.texts[0]["value"].get<std::string>())["id"], app.core->device_id);

  // A task runs on the run time; its answer still reaches the page from the main thread.
  post(answers, message("invoke", "set_discoverable", Json{{"discoverable", false}}));
  // set_discoverable has no answer yet when post returns. The answer arrives only once the main
  // context is iterated.
  EXPECT_EQ(answers.texts.size(), 1u);
  ASSERT_TRUE(run_until([&] { return answers.texts.size() == 2; }));
  EXPECT_EQ(Json::parse(answers.texts[1]["value"].get<std::string>())["isDiscoverable"], false);
  // Both answers were delivered on the test thread, which owns the main context.
  for (auto tid : answers.threads) EXPECT_EQ(tid, std::this_thread::get_id());
  EXPECT_FALSE(config_snapshot(*app.core).isDiscoverable);
}

TEST_F(BridgeCommandPath, RefusalsAndErrorsAreTheBackEndsTextsAndChangeNothing) {
  Answers answers;
  const AppConfig before = config_snapshot(*app.core);
  Json changed = Json::parse(app.call("get_config")->body);
  changed["deviceName"] = "Changed";
  // The wrong key makes the message a refusal, so set_config never runs. The check below shows
  // that the device name stays as it was.
  post(answers, message("invoke", "set_config", Json{{"config", changed}}, "wrong-key"));
  post(answers, message("invoke", "no_such_command"));
  post(answers, message("invoke", "pause_transfer"));
  bool shell_ran = false;
  post(answers, message("shell", "clipboard.writeText", Json{{"text", "hi"}}), [&](const ShellMessage& m, ReplyChannel r) {
    shell_ran = m.call == bridge::ShellCall::WriteClipboardText && m.args == Json{{"text", "hi"}};
    r.send(CommandReply::null());
  });
  ASSERT_EQ(answers.texts.size(), 4u);
  EXPECT_EQ(answers.texts[0], (Json{{"ok", false}, {"error", kNotFromTheAppPage}}));
  // A missing required argument names both the key and the command, followed by the reader's own
  // text.
  EXPECT_EQ(answers.texts[1], (Json{{"ok", false}, {"error", "unknown command `no_such_command`"}}));
  EXPECT_EQ(answers.texts[2],
            (Json{{"ok", false},
                  {"error", "invalid args `fileId` for command `pause_transfer`: command pause_transfer missing required key fileId"}}));
  EXPECT_EQ(answers.texts[3], (Json{{"ok", true}, {"value", "null"}}));
  // The shell runner is given the mapped call and the untouched args. Its null reply reaches the
  // page as the text "null".
  EXPECT_TRUE(shell_ran);
  EXPECT_EQ(config_snapshot(*app.core).deviceName, before.deviceName);
}

TEST_F(BridgeCommandPath, AnAnswerDroppedUnsentStillReachesThePage) {
  Answers answers;
  { ReplyChannel dropped = channel(answers); }
  // A ReplyChannel destroyed without sending still answers with kUnansweredError. On the owning
  // thread that answer is delivered at once.
  ASSERT_EQ(answers.texts.size(), 1u);
  EXPECT_EQ(answers.texts[0], (Json{{"ok", false}, {"error", kUnansweredError}}));

  // From another thread the answer waits for the main thread.
  std::thread([&] { ReplyChannel c = channel(answers); c.send(CommandReply::null()); }).join();
  // A send from another thread is not delivered there. It waits until the main context runs, then
  // arrives on the test thread.
  EXPECT_EQ(answers.texts.size(), 1u);
  ASSERT_TRUE(run_until([&] { return answers.texts.size() == 2; }));
  EXPECT_EQ(answers.threads[1], std::this_thread::get_id());
}

}  // namespace
}  // namespace corvanta::desktop

/*
 * Tests the command dispatcher in three parts: the reply channel, routing by name, and how
 * failures and concurrency turn into replies. The reply channel must answer each call exactly
 * once. Routing goes through invoke_handler into a CommandRegistry. ReplyRecorder hands out
 * channels and records every reply and the thread it came from. An AtOnce body answers on the
 * calling thread before invoke_handler returns, while a Task body runs as a coroutine on another
 * thread and is awaited with rec.wait.
 */
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/commands/command_table.hpp"
#include "app/commands/registry.hpp"
#include "app_fixture.hpp"

namespace corvanta {
namespace {

using test::AppFixture;
using test::ReplyRecorder;

// --- the reply channel ------------------------------------------------------------------

TEST(ReplyChannel, AnswersExactlyOnce) {
  // The first send wins and later sends are dropped. Destroying an already answered channel adds
  // nothing.
  ReplyRecorder rec;
  {
    auto ch = rec.channel();
    EXPECT_FALSE(ch.answered());
    ch.send(CommandReply::value("1"));
    EXPECT_TRUE(ch.answered());
    ch.send(CommandReply::value("2"));  // dropped
  }  // already answered: the destructor adds nothing
  EXPECT_EQ(rec.replies(), (std::vector<CommandReply>{CommandReply::value("1")}));
}

// Destroying a channel that never sent answers its call with kUnansweredError, so the caller is
// not left waiting.
TEST(ReplyChannel, DroppedUnansweredAnswersWithAnError) {
  ReplyRecorder rec;
  { auto ch = rec.channel(); }
  EXPECT_EQ(rec.replies(), (std::vector<CommandReply>{CommandReply::error(std::string(kUnansweredError))}));
}

// A moved-from channel owes nothing. Move-assigning over a live, unanswered channel first answers
// that channel's own call with kUnansweredError.
TEST(ReplyChannel, MovesCarryTheObligation) {
  ReplyRecorder first, second;
  {
    auto a = first.channel();
    auto moved = std::move(a);  // `a` no longer answers anything
    auto b = second.channel();
    b = std::move(moved);  // `b`'s own call is given up, and answered as such
    b.send(CommandReply::null());
  }
  EXPECT_EQ(first.replies(), (std::vector<CommandReply>{CommandReply::null()}));
  EXPECT_EQ(second.replies(), (std::vector<CommandReply>{CommandReply::error(std::string(kUnansweredError))}));
}

// --- routing ----------------------------------------------------------------------------

// Arguments that pass the reading of every kind.
Json valid_args(const CommandEntry& entry) {
  // Picks a value each keyed kind accepts; OptionalUnsigned gets null, which reads as none. Kinds
  // not listed add no key.
  Json args = Json::object();
  for (const auto& a : entry.args) {
    switch (a.kind) {
      case ArgKind::Text: args[std::string(a.key)] = "x"; break;
      case ArgKind::Port: args[std::string(a.key)] = 8080; break;
      case ArgKind::Unsigned: args[std::string(a.key)] = 3; break;
      case ArgKind::OptionalUnsigned: args[std::string(a.key)] = nullptr; break;
      case ArgKind::Boolean: args[std::string(a.key)] = true; break;
      case ArgKind::TextList: args[std::string(a.key)] = Json::array({"a"}); break;
      case ArgKind::Value: args[std::string(a.key)] = Json::object(); break;
      default: break;
    }
  }
  return args;
}

// A registry where every command answers with its own name, from the thread the kind
// says; counts how often each body ran.
struct EchoRegistry {
  // runs and mutex are shared_ptrs, so every lambda copies a handle to the same counters. Those
  // counters stay alive while task bodies run on another thread.
  CommandRegistry registry;
  std::shared_ptr<std::map<std::string, int>> runs = std::make_shared<std::map<std::string, int>>();
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();

  EchoRegistry() {
    for (const auto& entry : all_commands()) {
      std::string name(entry.name);
      // Counts under the mutex because task bodies run off the test thread.
      auto count = [runs = runs, mutex = mutex, name] {
        std::lock_guard lock(*mutex);
        ++(*runs)[name];
      };
      if (entry.runs == Runs::AtOnce) {
        registry.add(entry.id, AtOnceBody([count, name](const Arguments&) {
                       count();
                       return reply_json(Json(name));
                     }));
      } else {
        registry.add(entry.id, TaskBody([count, name](Arguments) -> boost::asio::awaitable<CommandReply> {
                       count();
                       co_return reply_json(Json(name));
                     }));
      }
    }
  }
};

// Every command, called once with valid arguments, must run its own body exactly once and answer
// with its own name as a JSON string.
TEST(Dispatcher, EachNameRunsItsOwnBodyOnItsThread) {
  AppFixture app;
  EchoRegistry echo;
  for (const auto& entry : all_commands()) {
    ReplyRecorder rec;
    CommandCall call{std::string(entry.name), valid_args(entry), rec.channel()};
    ASSERT_TRUE(invoke_handler(echo.registry, app.state, call)) << entry.name;
    if (entry.runs == Runs::AtOnce) {
      // answered before the dispatcher returned, on the calling thread
      ASSERT_EQ(rec.replies().size(), 1u) << entry.name;
      EXPECT_EQ(rec.threads().front(), std::this_thread::get_id());
    } else {
      ASSERT_TRUE(rec.wait()) << entry.name;
      EXPECT_NE(rec.threads().front(), std::this_thread::get_id()) << entry.name;
    }
    // reply_json(Json(name)) serialises the name as a quoted JSON string.
    EXPECT_EQ(rec.replies().front(), CommandReply::value("\"" + std::string(entry.name) + "\""));
  }
  std::lock_guard lock(*echo.mutex);
  EXPECT_EQ(echo.runs->size(), kCommandCount);
  for (const auto& [name, n] : *echo.runs) EXPECT_EQ(n, 1) << name;
}

TEST(Dispatcher, UnknownNamesAreLeftToTheShell) {
  AppFixture app;
  EchoRegistry echo;
  // Near misses of real names, plus the empty name. invoke_handler returns false and leaves each
  // call untouched.
  for (std::string name : {"Get_config", " get_config", "get_config ", "get_confi", "list_trusted_device_", "nope", ""}) {
    ReplyRecorder rec;
    CommandCall call{name, Json::object(), rec.channel()};
    EXPECT_FALSE(invoke_handler(echo.registry, app.state, call)) << name;
    // the call is handed back whole, unanswered, for the shell's own error
    EXPECT_EQ(call.name, name);
    EXPECT_FALSE(call.reply.answered());
    // The shell answers with its own error text, which the recorder receives once.
    call.reply.send(CommandReply::error(unknown_command_error(call.name)));
    EXPECT_EQ(rec.replies().size(), 1u);
  }
  std::lock_guard lock(*echo.mutex);
  // No body ran for any unknown name.
  EXPECT_TRUE(echo.runs->empty());
  EXPECT_EQ(unknown_command_error("nope"), "unknown command `nope`");
}

TEST(Dispatcher, EveryCommandHasABody) {
  // default_registry must hold a body for every table entry.
  for (const auto& entry : all_commands()) EXPECT_TRUE(default_registry().has(entry.id)) << entry.name;
}

// --- failures are answers ---------------------------------------------------------------

TEST(Dispatcher, EveryCallIsAnsweredOnceWhateverTheBodyDoes) {
  // A thrown std::exception becomes command `name` failed: what, and a throw of any other type
  // reports unknown exception. An error reply from a task passes through unchanged. A task's
  // argument error has the same text read_arguments gives.
  AppFixture app;
  CommandRegistry reg;
  reg.add(CommandId::GetConfig, AtOnceBody([](const Arguments&) -> CommandReply { throw std::runtime_error("boom"); }));
  reg.add(CommandId::ListDevices, AtOnceBody([](const Arguments&) -> CommandReply { throw 42; }));
  reg.add(CommandId::SendChat, TaskBody([](Arguments) -> boost::asio::awaitable<CommandReply> {
            throw std::runtime_error("lost");
            co_return CommandReply::null();
          }));
  reg.add(CommandId::SendTyping, TaskBody([](Arguments) -> boost::asio::awaitable<CommandReply> {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(30));
            co_await timer.async_wait(boost::asio::use_awaitable);
            co_return CommandReply::error("peer gone");
          }));

  struct Case {
    std::string name;
    Json args;
    CommandReply expected;
  };
  const Case cases[] = {
      {"get_config", Json::object(), CommandReply::error("command `get_config` failed: boom")},
      {"list_devices", Json::object(), CommandReply::error("command `list_devices` failed: unknown exception")},
      {"send_chat", Json::parse(R"({"peerId":"p","text":"t"})"), CommandReply::error("command `send_chat` failed: lost")},
      {"send_typing", Json::parse(R"({"peerId":"p"})"), CommandReply::error("peer gone")},
      // a task reads its arguments in the task, with the same texts
      {"send_chat", Json::parse(R"({"peerId":"p"})"),
       CommandReply::error("invalid args `text` for command `send_chat`: command send_chat missing required key text")},
  };
  for (const auto& c : cases) {
    ReplyRecorder rec;
    CommandCall call{c.name, c.args, rec.channel()};
    ASSERT_TRUE(invoke_handler(reg, app.state, call)) << c.name;
    ASSERT_TRUE(rec.wait()) << c.name;
    // Waits after the first reply so that a duplicate answer would be caught.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // room for a wrong second answer
    EXPECT_EQ(rec.replies(), (std::vector<CommandReply>{c.expected})) << c.name;
  }
}

// An AppState without an AppCore makes both commands fail with core_not_registered_error. That
// holds for the command that reads only the core and for the one with a keyed argument.
TEST(Dispatcher, WithoutAppCoreEveryCoreCommandFailsWithTheStateError) {
  AppState empty;
  for (std::string name : {"get_config", "set_discoverable"}) {
    ReplyRecorder rec;
    CommandCall call{name, Json::parse(R"({"discoverable":true})"), rec.channel()};
    ASSERT_TRUE(invoke_handler(empty, call)) << name;
    ASSERT_TRUE(rec.wait()) << name;
    EXPECT_EQ(rec.replies(), (std::vector<CommandReply>{CommandReply::error(core_not_registered_error(name))}));
  }
}

TEST(Dispatcher, TaskCommandsRunConcurrently) {
  AppFixture app;
  CommandRegistry reg;
  ReplyRecorder rec;
  // The first call ends only once the second has answered: both must be in flight at once,
  // and the answers come in the order the tasks end.
  reg.add(CommandId::SendChat, TaskBody([rec](Arguments a) -> boost::asio::awaitable<CommandReply> {
            // The second call answers at once. The first polls every 10 ms, at most 500 times,
            // until the shared recorder holds a reply.
            if (a.text("text") == "second") co_return reply_json(Json("second"));
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
            for (int i = 0; i < 500 && rec.replies().empty(); ++i) {
              timer.expires_after(std::chrono::milliseconds(10));
              co_await timer.async_wait(boost::asio::use_awaitable);
            }
            co_return reply_json(Json("first"));
          }));
  CommandCall first{"send_chat", Json::parse(R"({"peerId":"p","text":"first"})"), rec.channel()};
  CommandCall second{"send_chat", Json::parse(R"({"peerId":"p","text":"second"})"), rec.channel()};
  ASSERT_TRUE(invoke_handler(reg, app.state, first));
  ASSERT_TRUE(invoke_handler(reg, app.state, second));
  ASSERT_TRUE(rec.wait(2));
  EXPECT_EQ(rec.replies(), (std::vector<CommandReply>{CommandReply::value("\"second\""), CommandReply::value("\"first\"")}));
}

}  // namespace
}  // namespace corvanta

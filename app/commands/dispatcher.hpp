#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "app/commands/arguments.hpp"

namespace corvanta {

class AppState;
class CommandRegistry;

// One answer of a call: the result as compact JSON text, or an error text.
struct CommandReply {
  bool ok = true;
  std::string body;

  static CommandReply value(std::string json_text) { return {true, std::move(json_text)}; }
  static CommandReply null() { return {true, "null"}; }
  static CommandReply error(std::string text) { return {false, std::move(text)}; }

  bool operator==(const CommandReply&) const = default;
};

// Where a call's answer goes. It delivers exactly one answer: a second send is dropped
// (and reported on standard error), and a channel dropped unanswered answers with an error,
// so a caller never waits for ever, whatever happens to the task that held it.
class ReplyChannel {
 public:
  using Sink = std::function<void(CommandReply)>;

  ReplyChannel() = default;
  explicit ReplyChannel(Sink sink) : sink_(std::move(sink)) {}
  ReplyChannel(ReplyChannel&& other) noexcept : sink_(std::exchange(other.sink_, nullptr)) {}
  ReplyChannel& operator=(ReplyChannel&& other) noexcept;
  ReplyChannel(const ReplyChannel&) = delete;
  ReplyChannel& operator=(const ReplyChannel&) = delete;
  ~ReplyChannel();

  void send(CommandReply reply);
  bool answered() const { return !sink_; }

 private:
  Sink sink_;
};

// The error text of a channel that was dropped without an answer.
inline constexpr std::string_view kUnansweredError = "the command ended without an answer";

struct CommandCall {
  std::string name;
  CommandArgs args = Json::object();
  ReplyChannel reply;
};

// The shell's own answer for a name that is not a command.
std::string unknown_command_error(std::string_view name);

// The one entry point of the command bridge. For one of the program's commands whose body
// is registered it takes the call out of `call` and returns true: the command answers
// through the call's channel before this returns (at-once commands) or when its task ends.
// For any other name it returns false and leaves `call` untouched for the shell to answer.
bool invoke_handler(AppState& state, CommandCall& call);
bool invoke_handler(const CommandRegistry& registry, AppState& state, CommandCall& call);

}  // namespace corvanta

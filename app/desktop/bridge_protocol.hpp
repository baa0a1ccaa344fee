#pragma once

// The bridge's messages as text, apart from the web view, so they can be tested without one.

#include <glib.h>

#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "app/commands/arguments.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/desktop/bridge_contract.hpp"
#include "core/util/json.hpp"

namespace corvanta {
class AppState;
}

namespace corvanta::desktop {

struct CommandMessage {  // one of the program's commands
  std::string name;
  Json args;
};
struct ShellMessage {  // one of the shell's own facilities
  bridge::ShellCall call;
  Json args;
};
struct RefusedMessage {
  std::string error;
};
using BridgeMessage = std::variant<CommandMessage, ShellMessage, RefusedMessage>;

// Reads what the page posted. A message without the right key, of another kind, or naming a
// facility the bridge does not offer is refused with a text for the page.
BridgeMessage read_bridge_message(std::string_view text, std::string_view key);

// The answer as the page reads it back: {"ok":true,"value":"<JSON text>"} or
// {"ok":false,"error":"<text>"}.
std::string answer_text(const CommandReply& reply);

// Runs one message from the page: a refusal is answered at once, a command goes to the
// dispatcher (an unknown name is answered with the shell's own error), a facility of the
// shell to `run_shell_call`. Exactly one answer reaches `reply`, now or later.
using ShellCallRunner = std::function<void(const ShellMessage&, ReplyChannel)>;
void answer_page_message(AppState& state, std::string_view key, std::string_view text, ReplyChannel reply,
                         const ShellCallRunner& run_shell_call);

// A channel that hands the answer text to `send` on the thread that owns `context`
// (the default main context when null): right away when that thread answers, else through
// an idle source, so a task's answer never touches the web view from a worker thread.
ReplyChannel reply_on_context(GMainContext* context, std::function<void(std::string answer_text)> send);

// The error texts of refused messages.
std::string not_allowed_error(std::string_view name);
inline constexpr std::string_view kNotFromTheAppPage = "the bridge answers only the app's own page";

// The bridge script with its marks filled in.
std::string bridge_script(std::string_view key);

// A fresh key for a run: 32 hex digits from the kernel's random source.
std::string new_bridge_key();

}  // namespace corvanta::desktop

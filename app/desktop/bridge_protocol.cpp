/*
 * Reads, routes and answers the page's bridge messages. read_bridge_message parses the JSON text,
 * checks the key and sorts the message into a command, a shell call or a refusal.
 * answer_page_message sends refusals back, hands shell calls to the runner and passes commands to
 * invoke_handler. reply_on_context wraps a sender so that answers reach a chosen main context, and
 * answer_text gives them the ok/value/error shape. bridge_script and new_bridge_key build the
 * injected script and its per-start key.
 */
#include "app/desktop/bridge_protocol.hpp"

#include <array>
#include <cstdint>

#include "app/commands/dispatcher.hpp"
#include "app/desktop/embedded_files.hpp"
#include "core/platform/random.hpp"

namespace corvanta::desktop {

std::string not_allowed_error(std::string_view name) {
  return "`" + std::string(name) + "` is not one of the shell's facilities";
}

BridgeMessage read_bridge_message(std::string_view text, std::string_view key) {
  auto parsed = parse_strict(text);
  if (!parsed || !parsed->is_object()) return RefusedMessage{"the bridge message is not a JSON object"};
  const Json& m = *parsed;
  auto given_key = m.find("key");
  // The key is checked before kind and name, so a message with a wrong key only learns that it is
  // not from the app page.
  if (given_key == m.end() || !given_key->is_string() || given_key->get_ref<const std::string&>() != key) {
    return RefusedMessage{std::string(kNotFromTheAppPage)};
  }
  auto kind = m.find("kind");
  auto name = m.find("name");
  if (kind == m.end() || !kind->is_string() || name == m.end() || !name->is_string()) {
    return RefusedMessage{"the bridge message lacks its kind or name"};
  }
  Json args = Json::object();
  // A missing args becomes an empty object; a present one is taken as it is, whatever its JSON
  // type.
  if (auto a = m.find("args"); a != m.end()) args = *a;
  const auto& n = name->get_ref<const std::string&>();
  if (*kind == bridge::kInvoke) return CommandMessage{n, std::move(args)};
  // Kind "shell" with name "window.isFocused" yields ShellMessage{IsFocused}. Kind "shell" with an
  // unlisted name, or any other kind, is refused with not_allowed_error.
  if (*kind == bridge::kShell) {
    for (const auto& entry : bridge::kShellCalls) {
      if (entry.name == n) return ShellMessage{entry.call, std::move(args)};
    }
  }
  return RefusedMessage{not_allowed_error(n)};
}

void answer_page_message(AppState& state, std::string_view key, std::string_view text, ReplyChannel reply,
                         const ShellCallRunner& run_shell_call) {
  BridgeMessage message = read_bridge_message(text, key);
  if (auto* refused = std::get_if<RefusedMessage>(&message)) {
    reply.send(CommandReply::error(std::move(refused->error)));
  } else if (auto* shell_call = std::get_if<ShellMessage>(&message)) {
    run_shell_call(*shell_call, std::move(reply));
  } else {
    auto& command = std::get<CommandMessage>(message);
    CommandCall call{std::move(command.name), std::move(command.args), std::move(reply)};
    // invoke_handler returns false when no handler has this name, and the reply then carries the
    // unknown-command error.
    if (!invoke_handler(state, call)) call.reply.send(CommandReply::error(unknown_command_error(call.name)));
  }
}

ReplyChannel reply_on_context(GMainContext* context, std::function<void(std::string)> send) {
  // The reference taken here is released inside the send, after the answer is delivered or queued.
  GMainContext* target = context ? g_main_context_ref(context) : g_main_context_ref(g_main_context_default());
  return ReplyChannel([target, send = std::move(send)](CommandReply answer) {
    struct Hop {
      std::function<void(std::string)> send;
      std::string text;
    };
    auto* hop = new Hop{send, answer_text(answer)};
    // On the thread that owns the target context, the answer goes out at once. Otherwise an idle
    // source on the target carries the Hop, and its destroy notify deletes the Hop after the
    // single run.
    if (g_main_context_is_owner(target)) {
      hop->send(std::move(hop->text));
      delete hop;
    } else {
      GSource* source = g_idle_source_new();
      g_source_set_priority(source, G_PRIORITY_DEFAULT);
      g_source_set_callback(
          source,
          [](gpointer data) -> gboolean {
            auto* h = static_cast<Hop*>(data);
            h->send(std::move(h->text));
            return G_SOURCE_REMOVE;
          },
          hop, [](gpointer data) { delete static_cast<Hop*>(data); });
      g_source_attach(source, target);
      g_source_unref(source);
    }
    g_main_context_unref(target);
  });
}

std::string answer_text(const CommandReply& reply) {
  Json answer = Json::object();
  answer["ok"] = reply.ok;
  // A failure puts the body under "error" instead of "value".
  answer[reply.ok ? "value" : "error"] = reply.body;
  return dump(answer);
}

std::string bridge_script(std::string_view key) {
  const std::pair<std::string_view, std::string> marks[] = {
      {"@KEY@", dump(Json(std::string(key)))},
      {"@LOCAL_FILE_PREFIX@", dump(Json(std::string(bridge::kLocalFilePrefix)))},
      {"@DELIVER_SYMBOL@", dump(Json(std::string(bridge::kDeliverSymbol)))},
      {"@DRAG_CHANNEL@", dump(Json(std::string(bridge::kDragChannel)))},
      {"@HANDLER@", dump(Json(std::string(bridge::kMessageHandler)))},
  };
  std::string out = shell_file("/bridge.js");
  for (const auto& [mark, value] : marks) {
    // Replaces every occurrence of each mark, not only the first, with its JSON-quoted value, so
    // each one lands in the script as a string literal.
    for (std::size_t at; (at = out.find(mark)) != std::string::npos;) out.replace(at, mark.size(), value);
  }
  return out;
}

std::string new_bridge_key() {
  std::array<std::uint8_t, 16> bytes{};
  // The 16 random bytes become 32 lowercase hex digits, high nibble first: byte 0xA5 gives "a5".
  platform::fill_random_or_die(bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  for (auto b : bytes) {
    key += kHex[b >> 4];
    key += kHex[b & 15];
  }
  return key;
}

}  // namespace corvanta::desktop

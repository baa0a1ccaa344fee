/*
 * Connects the app page to the program through WebKit script messages. install_bridge injects the
 * bridge script into the top frame of app pages at document start and routes each message with a
 * reply to on_message. on_message refuses the message unless the view shows the app page;
 * otherwise it passes it to answer_page_message, with run_shell_call for the shell's own
 * facilities. Replies go back through page_reply on the default main context. deliver_events works
 * in the other direction: it calls the bridge's deliverer with the key and a JSON batch.
 */
#include "app/desktop/bridge.hpp"

#include <cstdio>

#include "app/commands/dispatcher.hpp"
#include "app/desktop/bridge_protocol.hpp"
#include "app/desktop/clipboard.hpp"
#include "app/desktop/dialogs.hpp"
#include "app/desktop/notifications.hpp"
#include "app/desktop/shell.hpp"
#include "app/desktop/window.hpp"

namespace corvanta::desktop {
namespace {

// The function body the shell runs in the page for a batch; `key` and `batch` are its
// arguments, so the payloads reach the page as strings, never as script text.
const std::string& deliver_body() {
  // The symbol name is JSON-encoded, so it appears in the script as a quoted string literal. The
  // body is built once and shared by every delivery.
  static const std::string body = "const bridge = window." + std::string(bridge::kGlobalName) +
                                  ";\nconst deliver = bridge && bridge[Symbol.for(" +
                                  dump(Json(std::string(bridge::kDeliverSymbol))) +
                                  ")];\nif (typeof deliver === 'function') deliver(key, batch);\n";
  return body;
}

// A reply channel into the page: the answer goes back on the main thread.
ReplyChannel page_reply(WebKitScriptMessageReply* reply, JSCContext* context) {
  // Both references are dropped inside the lambda after the answer is returned, so reply and
  // context stay alive however late the answer comes.
  webkit_script_message_reply_ref(reply);
  g_object_ref(context);
  // A null context means reply_on_context targets the default main context.
  return reply_on_context(nullptr, [reply, context](std::string text) {
    JSCValue* value = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  });
}

bool showing_app_page(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri && std::string_view(uri).starts_with(bridge::kAppPrefix);
}

void run_shell_call(Shell& shell, const ShellMessage& message, ReplyChannel reply) {
  using bridge::ShellCall;
  // Each case sends one reply, either here or by passing the channel on to the facility.
  switch (message.call) {
    case ShellCall::OpenDialog:
      open_dialog(shell, message.args, std::move(reply));
      return;
    case ShellCall::IsPermissionGranted:
      shell.notifier->is_permission_granted(std::move(reply));
      return;
    case ShellCall::RequestPermission:
      shell.notifier->request_permission(std::move(reply));
      return;
    case ShellCall::ShowNotification: {
      // A missing or non-string title or body becomes empty text instead of an error.
      auto text = [&](const char* key) {
        auto it = message.args.find(key);
        return it != message.args.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      shell.notifier->show(text("title"), text("body"));
      reply.send(CommandReply::null());
      return;
    }
    case ShellCall::IsFocused:
      // The reply body carries the boolean as the text "true" or "false".
      reply.send(CommandReply::value(window_is_focused(shell) ? "true" : "false"));
      return;
    case ShellCall::IsVisible:
      reply.send(CommandReply::value(window_is_visible(shell) ? "true" : "false"));
      return;
    case ShellCall::EventsWanted:
      shell.events->release();
      reply.send(CommandReply::null());
      return;
    case ShellCall::WriteClipboardText: {
      auto it = message.args.find("text");
      if (it == message.args.end() || !it->is_string()) {
        reply.send(CommandReply::error("clipboard.writeText needs a text"));
        return;
      }
      write_clipboard_text(it->get<std::string>());
      reply.send(CommandReply::null());
      return;
    }
  }
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  ReplyChannel channel = page_reply(reply, jsc_value_get_context(value));
  // The channel is made first, so a refused message also gets its answer. A value that is not a
  // string is refused with the same error as a message from another page.
  if (!showing_app_page(shell.view) || !jsc_value_is_string(value)) {
    channel.send(CommandReply::error(std::string(kNotFromTheAppPage)));
    return TRUE;
  }
  // answer_page_message reads the text as a view, so the copy is freed only after that call
  // returns.
  char* text = jsc_value_to_string(value);
  answer_page_message(shell.state, shell.bridge_key, text, std::move(channel),
                      [&shell](const ShellMessage& m, ReplyChannel r) { run_shell_call(shell, m, std::move(r)); });
  g_free(text);
  // TRUE marks the message as handled; the answer travels through the channel.
  return TRUE;
}

}  // namespace

void install_bridge(Shell& shell, WebKitUserContentManager* content) {
  const std::string script = bridge_script(shell.bridge_key);
  const std::string pattern = std::string(bridge::kAppPrefix) + "*";
  const char* allow[] = {pattern.c_str(), nullptr};
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);

  const std::string handler(bridge::kMessageHandler);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr);
  // The signal is per handler name, so the name goes after "::" as its detail.
  const std::string signal = "script-message-with-reply-received::" + handler;
  // The shell is passed by address, so it must outlive this signal connection.
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_message), &shell);
}

void deliver_events(Shell& shell, std::vector<QueuedEvent> events) {
  // With no view or nothing to send, no script call is made.
  if (!shell.view || events.empty()) return;
  // A flat JSON array of strings, name and payload text by turns: the call takes only
  // strings, numbers and dictionaries as arguments.
  Json items = Json::array();
  // Events A with payload text {"n":1} and B with payload text null become
  // ["A","{\"n\":1}","B","null"]: each payload stays a string.
  for (auto& e : events) {
    items.push_back(std::move(e.name));
    items.push_back(std::move(e.payload_json));
  }
  const std::string batch = dump(items);
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "key", g_variant_new_string(shell.bridge_key.c_str()));
  g_variant_builder_add(&args, "{sv}", "batch", g_variant_new_string(batch.c_str()));
  // The body runs as a function with key and batch as named arguments; -1 marks the body as
  // NUL-terminated. The callback only discards the result or the error.
  webkit_web_view_call_async_javascript_function(
      shell.view, deliver_body().c_str(), -1, g_variant_builder_end(&args), nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
        if (value) g_object_unref(value);
        // A page that is loading or gone misses these events, like a page without listeners.
        if (error) g_error_free(error);
      },
      nullptr);
}

}  // namespace corvanta::desktop

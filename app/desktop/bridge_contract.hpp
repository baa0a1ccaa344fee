#pragma once

// The shell's copy of the contract between the page and the shell. The page keeps its own
// copy as a TypeScript declaration (interface CorvantaBridge in ui/src/api); the tests check
// the injected bridge against this header and the two copies against each other.

#include <string_view>

namespace corvanta::desktop::bridge {

// window.corvanta: frozen, only in the top frame of the app's own page.
inline constexpr std::string_view kGlobalName = "corvanta";

// The page is served from the app scheme, local files that allow_preview admitted from the
// file scheme: localFileUrl(path) is kLocalFilePrefix + encodeURIComponent(path).
inline constexpr std::string_view kAppScheme = "corvanta";
inline constexpr std::string_view kAppOrigin = "corvanta://app";
inline constexpr std::string_view kAppPrefix = "corvanta://app/";
inline constexpr std::string_view kStartPage = "corvanta://app/index.html";
inline constexpr std::string_view kFileScheme = "corvanta-file";
inline constexpr std::string_view kLocalFilePrefix = "corvanta-file://localhost/";

// Every member of window.corvanta, as the page sees it, with its typeof.
struct Member {
  std::string_view path;
  std::string_view type;
};
inline constexpr Member kMembers[] = {
    {"invoke", "function"},
    {"listen", "function"},
    {"localFileUrl", "function"},
    {"openDialog", "function"},
    {"notification", "object"},
    {"notification.isPermissionGranted", "function"},
    {"notification.requestPermission", "function"},
    {"notification.show", "function"},
    {"window", "object"},
    {"window.isFocused", "function"},
    {"window.isVisible", "function"},
    {"clipboard", "object"},
    {"clipboard.writeText", "function"},
    {"onDragDrop", "function"},
};

// How a call travels: the page posts JSON text {key, kind, name, args} to the script message
// handler kMessageHandler; the answer is JSON text {"ok":true,"value":<JSON text>} or
// {"ok":false,"error":<text>}. kind is kInvoke for the program's commands (name: the command)
// or kShell for the shell's own facilities (name: one of kShellCalls); anything else is
// refused. `key` is made anew at every start and known only to the injected bridge.
inline constexpr std::string_view kMessageHandler = "corvanta";
inline constexpr std::string_view kInvoke = "invoke";
inline constexpr std::string_view kShell = "shell";

enum class ShellCall {
  OpenDialog,                 // {multiple, directory, title?} -> string | string[] | null
  IsPermissionGranted,        // -> boolean
  RequestPermission,          // -> "granted" | "denied" | "default"
  ShowNotification,           // {title, body} -> null, failures swallowed
  IsFocused,                  // -> boolean
  IsVisible,                  // -> boolean
  WriteClipboardText,         // {text} -> null
  EventsWanted,               // -> null; sent by the bridge itself once the page listens
};

struct ShellCallName {
  std::string_view name;
  ShellCall call;
};
inline constexpr ShellCallName kShellCalls[] = {
    {"dialog.open", ShellCall::OpenDialog},
    {"notification.isPermissionGranted", ShellCall::IsPermissionGranted},
    {"notification.requestPermission", ShellCall::RequestPermission},
    {"notification.show", ShellCall::ShowNotification},
    {"window.isFocused", ShellCall::IsFocused},
    {"window.isVisible", ShellCall::IsVisible},
    {"clipboard.writeText", ShellCall::WriteClipboardText},
    {"events.wanted", ShellCall::EventsWanted},
};

// Events reach the page as data: the shell calls the bridge's deliverer (a non-enumerable
// member of window.corvanta under Symbol.for(kDeliverSymbol)) with the key and, as JSON
// text, a flat array of strings: name and JSON text of the payload by turns. Drag-and-drop travels the same way
// under kDragChannel, a name that no back-end event can have (a "." never passes the check).
inline constexpr std::string_view kDeliverSymbol = "corvanta.deliver";
inline constexpr std::string_view kDragChannel = "corvanta.drag-drop";
inline constexpr std::string_view kDragTypes[] = {"enter", "over", "drop", "leave"};

}  // namespace corvanta::desktop::bridge

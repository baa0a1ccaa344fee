#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace corvanta {

// Every command the front end can call, in the order of the command table.
enum class CommandId {
  GetSelfDevice,
  ListDevices,
  RefreshProbe,
  SetDiscoverable,
  AddManualPeer,
  RemoveManualPeer,
  RequestPair,
  ConfirmPair,
  UntrustDevice,
  ListTrustedDevices,
  SendFiles,
  ListTasks,
  DeleteTask,
  ClearFinishedTasks,
  ExpandPaths,
  PauseTransfer,
  ResumeTransfer,
  CancelTransfer,
  AcceptIncoming,
  RejectIncoming,
  SimulateDisconnect,
  StartSpeedTest,
  CancelSpeedTest,
  ListReceivedFiles,
  DeleteReceivedRecord,
  AllowPreview,
  RevealInFolder,
  SendChat,
  SendTyping,
  GetChatHistory,
  ClearChat,
  ConnectChat,
  GetProtocolLogs,
  ClearProtocolLogs,
  GetConfig,
  SetConfig,
};

inline constexpr std::size_t kCommandCount = 36;

// At once: inside the dispatcher's call, on the dispatching thread. Task: on the run time.
enum class Runs { AtOnce, Task };

enum class ArgKind {
  Core,              // the shared AppCore from the application state; nothing is read
  AppHandle,         // the calling window; nothing is read
  Text,              // a JSON string
  Port,              // a JSON integer 0..65535
  Unsigned,          // a JSON integer 0..2^64-1
  OptionalUnsigned,  // absent or null, else as Unsigned
  Boolean,           // true or false
  TextList,          // an array of strings
  Value,             // any JSON value; the body reads it further
};

struct Param {
  std::string_view key;
  ArgKind kind;
};

struct CommandEntry {
  CommandId id;
  std::string_view name;
  Runs runs;
  std::span<const Param> args;  // in the order they are read
};

// Exact byte match, by length first; no allocation. None for anything else.
std::optional<CommandId> match_command_name(std::string_view name);

const CommandEntry& command_entry(CommandId id);
std::span<const CommandEntry> all_commands();

}  // namespace corvanta

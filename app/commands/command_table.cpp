/*
 * Holds the constant command table, which gives each CommandId its name, run mode and argument
 * list, and looks commands up by name. match_command_name narrows by name length through kByLength
 * and then compares only the names in that bucket, at most six. Two static_asserts check at
 * compile time that the table is in enum order and that each bucketed command sits under its
 * name's length, so breaking either fails the build.
 */
#include "app/commands/command_table.hpp"

#include <array>

namespace corvanta {
namespace {

using enum ArgKind;
using enum CommandId;

// Argument lists shared by entries. The order here is the order in which read_arguments reads
// them, so the first failing param decides the error.
constexpr Param kCore[] = {{"core", Core}};
constexpr Param kDiscoverable[] = {{"core", Core}, {"discoverable", Boolean}};
constexpr Param kAddManualPeer[] = {{"core", Core}, {"ip", Text}, {"port", Port}, {"name", Text}};
constexpr Param kRemoveManualPeer[] = {{"core", Core}, {"ip", Text}, {"port", Port}};
constexpr Param kDeviceId[] = {{"core", Core}, {"deviceId", Text}};
constexpr Param kConfirmPair[] = {{"core", Core}, {"pairId", Text}, {"accept", Boolean}};
constexpr Param kSendFiles[] = {
    {"core", Core}, {"paths", TextList}, {"targetId", Text}, {"chunkSize", OptionalUnsigned}};
constexpr Param kFileId[] = {{"core", Core}, {"fileId", Text}};
// kPaths and kPath list no Core, so their commands run without a registered AppCore.
constexpr Param kPaths[] = {{"paths", TextList}};
constexpr Param kSpeedTest[] = {{"core", Core}, {"deviceId", Text}, {"seconds", Unsigned}};
constexpr Param kAllowPreview[] = {{"app", AppHandle}, {"core", Core}, {"path", Text}};
constexpr Param kPath[] = {{"path", Text}};
constexpr Param kSendChat[] = {{"core", Core}, {"peerId", Text}, {"text", Text}};
constexpr Param kPeerId[] = {{"core", Core}, {"peerId", Text}};
constexpr Param kSetConfig[] = {{"core", Core}, {"config", Value}};

// Must list the commands in enum order, since command_entry indexes it by the enum's value;
// table_in_enum_order enforces this.
constexpr std::array<CommandEntry, kCommandCount> kTable = {{
    {GetSelfDevice, "get_self_device", Runs::AtOnce, kCore},
    {ListDevices, "list_devices", Runs::AtOnce, kCore},
    {RefreshProbe, "refresh_probe", Runs::Task, kCore},
    {SetDiscoverable, "set_discoverable", Runs::Task, kDiscoverable},
    {AddManualPeer, "add_manual_peer", Runs::Task, kAddManualPeer},
    {RemoveManualPeer, "remove_manual_peer", Runs::AtOnce, kRemoveManualPeer},
    {RequestPair, "request_pair", Runs::Task, kDeviceId},
    {ConfirmPair, "confirm_pair", Runs::Task, kConfirmPair},
    {UntrustDevice, "untrust_device", Runs::AtOnce, kDeviceId},
    {ListTrustedDevices, "list_trusted_devices", Runs::AtOnce, kCore},
    {SendFiles, "send_files", Runs::AtOnce, kSendFiles},
    {ListTasks, "list_tasks", Runs::AtOnce, kCore},
    {DeleteTask, "delete_task", Runs::AtOnce, kFileId},
    {ClearFinishedTasks, "clear_finished_tasks", Runs::AtOnce, kCore},
    {ExpandPaths, "expand_paths", Runs::AtOnce, kPaths},
    {PauseTransfer, "pause_transfer", Runs::AtOnce, kFileId},
    {ResumeTransfer, "resume_transfer", Runs::AtOnce, kFileId},
    {CancelTransfer, "cancel_transfer", Runs::Task, kFileId},
    {AcceptIncoming, "accept_incoming", Runs::AtOnce, kFileId},
    {RejectIncoming, "reject_incoming", Runs::AtOnce, kFileId},
    {SimulateDisconnect, "simulate_disconnect", Runs::AtOnce, kCore},
    {StartSpeedTest, "start_speed_test", Runs::AtOnce, kSpeedTest},
    {CancelSpeedTest, "cancel_speed_test", Runs::AtOnce, {}},
    {ListReceivedFiles, "list_received_files", Runs::AtOnce, kCore},
    {DeleteReceivedRecord, "delete_received_record", Runs::AtOnce, kFileId},
    {AllowPreview, "allow_preview", Runs::AtOnce, kAllowPreview},
    {RevealInFolder, "reveal_in_folder", Runs::AtOnce, kPath},
    {SendChat, "send_chat", Runs::Task, kSendChat},
    {SendTyping, "send_typing", Runs::Task, kPeerId},
    {GetChatHistory, "get_chat_history", Runs::AtOnce, kPeerId},
    {ClearChat, "clear_chat", Runs::AtOnce, kPeerId},
    {ConnectChat, "connect_chat", Runs::AtOnce, kPeerId},
    {GetProtocolLogs, "get_protocol_logs", Runs::AtOnce, kCore},
    {ClearProtocolLogs, "clear_protocol_logs", Runs::AtOnce, kCore},
    {GetConfig, "get_config", Runs::AtOnce, kCore},
    {SetConfig, "set_config", Runs::AtOnce, kSetConfig},
}};

// A constexpr loop, so the check runs at compile time: entry i must carry the id whose value is i.
constexpr bool table_in_enum_order() {
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    if (static_cast<std::size_t>(kTable[i].id) != i) return false;
  }
  return true;
}
static_assert(table_in_enum_order());

// The bounds of the name lengths: 9 is send_chat and 22 is delete_received_record. A name outside
// them is refused before any bucket is read, which also keeps the index inside kByLength.
constexpr std::size_t kShortest = 9;
constexpr std::size_t kLongest = 22;

// Candidates per name length, in the order in which they are compared.
constexpr CommandId kLen9[] = {SendChat};
// A name added to the table must also go into the bucket of its byte length, or
// buckets_match_names fails the build.
constexpr CommandId kLen10[] = {SendFiles, ListTasks, ClearChat, GetConfig, SetConfig};
constexpr CommandId kLen11[] = {DeleteTask, SendTyping};
constexpr CommandId kLen12[] = {ListDevices, RequestPair, ConfirmPair, ExpandPaths, ConnectChat};
constexpr CommandId kLen13[] = {RefreshProbe, AllowPreview};
constexpr CommandId kLen14[] = {UntrustDevice, PauseTransfer};
constexpr CommandId kLen15[] = {GetSelfDevice,  AddManualPeer,  ResumeTransfer,
                                CancelTransfer, AcceptIncoming, RejectIncoming};
constexpr CommandId kLen16[] = {SetDiscoverable, StartSpeedTest, RevealInFolder, GetChatHistory};
constexpr CommandId kLen17[] = {CancelSpeedTest, GetProtocolLogs};
constexpr CommandId kLen18[] = {RemoveManualPeer};
constexpr CommandId kLen19[] = {SimulateDisconnect, ListReceivedFiles, ClearProtocolLogs};
constexpr CommandId kLen20[] = {ClearFinishedTasks, ListTrustedDevices};
constexpr CommandId kLen22[] = {DeleteReceivedRecord};

// Indexed by length; no name has 21 bytes.
constexpr std::array<std::span<const CommandId>, kLongest + 1> kByLength = {{
    {}, {}, {}, {}, {}, {}, {}, {}, {},  // 0 to 8
    kLen9, kLen10, kLen11, kLen12, kLen13, kLen14, kLen15, kLen16, kLen17, kLen18, kLen19, kLen20,
    {},  // 21
    kLen22,
}};

// Each bucketed id must have a name of its bucket's length, and the number of bucketed ids must
// equal kCommandCount.
constexpr bool buckets_match_names() {
  std::size_t total = 0;
  for (std::size_t len = 0; len < kByLength.size(); ++len) {
    for (CommandId id : kByLength[len]) {
      if (kTable[static_cast<std::size_t>(id)].name.size() != len) return false;
      ++total;
    }
  }
  return total == kCommandCount;
}
static_assert(buckets_match_names());

}  // namespace

std::optional<CommandId> match_command_name(std::string_view name) {
  // A 21-byte name, for example, passes this test but finds an empty bucket and yields none.
  if (name.size() < kShortest || name.size() > kLongest) return std::nullopt;
  // The comparison is exact and case-sensitive, and string_view equality allocates nothing.
  for (CommandId id : kByLength[name.size()]) {
    if (kTable[static_cast<std::size_t>(id)].name == name) return id;
  }
  return std::nullopt;
}

// No range check is made; id must be one of the enum's values, all of which index the full table.
const CommandEntry& command_entry(CommandId id) { return kTable[static_cast<std::size_t>(id)]; }

// The whole table in enum order, as a view over the constant array.
std::span<const CommandEntry> all_commands() { return kTable; }

}  // namespace corvanta

/*
 * Checks the static command table from outside. kFrontEndNames is kept separately, so a rename in
 * the table shows up as a mismatch. The tests require that these names resolve through
 * match_command_name, each to an entry carrying the same name, and that near misses resolve to
 * nothing. They also require that eight named commands run as tasks, and that selected commands
 * declare their argument keys and kinds in reading order.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/commands/command_table.hpp"

namespace corvanta {
namespace {

// The front end's command names, written out here independently of the table.
const std::vector<std::string> kFrontEndNames = {
    "get_self_device",   "list_devices",        "refresh_probe",        "set_discoverable",
    "add_manual_peer",   "remove_manual_peer",  "request_pair",         "confirm_pair",
    "untrust_device",    "list_trusted_devices", "send_files",          "list_tasks",
    "delete_task",       "clear_finished_tasks", "expand_paths",        "pause_transfer",
    "resume_transfer",   "cancel_transfer",     "accept_incoming",      "reject_incoming",
    "simulate_disconnect", "start_speed_test",  "cancel_speed_test",    "list_received_files",
    "delete_received_record", "allow_preview",  "reveal_in_folder",     "send_chat",
    "send_typing",       "get_chat_history",    "clear_chat",           "connect_chat",
    "get_protocol_logs", "clear_protocol_logs", "get_config",           "set_config",
};

TEST(CommandNames, EveryFrontEndNameMatchesItsOwnEntry) {
  // Equal counts here, together with distinct ids below, mean the table holds these names and no
  // others.
  ASSERT_EQ(kFrontEndNames.size(), kCommandCount);
  std::set<CommandId> seen;
  for (const auto& name : kFrontEndNames) {
    auto id = match_command_name(name);
    ASSERT_TRUE(id) << name;
    EXPECT_EQ(command_entry(*id).name, name);
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), kCommandCount);
}

// Case changes, whitespace, other separators, an embedded NUL, truncations and overlong names.
// None of them may resolve.
std::vector<std::string> near_misses() {
  std::vector<std::string> out = {
      "",
      "Get_config",
      "GET_CONFIG",
      "get_Config",
      "set_confiG",
      " get_config",
      "get_config ",
      "\tsend_chat",
      "send_chat\n",
      "get_config2",
      "get-config",
      "getconfig",
      std::string("get_config\0", 11),
      "send_cha",  // 8 bytes: shorter than any command
      "delete_received_records",  // 23 bytes
      "get_self_device_get_self_device",
  };
  // For every real name, adds it without its last byte and, when shorter than 21 bytes, padded
  // with underscores to 21. Names of 21 bytes or more are not padded, since resize would cut them
  // rather than pad them.
  for (const auto& name : kFrontEndNames) {
    out.push_back(name.substr(0, name.size() - 1));  // less its last letter
    std::string padded = name;
    padded.resize(21, '_');  // every 21-byte name is unknown
    if (name.size() < 21) out.push_back(padded);
  }
  // 21 letters, matching no command.
  out.push_back(std::string(21, 'a'));
  return out;
}

TEST(CommandNames, NearMissesMatchNothing) {
  for (const auto& name : near_misses()) {
    EXPECT_FALSE(match_command_name(name)) << '"' << name << "\" (" << name.size() << " bytes)";
  }
}

// Collects the names of entries marked Runs::Task; every other entry runs at once.
TEST(CommandNames, EightCommandsRunAsTasks) {
  std::set<std::string_view> tasks;
  for (const auto& entry : all_commands()) {
    if (entry.runs == Runs::Task) tasks.insert(entry.name);
  }
  EXPECT_EQ(tasks, (std::set<std::string_view>{"refresh_probe", "set_discoverable", "add_manual_peer", "request_pair",
                                               "confirm_pair", "cancel_transfer", "send_chat", "send_typing"}));
}

// Argument keys and kinds in reading order, written out from the command table.
TEST(CommandNames, ArgumentListsInReadingOrder) {
  using enum ArgKind;
  // Core and AppHandle sit in the lists beside the keyed arguments, and their position counts as
  // part of the order.
  struct Case {
    std::string_view command;
    std::vector<std::pair<std::string_view, ArgKind>> args;
  };
  const Case cases[] = {
      {"get_self_device", {{"core", Core}}},
      {"set_discoverable", {{"core", Core}, {"discoverable", Boolean}}},
      {"add_manual_peer", {{"core", Core}, {"ip", Text}, {"port", Port}, {"name", Text}}},
      {"remove_manual_peer", {{"core", Core}, {"ip", Text}, {"port", Port}}},
      {"confirm_pair", {{"core", Core}, {"pairId", Text}, {"accept", Boolean}}},
      {"send_files", {{"core", Core}, {"paths", TextList}, {"targetId", Text}, {"chunkSize", OptionalUnsigned}}},
      {"expand_paths", {{"paths", TextList}}},
      {"start_speed_test", {{"core", Core}, {"deviceId", Text}, {"seconds", Unsigned}}},
      {"cancel_speed_test", {}},
      {"allow_preview", {{"app", AppHandle}, {"core", Core}, {"path", Text}}},
      {"reveal_in_folder", {{"path", Text}}},
      {"send_chat", {{"core", Core}, {"peerId", Text}, {"text", Text}}},
      {"set_config", {{"core", Core}, {"config", Value}}},
  };
  // Flattens each entry's args into key and kind pairs so that the whole list compares in one
  // expectation.
  for (const auto& c : cases) {
    auto id = match_command_name(c.command);
    ASSERT_TRUE(id) << c.command;
    const auto& entry = command_entry(*id);
    std::vector<std::pair<std::string_view, ArgKind>> got;
    for (const auto& a : entry.args) got.emplace_back(a.key, a.kind);
    EXPECT_EQ(got, c.args) << c.command;
  }
}

}  // namespace
}  // namespace corvanta

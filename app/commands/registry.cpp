/*
 * Fills and reads a fixed table of command bodies indexed by CommandId, and checks each body's
 * kind against the command table's declared kind when it is registered. default_registry builds
 * the one shared registry from the subsystems' register functions.
 */
#include "app/commands/registry.hpp"

#include <cstdio>
#include <cstdlib>

#include "app/commands/device_commands.hpp"
#include "app/commands/manual_peer_commands.hpp"
#include "app/commands/received_commands.hpp"
#include "app/commands/settings_commands.hpp"
#include "app/commands/transfer_commands.hpp"

namespace corvanta {
namespace {

void require_runs(CommandId id, Runs runs) {
  const CommandEntry& entry = command_entry(id);
  // A match returns silently. A mismatch prints the command's name and aborts, so it shows on the
  // registry's first use rather than at dispatch.
  if (entry.runs == runs) return;
  std::fprintf(stderr, "[commands] broken invariant: body of `%.*s` registered with the wrong kind\n",
               static_cast<int>(entry.name.size()), entry.name.data());
  std::abort();
}

}  // namespace

void CommandRegistry::add(CommandId id, AtOnceBody body) {
  require_runs(id, Runs::AtOnce);
  bodies_[static_cast<std::size_t>(id)] = std::move(body);
}

void CommandRegistry::add(CommandId id, TaskBody body) {
  require_runs(id, Runs::Task);
  bodies_[static_cast<std::size_t>(id)] = std::move(body);
}

const AtOnceBody* CommandRegistry::at_once(CommandId id) const {
  // Null when the slot is empty or holds a task body; task mirrors this for at-once bodies.
  return std::get_if<AtOnceBody>(&bodies_[static_cast<std::size_t>(id)]);
}

const TaskBody* CommandRegistry::task(CommandId id) const {
  return std::get_if<TaskBody>(&bodies_[static_cast<std::size_t>(id)]);
}

bool CommandRegistry::has(CommandId id) const {
  return !std::holds_alternative<std::monostate>(bodies_[static_cast<std::size_t>(id)]);
}

const CommandRegistry& default_registry() {
  // A function-local static: built once, on the first call, with concurrent first calls waiting
  // for it.
  static const CommandRegistry registry = [] {
    CommandRegistry r;
    register_device_commands(r);
    register_manual_peer_commands(r);
    register_settings_commands(r);
    register_received_commands(r);
    register_transfer_commands(r);
    return r;
  }();
  return registry;
}

CommandReply reply_json(const OJson& value) { return CommandReply::value(dump(value)); }
CommandReply reply_json(const Json& value) { return CommandReply::value(dump(value)); }

}  // namespace corvanta

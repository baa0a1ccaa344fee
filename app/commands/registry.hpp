#pragma once

#include <array>
#include <functional>
#include <memory>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "app/commands/arguments.hpp"
#include "app/commands/command_table.hpp"
#include "app/commands/dispatcher.hpp"
#include "core/util/json.hpp"

namespace corvanta {

// A body that runs inside the dispatcher's call.
using AtOnceBody = std::function<CommandReply(const Arguments&)>;
// A body that runs as a task of its own on the run time.
using TaskBody = std::function<boost::asio::awaitable<CommandReply>(Arguments)>;

// The bodies by command. A command whose subsystem is not built has no body and is
// answered by the shell as unknown; its name is still one of the program's commands.
class CommandRegistry {
 public:
  // The body's kind must match the table's "runs"; a mismatch ends the process.
  void add(CommandId id, AtOnceBody body);
  void add(CommandId id, TaskBody body);

  const AtOnceBody* at_once(CommandId id) const;
  const TaskBody* task(CommandId id) const;
  bool has(CommandId id) const;

 private:
  std::array<std::variant<std::monostate, AtOnceBody, TaskBody>, kCommandCount> bodies_;
};

// Every command built so far; made on first use.
const CommandRegistry& default_registry();

// Answers for bodies: the record as compact JSON text.
CommandReply reply_json(const OJson& value);
CommandReply reply_json(const Json& value);

}  // namespace corvanta

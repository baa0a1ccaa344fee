#include "app/commands/dispatcher.hpp"

#include <cstdio>
#include <exception>

#include "app/commands/app_state.hpp"
#include "app/commands/registry.hpp"
#include "core/state/app_core.hpp"
#include "core/state/runtime.hpp"

namespace corvanta {
namespace {

std::string body_failed(std::string_view name, std::string_view what) {
  return "command `" + std::string(name) + "` failed: " + std::string(what);
}

CommandReply run_at_once(const CommandEntry& entry, const AtOnceBody& body, std::shared_ptr<AppCore> core,
                         const CommandArgs& args, AppState& state) {
  try {
    auto read = read_arguments(entry, std::move(core), args, &state);
    if (!read) return CommandReply::error(read.error().message());
    return body(*read);
  } catch (const std::exception& e) {
    return CommandReply::error(body_failed(entry.name, e.what()));
  } catch (...) {
    return CommandReply::error(body_failed(entry.name, "unknown exception"));
  }
}

// Owns the call for the task's whole life; whatever happens inside, the call is answered.
// The state registry outlives the run time's tasks: the shells stop the run time first.
boost::asio::awaitable<void> run_task(const CommandEntry* entry, TaskBody body, std::shared_ptr<AppCore> core,
                                      CommandCall call, AppState* state) {
  CommandReply reply;
  try {
    auto read = read_arguments(*entry, std::move(core), call.args, state);
    if (!read) {
      reply = CommandReply::error(read.error().message());
    } else {
      reply = co_await body(std::move(*read));
    }
  } catch (const std::exception& e) {
    reply = CommandReply::error(body_failed(entry->name, e.what()));
  } catch (...) {
    reply = CommandReply::error(body_failed(entry->name, "unknown exception"));
  }
  call.reply.send(std::move(reply));
}

}  // namespace

ReplyChannel& ReplyChannel::operator=(ReplyChannel&& other) noexcept {
  if (this != &other) {
    if (sink_) sink_(CommandReply::error(std::string(kUnansweredError)));
    sink_ = std::exchange(other.sink_, nullptr);
  }
  return *this;
}

ReplyChannel::~ReplyChannel() {
  if (!sink_) return;
  try {
    sink_(CommandReply::error(std::string(kUnansweredError)));
  } catch (...) {
    // A destructor must not throw; the caller learns nothing more either way.
  }
}

void ReplyChannel::send(CommandReply reply) {
  if (!sink_) {
    std::fprintf(stderr, "[commands] a second answer for one call was dropped\n");
    return;
  }
  // Cleared before the call, so an answer sent from inside the sink counts as a second one.
  auto sink = std::exchange(sink_, nullptr);
  sink(std::move(reply));
}

std::string unknown_command_error(std::string_view name) { return "unknown command `" + std::string(name) + "`"; }

bool invoke_handler(AppState& state, CommandCall& call) { return invoke_handler(default_registry(), state, call); }

bool invoke_handler(const CommandRegistry& registry, AppState& state, CommandCall& call) {
  auto id = match_command_name(call.name);
  if (!id || !registry.has(*id)) return false;
  const CommandEntry& entry = command_entry(*id);
  CommandCall taken = std::move(call);
  auto core = lookup_managed_core(state);

  if (const AtOnceBody* body = registry.at_once(*id)) {
    taken.reply.send(run_at_once(entry, *body, std::move(core), taken.args, state));
    return true;
  }

  // A task runs on the run time that AppCore keeps, else on the calling worker's. Every
  // task command reads "core" first, so without AppCore its error is the call's answer.
  std::shared_ptr<Runtime> kept = core ? core->runtime.snapshot() : nullptr;
  Runtime* target = kept ? kept.get() : Runtime::current();
  if (target == nullptr) {
    std::string error = core ? "no run time to start command `" + std::string(entry.name) + "` on"
                             : core_not_registered_error(entry.name);
    taken.reply.send(CommandReply::error(std::move(error)));
    return true;
  }
  spawn_on(target->executor(), run_task(&entry, *registry.task(*id), std::move(core), std::move(taken), &state));
  return true;
}

}  // namespace corvanta

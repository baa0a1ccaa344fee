#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/commands/command_table.hpp"
#include "core/util/error.hpp"
#include "core/util/json.hpp"

namespace corvanta {

struct AppCore;
class AppState;

// Raw bytes in place of named arguments. The bridge can carry them; no command takes them.
struct BytesPayload {
  std::vector<std::uint8_t> bytes;
};

// A call's arguments as delivered: a JSON object of members by key, or raw bytes.
using CommandArgs = std::variant<Json, BytesPayload>;

// The argument step's error texts.
std::string missing_key_error(std::string_view command, std::string_view key);
std::string wrong_value_error(std::string_view command, std::string_view key, std::string_view description);
std::string bytes_payload_error(std::string_view command, std::string_view key);
std::string core_not_registered_error(std::string_view command);

// The checked arguments of one call. A body asks only for keys its table entry lists, with
// their kinds; asking for anything else is a programming error and ends the process.
class Arguments {
 public:
  AppCore& core() const;
  const std::shared_ptr<AppCore>& shared_core() const;
  // The application handle: the shell's state registry, where its own facilities are kept.
  AppState& app() const;
  const std::string& text(std::string_view key) const;
  std::uint16_t port(std::string_view key) const;
  std::uint64_t unsigned_integer(std::string_view key) const;
  std::optional<std::uint64_t> optional_unsigned(std::string_view key) const;
  bool boolean(std::string_view key) const;
  const std::vector<std::string>& texts(std::string_view key) const;
  const Json& value(std::string_view key) const;

  using Value = std::variant<std::uint16_t, std::uint64_t, std::optional<std::uint64_t>, bool, std::string,
                             std::vector<std::string>, Json>;

 private:
  // Fills in the values; a friend by name only, since Result<Arguments> cannot be named
  // while Arguments is incomplete.
  friend struct ArgumentsAccess;
  template <class T>
  const T& get(std::string_view key) const;

  std::shared_ptr<AppCore> core_;
  AppState* app_ = nullptr;
  std::vector<std::pair<std::string_view, Value>> values_;
};

// Reads the arguments of `entry` in table order; the first that fails ends the reading with
// its error text, and later ones are not looked at. `core` is the registered AppCore, or
// null when none is registered; `app` is the calling shell's state registry. Members that the
// command does not read are ignored.
Result<Arguments> read_arguments(const CommandEntry& entry, std::shared_ptr<AppCore> core, const CommandArgs& args,
                                 AppState* app = nullptr);

}  // namespace corvanta

/*
 * Checks a call's delivered arguments against its command's table entry and holds them for the
 * body. read_arguments walks the entry's params in order. It fills the core and app handles from
 * the caller, finds each other key in the JSON object, converts it with read_member and stores it
 * through ArgumentsAccess. The typed accessors later find a value by key through get. Asking for
 * an unlisted key, or for the wrong kind, aborts through broken_invariant.
 */
#include "app/commands/arguments.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "core/state/app_core.hpp"

namespace corvanta {
namespace {

// Prints with %.*s because a string_view need not end in a null byte, then aborts without
// returning.
[[noreturn]] void broken_invariant(std::string_view what, std::string_view key) {
  std::fprintf(stderr, "[commands] broken invariant: %.*s `%.*s`\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(key.size()), key.data());
  std::abort();
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return "invalid type: " + json_kind(v) + ", expected " + std::string(expected);
}

// An integer within 0..max; a negative or too large integer is a wrong value, anything
// that is not an integer (a fraction included) a wrong type.
Result<std::uint64_t> read_bounded(const Json& v, std::uint64_t max, std::string_view expected) {
  // Unsigned is tested first because an integer above the signed 64-bit range only fits as
  // unsigned. For example, 70000 with max 65535 falls through to the wrong-value text, as -1 does
  // through the n >= 0 test, while 1.5 takes the wrong-type branch.
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n <= max) return n;
  } else if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n >= 0 && static_cast<std::uint64_t>(n) <= max) return static_cast<std::uint64_t>(n);
  } else {
    return fail(invalid_type(v, expected));
  }
  return fail("invalid value: " + json_kind(v) + ", expected " + std::string(expected));
}

constexpr std::string_view kPortExpected = "a port number from 0 to 65535";
constexpr std::string_view kUnsignedExpected = "an unsigned 64-bit integer";

// One member by its kind; the error is the description in the bridge's text.
Result<Arguments::Value> read_member(ArgKind kind, const Json& v) {
  switch (kind) {
    case ArgKind::Text:
      if (!v.is_string()) return fail(invalid_type(v, "a string"));
      return Arguments::Value(v.get<std::string>());
    case ArgKind::Port: {
      auto n = read_bounded(v, 65535, kPortExpected);
      if (!n) return fail(n.error());
      // The cast cannot cut the value short, since read_bounded kept it at 65535 or below.
      return Arguments::Value(static_cast<std::uint16_t>(*n));
    }
    case ArgKind::Unsigned: {
      auto n = read_bounded(v, std::numeric_limits<std::uint64_t>::max(), kUnsignedExpected);
      if (!n) return fail(n.error());
      return Arguments::Value(*n);
    }
    case ArgKind::OptionalUnsigned: {
      // read_arguments hands in a null value for an absent key, so absent and null both give an
      // empty optional.
      if (v.is_null()) return Arguments::Value(std::optional<std::uint64_t>());
      auto n = read_bounded(v, std::numeric_limits<std::uint64_t>::max(), kUnsignedExpected);
      if (!n) return fail(n.error());
      return Arguments::Value(std::optional<std::uint64_t>(*n));
    }
    case ArgKind::Boolean:
      if (!v.is_boolean()) return fail(invalid_type(v, "true or false"));
      return Arguments::Value(v.get<bool>());
    case ArgKind::TextList: {
      if (!v.is_array()) return fail(invalid_type(v, "a list of strings"));
      std::vector<std::string> out;
      out.reserve(v.size());
      // The first element that is not a string ends the reading with its index; for example, ["a",
      // 3] fails at index 1.
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (!v[i].is_string()) {
          return fail("invalid type: " + json_kind(v[i]) + " at index " + std::to_string(i) + ", expected a string");
        }
        out.push_back(v[i].get<std::string>());
      }
      return Arguments::Value(std::move(out));
    }
    case ArgKind::Value:
      return Arguments::Value(v);
    case ArgKind::Core:
    case ArgKind::AppHandle:
      break;
  }
  // Only Core and AppHandle reach here, and read_arguments settles those before it calls
  // read_member.
  broken_invariant("argument kind without a member", "");
}

}  // namespace

struct ArgumentsAccess {
  static void set_core(Arguments& a, std::shared_ptr<AppCore> core) { a.core_ = std::move(core); }
  static void set_app(Arguments& a, AppState* app) { a.app_ = app; }
  // The key is kept as a view, not a copy; read_arguments passes the table's constant key text, so
  // it outlives the Arguments.
  static void add(Arguments& a, std::string_view key, Arguments::Value value) {
    a.values_.emplace_back(key, std::move(value));
  }
};

// For command send_chat and key text this gives: invalid args `text` for command `send_chat`:
// command send_chat missing required key text.
std::string missing_key_error(std::string_view command, std::string_view key) {
  std::string c(command), k(key);
  return "invalid args `" + k + "` for command `" + c + "`: command " + c + " missing required key " + k;
}

std::string wrong_value_error(std::string_view command, std::string_view key, std::string_view description) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(description);
}

std::string bytes_payload_error(std::string_view command, std::string_view key) {
  std::string c(command), k(key);
  return "invalid args `" + k + "` for command `" + c + "`: command " + c + " expected a value for key " + k +
         " but the IPC call used a bytes payload";
}

std::string core_not_registered_error(std::string_view command) {
  return "command `" + std::string(command) +
         "` needs argument `core`, but no AppCore is registered in the application state";
}

template <class T>
const T& Arguments::get(std::string_view key) const {
  // A linear scan of the stored pairs in which the first pair with the key decides. A key stored
  // as another kind aborts; for example, a Port key read through unsigned_integer aborts because
  // it was stored as uint16_t.
  for (const auto& [k, v] : values_) {
    if (k != key) continue;
    if (const T* p = std::get_if<T>(&v)) return *p;
    broken_invariant("argument read as the wrong kind", key);
  }
  broken_invariant("argument not in the command's table entry", key);
}

AppCore& Arguments::core() const {
  // core_ is set only when the entry lists a Core param and a core was found, so null here means
  // the body asked for an unlisted argument.
  if (!core_) broken_invariant("argument not in the command's table entry", "core");
  return *core_;
}

const std::shared_ptr<AppCore>& Arguments::shared_core() const {
  if (!core_) broken_invariant("argument not in the command's table entry", "core");
  return core_;
}

AppState& Arguments::app() const {
  // app_ stays null when the entry lists no AppHandle, or when the caller passed no state
  // registry, which is the default.
  if (!app_) broken_invariant("argument not in the command's table entry", "app");
  return *app_;
}

const std::string& Arguments::text(std::string_view key) const { return get<std::string>(key); }
std::uint16_t Arguments::port(std::string_view key) const { return get<std::uint16_t>(key); }
std::uint64_t Arguments::unsigned_integer(std::string_view key) const { return get<std::uint64_t>(key); }
std::optional<std::uint64_t> Arguments::optional_unsigned(std::string_view key) const {
  return get<std::optional<std::uint64_t>>(key);
}
bool Arguments::boolean(std::string_view key) const { return get<bool>(key); }
const std::vector<std::string>& Arguments::texts(std::string_view key) const {
  return get<std::vector<std::string>>(key);
}
const Json& Arguments::value(std::string_view key) const { return get<Json>(key); }

Result<Arguments> read_arguments(const CommandEntry& entry, std::shared_ptr<AppCore> core, const CommandArgs& args,
                                 AppState* app) {
  Arguments out;
  // Null when the call carried raw bytes; the Core and AppHandle params still work without it.
  const Json* object = std::get_if<Json>(&args);
  for (const Param& arg : entry.args) {
    switch (arg.kind) {
      case ArgKind::Core:
        if (!core) return fail(core_not_registered_error(entry.name));
        ArgumentsAccess::set_core(out, core);
        continue;
      case ArgKind::AppHandle:
        ArgumentsAccess::set_app(out, app);  // taken from the caller; nothing is read
        continue;
      default:
        break;
    }
    // Only params that read a member reach this check, so a command whose params are all Core or
    // AppHandle, or that has none, accepts a bytes payload.
    if (object == nullptr) return fail(bytes_payload_error(entry.name, arg.key));
    static const Json kAbsent;  // an absent optional reads like null: none
    // An args value that is JSON but not an object counts every key as absent.
    auto member = object->is_object() ? object->find(arg.key) : object->end();
    // Only an OptionalUnsigned may be absent; it is then read from kAbsent, a default Json, which
    // is null.
    if (member == object->end() && arg.kind != ArgKind::OptionalUnsigned) {
      return fail(missing_key_error(entry.name, arg.key));
    }
    auto value = read_member(arg.kind, member == object->end() ? kAbsent : *member);
    if (!value) return fail(wrong_value_error(entry.name, arg.key, value.error().message()));
    ArgumentsAccess::add(out, arg.key, std::move(*value));
  }
  return out;
}

}  // namespace corvanta

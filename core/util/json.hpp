#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/util/error.hpp"

namespace corvanta {

// Generic values: object keys in byte-wise order (event payloads, most HTTP answers).
using Json = nlohmann::json;
// Records written from their declaration keep insertion order.
using OJson = nlohmann::ordered_json;

// The one reader for outside JSON text: a key given twice, text after the value and
// invalid UTF-8 are refused. Integers up to 2^64-1 stay integers; a fraction, an exponent or
// a larger number is a float.
Result<Json> parse_strict(std::string_view text);

// Compact text; invalid UTF-8 in strings is replaced by U+FFFD, non-finite numbers are null.
std::string dump(const Json& value);
std::string dump(const OJson& value);

// JSON type as a reader's error names it ("string", "integer", "float", ...).
std::string json_kind(const Json& value);

// Typed member access for readers of records. Errors name the key.
// `obj` must be an object.
Result<const Json*> require_member(const Json& obj, std::string_view key);
Result<std::string> read_string(const Json& value, std::string_view key);
Result<bool> read_bool(const Json& value, std::string_view key);
Result<std::int64_t> read_i64(const Json& value, std::string_view key);
// Non-negative integer no larger than `max`.
Result<std::uint64_t> read_unsigned(const Json& value, std::string_view key, std::uint64_t max);

}  // namespace corvanta

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/http/http_types.hpp"
#include "core/util/json.hpp"

namespace corvanta {

inline constexpr std::uint32_t PROTOCOL_VERSION = 1;
// Header names are matched in lower case.
inline constexpr std::string_view kVersionHeader = "x-corvanta-version";

// Whether a version header value reads as the protocol version: optional "+", digits, 1.
bool version_value_accepted(std::string_view value);

// Runs before every route: refuses addresses outside the local network (403) and a
// version header other than 1 (426). None lets the request through.
std::optional<ServerResponse> guard_middleware(const ServerRequest& request);

// {"success":...,"error":"..."} in that order, status 200 unless changed.
ServerResponse api_result_body(bool success, std::string error);
ServerResponse api_error(unsigned status, std::string message);

// The JSON routes' body reading: 415 without a JSON content type, 400 for text that is not
// JSON, 422 for a repeated key. The value, or the refusal to answer with.
std::variant<Json, ServerResponse> read_json_body(const ServerRequest& request);
// 422 for JSON of the wrong shape.
ServerResponse json_shape_refusal(std::string_view message);

}  // namespace corvanta

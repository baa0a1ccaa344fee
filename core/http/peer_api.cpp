/*
 * Checks shared by the peer routes: guard_middleware refuses callers outside the local network and
 * version headers that do not read as 1, and read_json_body turns a request body into JSON or into
 * the refusal to answer with. Every JSON answer about success goes through api_result_body, which
 * api_error reuses with another status.
 */
#include "core/http/peer_api.hpp"

#include <algorithm>
#include <cctype>

#include "core/net/net_utils.hpp"

namespace corvanta {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "Application/JSON ; charset=utf-8" reduces to "application/json"; "application/ld+json" is taken
// as JSON too.
bool is_json_content_type(std::string_view value) {
  auto semi = value.find(';');
  std::string mime = lower(value.substr(0, semi));
  while (!mime.empty() && (mime.back() == ' ' || mime.back() == '\t')) mime.pop_back();
  while (!mime.empty() && (mime.front() == ' ' || mime.front() == '\t')) mime.erase(0, 1);
  if (mime == "application/json") return true;
  return mime.starts_with("application/") && mime.ends_with("+json");
}

}  // namespace

bool version_value_accepted(std::string_view value) {
  // Bytes outside the header-safe range are refused before any digit is read.
  if (!is_header_value_safe(value)) return false;
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return false;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so n stays at most 0xFFFFFFFF before the next multiply and never
    // wraps; a long run of leading zeros still passes.
    if (n > 0xFFFFFFFFull) return false;
  }
  return n == PROTOCOL_VERSION;
}

std::optional<ServerResponse> guard_middleware(const ServerRequest& request) {
  // The address check runs first, so a caller off the network gets 403 whatever version it sends.
  if (!is_lan_addr(request.remote.address)) {
    auto refusal = api_result_body(false, "仅接受局域网内的请求");
    refusal.status = 403;
    return refusal;
  }
  auto version = request.header(kVersionHeader);
  // A request with no version header is let through.
  if (version && !version_value_accepted(*version)) {
    return ServerResponse::json(426, R"({"error":"Unsupported protocol version","success":false,"supported":[1]})");
  }
  return std::nullopt;
}

ServerResponse api_result_body(bool success, std::string error) {
  OJson body = OJson::object();
  body["success"] = success;
  body["error"] = std::move(error);
  return ServerResponse::json(200, dump(body));
}

ServerResponse api_error(unsigned status, std::string message) {
  auto r = api_result_body(false, std::move(message));
  r.status = status;
  return r;
}

std::variant<Json, ServerResponse> read_json_body(const ServerRequest& request) {
  auto type = request.header("content-type");
  if (!type || !is_json_content_type(*type)) {
    return ServerResponse::plain(415, "Expected request with `Content-Type: application/json`");
  }
  // Plain syntax is checked first; the strict parse is run only to find a reason to give, and
  // "invalid JSON" stands in when it has none.
  if (!Json::accept(request.body)) {
    auto parsed = parse_strict(request.body);
    std::string reason = parsed ? std::string("invalid JSON") : parsed.error().full();
    return ServerResponse::plain(400, "Failed to parse the request body as JSON: " + reason);
  }
  // Text that is syntactically JSON but refused by the strict parse is answered 422, not 400.
  auto value = parse_strict(request.body);
  if (!value) return json_shape_refusal(value.error().full());
  return std::move(*value);
}

ServerResponse json_shape_refusal(std::string_view message) {
  return ServerResponse::plain(422, "Failed to deserialize the JSON body into the target type: " + std::string(message));
}

}  // namespace corvanta

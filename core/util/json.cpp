#include "core/util/json.hpp"

#include <limits>
#include <set>
#include <vector>

namespace corvanta {
namespace {

// Builds the DOM like nlohmann's own parser but refuses a repeated key.
class StrictSax {
 public:
  explicit StrictSax(Json& root) : dom_(root, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) { return dom_.number_float(v, s); }
  bool string(Json::string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) {
    keys_.emplace_back();
    return dom_.start_object(n);
  }
  bool key(Json::string_t& k) {
    if (!keys_.back().insert(k).second) {
      error_ = "duplicate field `" + k + "`";
      return false;
    }
    return dom_.key(k);
  }
  bool end_object() {
    keys_.pop_back();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return dom_.start_array(n); }
  bool end_array() { return dom_.end_array(); }
  bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto close = what.find("] "); what.starts_with("[json.exception") && close != std::string::npos) {
      what.erase(0, close + 2);
    }
    error_ = what;
    (void)pos;
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::vector<std::set<std::string>> keys_;
  std::string error_;
};

std::string kind_of(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::string: return "string " + v.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::object: return "map";
    case Json::value_t::array: return "sequence";
    default: return "value";
  }
}

}  // namespace

Result<Json> parse_strict(std::string_view text) {
  Json root;
  StrictSax sax(root);
  bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
  if (!ok) {
    return fail(sax.error().empty() ? std::string("invalid JSON") : sax.error());
  }
  return root;
}

std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump(const OJson& value) { return value.dump(-1, ' ', false, OJson::error_handler_t::replace); }

std::string json_kind(const Json& value) { return kind_of(value); }

Result<const Json*> require_member(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return fail("missing field `" + std::string(key) + "`");
  return &*it;
}

static Error wrong_type(std::string_view key, const Json& v, std::string_view expected) {
  return Error("invalid type for `" + std::string(key) + "`: " + kind_of(v) + ", expected " + std::string(expected));
}

Result<std::string> read_string(const Json& value, std::string_view key) {
  if (!value.is_string()) return fail(wrong_type(key, value, "a string"));
  return value.get<std::string>();
}

Result<bool> read_bool(const Json& value, std::string_view key) {
  if (!value.is_boolean()) return fail(wrong_type(key, value, "a boolean"));
  return value.get<bool>();
}

Result<std::int64_t> read_i64(const Json& value, std::string_view key) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned() &&
      value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
  }
  return fail(wrong_type(key, value, "i64"));
}

Result<std::uint64_t> read_unsigned(const Json& value, std::string_view key, std::uint64_t max) {
  auto expected = "an integer from 0 to " + std::to_string(max);
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v <= max) return v;
    return fail(wrong_type(key, value, expected));
  }
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v >= 0 && static_cast<std::uint64_t>(v) <= max) return static_cast<std::uint64_t>(v);
  }
  return fail(wrong_type(key, value, expected));
}

}  // namespace corvanta

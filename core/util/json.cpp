#include "core/util/json.hpp"

#include <charconv>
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

namespace {

// The library's own writer, for what the fast one below leaves to it.
template <class J>
std::string library_dump(const J& value) {
  return value.dump(-1, ' ', false, J::error_handler_t::replace);
}

// Length of the well-formed UTF-8 sequence at s[i] (a lead byte of 0x80 or more), or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b = at(i);
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    if (b == 0xE0) lo = 0xA0;  // no overlong forms
    if (b == 0xED) hi = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  if (i + n > s.size() || at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if ((at(i + k) & 0xC0) != 0x80) return 0;
  }
  return n;
}

// A string as the library writes it (escapes as it writes them, UTF-8 passed through); false
// for text that is not UTF-8, whose replacement the library does itself.
bool write_string(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b != '"' && b != '\\' && b < 0x80) {
      ++i;
      continue;
    }
    if (b >= 0x80) {
      const std::size_t n = utf8_sequence(s, i);
      if (n == 0) return false;
      i += n;
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    run = ++i;
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
  return true;
}

template <class J>
void write_value(const J& v, std::string& out) {
  switch (v.type()) {
    case J::value_t::null: out += "null"; return;
    case J::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; return;
    case J::value_t::number_integer:
    case J::value_t::number_unsigned: {
      char digits[24];
      auto end = v.is_number_unsigned()
                     ? std::to_chars(digits, digits + sizeof digits, v.template get<std::uint64_t>()).ptr
                     : std::to_chars(digits, digits + sizeof digits, v.template get<std::int64_t>()).ptr;
      out.append(digits, end);
      return;
    }
    case J::value_t::string: {
      const auto& text = v.template get_ref<const typename J::string_t&>();
      const std::size_t mark = out.size();
      if (!write_string(text, out)) {
        out.resize(mark);
        out += library_dump(v);
      }
      return;
    }
    case J::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        write_value(item, out);
      }
      out += ']';
      return;
    }
    case J::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        const std::size_t mark = out.size();
        if (!write_string(it.key(), out)) {
          out.resize(mark);
          out += library_dump(J(it.key()));
        }
        out += ':';
        write_value(it.value(), out);
      }
      out += '}';
      return;
    }
    default: out += library_dump(v); return;  // floats, and kinds never built here
  }
}

// The text's length when nothing needs escaping (a float may take a little more): reserved
// up front, the text is written without growing, copying and faulting in page after page.
template <class J>
std::size_t plain_length(const J& v) {
  switch (v.type()) {
    case J::value_t::string: return v.template get_ref<const typename J::string_t&>().size() + 2;
    case J::value_t::array: {
      std::size_t n = 2 + (v.empty() ? 0 : v.size() - 1);
      for (const auto& item : v) n += plain_length(item);
      return n;
    }
    case J::value_t::object: {
      std::size_t n = 2 + (v.empty() ? 0 : v.size() - 1);
      for (auto it = v.begin(); it != v.end(); ++it) n += it.key().size() + 3 + plain_length(it.value());
      return n;
    }
    default: return 24;
  }
}

template <class J>
std::string fast_dump(const J& value) {
  std::string out;
  out.reserve(plain_length(value));
  write_value(value, out);
  return out;
}

}  // namespace

// Events and answers are written all the time, some (the received-files list) long: the
// library's writer decodes every byte, this one copies runs of plain text and leaves only
// floats and text that is not UTF-8 to it. The output is the library's, byte for byte.
std::string dump(const Json& value) { return fast_dump(value); }
std::string dump(const OJson& value) { return fast_dump(value); }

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

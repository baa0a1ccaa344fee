#include "app/commands/event_outlet.hpp"

#include <cstdint>
#include <optional>

#include "app/commands/unicode_alnum.hpp"

namespace corvanta {
namespace {

// The next code point of well-formed UTF-8, or none (and `i` is then meaningless).
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  int extra;
  char32_t cp;
  if (b0 < 0x80) {
    ++i;
    return b0;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    extra = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    extra = 2;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    extra = 3;
    cp = b0 & 0x07;
  } else {
    return std::nullopt;
  }
  if (i + extra >= s.size()) return std::nullopt;
  for (int k = 1; k <= extra; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kMin[extra] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return std::nullopt;
  i += extra + 1;
  return cp;
}

}  // namespace

bool is_event_name_allowed(std::string_view name) {
  for (std::size_t i = 0; i < name.size();) {
    auto cp = next_code_point(name, i);
    if (!cp) return false;
    if (*cp == '-' || *cp == '/' || *cp == ':' || *cp == '_') continue;
    if (!is_unicode_alphanumeric(*cp)) return false;
  }
  return true;
}

void EventOutlet::emit(std::string_view event, Json payload) {
  if (!is_event_name_allowed(event)) return;
  std::string text;
  try {
    text = dump(payload);
  } catch (...) {
    return;  // an event that cannot be written is dropped, like one with a bad name
  }
  if (writer_) writer_(event, std::move(text));
}

void EventOutlet::emit_text(std::string_view event, std::string payload_json) {
  if (!is_event_name_allowed(event)) return;
  if (writer_) writer_(event, std::move(payload_json));
}

}  // namespace corvanta

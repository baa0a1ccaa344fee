/*
 * Turns bytes into Base64 or lower-case hex, strict Base64 and percent escapes back into bytes,
 * and checks, repairs and trims UTF-8. The UTF-8 functions all step through text with
 * utf8_seq_len, so they agree on which sequences are well-formed; decode_at turns an accepted
 * sequence into a code point only for the white-space test in trimming.
 */
#include "core/util/encoding.hpp"

#include <array>

namespace corvanta {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Length of the UTF-8 sequence starting at text[i], or 0 when it is invalid.
std::size_t utf8_seq_len(std::string_view text, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = b(i);
  // Needs i < text.size(); n counts the bytes left, so a sequence cut off by the end of the text
  // is invalid.
  std::size_t n = text.size() - i;
  if (c < 0x80) return 1;
  auto cont = [&](std::size_t k) { return k < text.size() && (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) > 0x9F) return 0;   // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    // After F0 a second byte below 0x90 would be an overlong form; after F4 one above 0x8F would
    // pass U+10FFFF.
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;
    if (c == 0xF4 && b(i + 1) > 0x8F) return 0;
    return 4;
  }
  return 0;
}

// len must come from utf8_seq_len; each continuation byte adds six bits, so C2 A0 gives (0x02 <<
// 6) | 0x20 = U+00A0, which is_white_space accepts.
char32_t decode_at(std::string_view text, std::size_t i, std::size_t len) {
  auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[k])); };
  switch (len) {
    case 1: return b(i);
    case 2: return ((b(i) & 0x1F) << 6) | (b(i + 1) & 0x3F);
    case 3: return ((b(i) & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    default: return ((b(i) & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two leftover bytes are zero-filled and their characters end in "==" or "=", keeping the
  // length a multiple of four.
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t v = bytes[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // Padding is required, so the length is a multiple of four; an empty text decodes to no bytes.
  if (text.size() % 4 != 0) return fail("Invalid input length " + std::to_string(text.size()));
  std::size_t pad = 0;
  // Only a trailing '=' or '==' counts as padding; an '=' anywhere else fails below as an invalid
  // symbol.
  if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  const std::size_t data_len = text.size() - pad;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t v = 0;
    std::size_t chars = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      std::size_t pos = i + k;
      if (pos >= data_len) break;
      int d = b64_value(static_cast<unsigned char>(text[pos]));
      if (d < 0) return fail("Invalid symbol " + std::to_string(static_cast<unsigned char>(text[pos])) + ", offset " + std::to_string(pos) + ".");
      v |= static_cast<std::uint32_t>(d) << (18 - 6 * k);
      ++chars;
    }
    if (chars == 4) {
      out.push_back(static_cast<std::uint8_t>(v >> 16));
      out.push_back(static_cast<std::uint8_t>(v >> 8));
      out.push_back(static_cast<std::uint8_t>(v));
    } else if (chars == 3) {
      // Unused low bits of the last character must be zero so each byte string has one accepted
      // text: "TWE=" leaves the low byte 0 and gives "Ma", while "TWF=" leaves 0x40 there and
      // fails.
      if (v & 0xFF) return fail("Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[i + 2])) + ", offset " + std::to_string(i + 2) + ".");
      out.push_back(static_cast<std::uint8_t>(v >> 16));
      out.push_back(static_cast<std::uint8_t>(v >> 8));
    } else if (chars == 2) {
      if (v & 0xFFFF) return fail("Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[i + 1])) + ", offset " + std::to_string(i + 1) + ".");
      out.push_back(static_cast<std::uint8_t>(v >> 16));
    } else {
      return fail("Invalid padding");
    }
  }
  return out;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // A trailing "%" or "%4" gives none rather than a partial byte.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_value(text[i + 1]);
    const int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%2F" gives 2 * 16 + 15 = 47, a '/'; the i += 2 and the loop's own step skip all three
    // characters.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = utf8_seq_len(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string repair_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = utf8_seq_len(text, i);
    // Each bad byte is replaced alone and the scan moves on one byte, so a cut-off E2 82 at the
    // end becomes two U+FFFD.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t n = utf8_seq_len(text, begin);
    if (n == 0 || !is_white_space(decode_at(text, begin, n))) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Backs over continuation bytes to the last lead byte, never below begin, so the front and
    // back scans cannot overlap.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t n = utf8_seq_len(text, start);
    // The sequence must end exactly at end; stray continuation bytes or an invalid tail stop the
    // trim.
    if (n == 0 || start + n != end || !is_white_space(decode_at(text, start, n))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace corvanta

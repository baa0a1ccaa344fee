/*
 * Small helpers shared by the HTTP code: a check on header value bytes, a strict reader for one
 * unsigned integer in a query string, text forms of a remote address, lookups on a request, and
 * builders for common responses. The query reader and header check return plain results with no
 * hidden state; the response builders return a fresh ServerResponse that with_header can extend in
 * a chain.
 */
#include "core/http/http_types.hpp"

#include <limits>

namespace corvanta {

bool is_header_value_safe(std::string_view value) {
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    // DEL (0x7F) and every byte from 0x80 up fail, so UTF-8 text in a header value is refused.
    if (!(b == '\t' || (b >= 0x20 && b <= 0x7E))) return false;
  }
  return true;
}

Result<std::uint64_t> read_query_u64(std::string_view query, std::string_view key) {
  std::optional<std::uint64_t> found;
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    // Advances past the pair just taken; a missing '&' means this was the last pair.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) != key) continue;
    // A bare "key" with no '=' yields an empty value, which fails below as an empty integer.
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // The check runs on the second matching pair, so "n=1&n=2" fails even though both values read.
    if (found) return fail("duplicate field `" + std::string(key) + "`");
    if (value.starts_with('+')) value.remove_prefix(1);
    else if (value.starts_with("%2B") || value.starts_with("%2b")) value.remove_prefix(3);
    if (value.empty()) return fail("cannot parse integer from empty string");
    std::uint64_t n = 0;
    for (char c : value) {
      if (c < '0' || c > '9') return fail("invalid digit found in string");
      const auto digit = static_cast<unsigned>(c - '0');
      // Guards n*10+digit against wrapping: for "18446744073709551616", n is 1844674407370955161
      // when the last digit 6 comes, and (max-6)/10 is 1844674407370955160, so it fails.
      if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return fail("number too large to fit in target type");
      n = n * 10 + digit;
    }
    found = n;
  }
  return found.value_or(0);
}

std::string RemoteEndpoint::ip_text() const {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

std::string RemoteEndpoint::to_string() const {
  // Only a true IPv6 address gets brackets; a v4-mapped one prints as "a.b.c.d:port".
  if (address.is_v6() && !address.to_v6().is_v4_mapped()) return "[" + address.to_string() + "]:" + std::to_string(port);
  return ip_text() + ":" + std::to_string(port);
}

std::optional<std::string_view> ServerRequest::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return std::string_view(value);
  }
  return std::nullopt;
}

std::string ServerRequest::param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

ServerResponse ServerResponse::json(unsigned status, std::string text) {
  ServerResponse r;
  r.status = status;
  r.headers.emplace_back("content-type", "application/json");
  r.body = std::move(text);
  return r;
}

ServerResponse ServerResponse::plain(unsigned status, std::string text) {
  ServerResponse r;
  r.status = status;
  r.headers.emplace_back("content-type", "text/plain; charset=utf-8");
  r.body = std::move(text);
  return r;
}

ServerResponse ServerResponse::empty(unsigned status) {
  ServerResponse r;
  r.status = status;
  return r;
}

ServerResponse ServerResponse::taken() {
  ServerResponse r;
  r.status = 101;
  r.upgraded = true;
  return r;
}

ServerResponse& ServerResponse::with_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

}  // namespace corvanta

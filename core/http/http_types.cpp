#include "core/http/http_types.hpp"

namespace corvanta {

bool is_header_value_safe(std::string_view value) {
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if (!(b == '\t' || (b >= 0x20 && b <= 0x7E))) return false;
  }
  return true;
}

std::string RemoteEndpoint::ip_text() const {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

std::string RemoteEndpoint::to_string() const {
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

ServerResponse& ServerResponse::with_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

}  // namespace corvanta

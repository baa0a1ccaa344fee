#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/http/http_types.hpp"

namespace corvanta {

struct AppCore;

// One inclusive byte range from a Range header value, or none (then the whole file is sent).
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_byte_range(std::string_view value, std::uint64_t total);

// Every byte but ASCII letters and digits as %XX.
std::string encode_download_name(std::string_view name);

// The 403 refusal of both routes to a connection that is not from a listed paired device.
inline constexpr std::string_view kPairedOnlyText = "仅向已配对的设备开放";

// Both answer only a connection from the address of a listed paired (trusted) device.
boost::asio::awaitable<ServerResponse> received_files_handler(std::shared_ptr<AppCore> core, ServerRequest& request);
boost::asio::awaitable<ServerResponse> download_handler(std::shared_ptr<AppCore> core, ServerRequest& request);

}  // namespace corvanta

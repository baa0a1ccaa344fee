/*
 * Lets paired devices list and download what this device received. Both handlers first refuse with
 * 403 any connection whose address is not a listed paired device. The download finds the record by
 * file_id, checks that the saved path is still a regular file, and turns a valid single Range
 * header into an inclusive span. It opens the file on the blocking pool and answers with a
 * streaming body that reads only that span. Anything parse_byte_range rejects makes the answer the
 * whole file with 200.
 */
#include "core/server/received_routes.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include "core/http/peer_api.hpp"
#include "core/platform/files.hpp"
#include "core/state/app_core.hpp"
#include "core/state/peers.hpp"
#include "core/state/runtime.hpp"
#include "core/state/store.hpp"

namespace corvanta {
namespace {

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An optional "+" and digits within 64 bits; none otherwise. Empty stays empty (the caller decides).
std::optional<std::uint64_t> range_number(std::string_view s) {
  // The plus sign is removed first, so a lone "+" is rejected just like an empty string.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Refuses any digit that would push n past 2^64-1. For 18446744073709551615 the last step has
    // n=1844674407370955161 and d=5; (max-5)/10 equals n, so the digit is kept. A final 6 gives
    // (max-6)/10, one less than n, and is refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// What this device received is its user's: shown only to a paired device, known by the address
// it is listed under. The protocol carries no proof of a key, so this stops strangers, not a
// device that takes a paired one's address.
std::optional<ServerResponse> refuse_unpaired(AppCore& core, const ServerRequest& request) {
  if (is_trusted_peer_address(core, request.remote.ip_text())) return std::nullopt;
  return api_error(403, std::string(kPairedOnlyText));
}

}  // namespace

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_byte_range(std::string_view value, std::uint64_t total) {
  if (total == 0 || value.size() < 6 || !value.starts_with("bytes=")) return std::nullopt;
  std::string_view rest = value.substr(6);
  // Several ranges are not served; the whole file goes out instead.
  if (rest.find(',') != std::string_view::npos) return std::nullopt;
  auto dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view a = trim_blanks(rest.substr(0, dash));
  std::string_view b = trim_blanks(rest.substr(dash + 1));
  if (a.empty() && b.empty()) return std::nullopt;
  std::optional<std::uint64_t> s, e;
  if (!a.empty() && !(s = range_number(a))) return std::nullopt;
  if (!b.empty() && !(e = range_number(b))) return std::nullopt;
  std::uint64_t start, end;
  if (!s) {
    // Suffix form: bytes=-500 of 1000 bytes gives 500..999, and a suffix longer than the file
    // gives the whole file from 0.
    start = *e > total ? 0 : total - *e;
    end = total - 1;
  } else if (!e) {
    start = *s;
    end = total - 1;
  } else {
    start = *s;
    // An end past the file is clamped: bytes=0-5000 of 1000 bytes gives 0..999.
    end = std::min(*e, total - 1);
  }
  // A start at or past the end, or after the end, yields none, so the client gets the whole file
  // with 200 rather than 416.
  if (start >= total || start > end) return std::nullopt;
  return std::pair{start, end};
}

std::string encode_download_name(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : name) {
    auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9')) {
      out += c;
    } else {
      // Each other byte becomes %XX, high nibble first, in upper case: "a b.txt" becomes
      // a%20b%2Etxt, and UTF-8 names are encoded byte by byte.
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

boost::asio::awaitable<ServerResponse> received_files_handler(std::shared_ptr<AppCore> core, ServerRequest& request) {
  if (auto refusal = refuse_unpaired(*core, request)) co_return std::move(*refusal);
  // {"files":[...],"success":true}, the keys in the order every generic answer has them.
  std::string body = "{\"files\":" + received_files_text(core->db);
  body += ",\"success\":true}";
  co_return ServerResponse::json(200, std::move(body));
}

boost::asio::awaitable<ServerResponse> download_handler(std::shared_ptr<AppCore> core, ServerRequest& request) {
  if (auto refusal = refuse_unpaired(*core, request)) co_return std::move(*refusal);
  const std::string id = request.param("file_id");
  auto rows = list_received_rows(core->db);
  auto it = std::find_if(rows.begin(), rows.end(), [&](const ReceivedFile& f) { return f.fileId == id; });
  if (it == rows.end()) co_return api_error(404, "文件不存在");

  struct stat st {};
  if (::stat(it->savedPath.c_str(), &st) != 0) co_return api_error(404, "文件已被移动或删除");
  // A folder opens but cannot be read: refuse before any header goes out.
  if (!S_ISREG(st.st_mode)) co_return api_error(500, "无法读取文件");
  const auto total = static_cast<std::uint64_t>(st.st_size);

  std::optional<std::pair<std::uint64_t, std::uint64_t>> range;
  // A Range header that fails the header check is ignored, as is one that parse_byte_range
  // rejects.
  if (auto value = request.header("range"); value && is_header_value_safe(*value)) range = parse_byte_range(*value, total);

  // Starts as a failure, so a throw from the open leaves it failed and ends in the 500 below.
  Result<platform::FileHandle> opened = fail("not opened");
  try {
    // By reference only: GCC 12 destroys a closure temporary inside co_await twice.
    opened = co_await on_blocking_pool(*core, [&path = it->savedPath] { return platform::open_read(path); });
  } catch (const std::exception&) {
  }
  if (!opened) co_return api_error(500, "无法读取文件");

  ServerResponse res;
  res.status = range ? 206 : 200;
  // A stored type that is unfit for a header falls back to application/octet-stream.
  res.with_header("content-type", is_header_value_safe(it->fileType) ? it->fileType : "application/octet-stream");
  res.with_header("accept-ranges", "bytes");
  res.with_header("content-disposition", "attachment; filename*=UTF-8''" + encode_download_name(it->fileName));
  const std::uint64_t start = range ? range->first : 0;
  // Range 500..999 gives a length of 500; without a range it is the size found by stat.
  const std::uint64_t length = range ? range->second - range->first + 1 : total;
  if (range) {
    res.with_header("content-range", "bytes " + std::to_string(range->first) + "-" + std::to_string(range->second) +
                                         "/" + std::to_string(total));
  }
  // Positioned reads from `start`: nothing before it is read.
  auto file = std::make_shared<platform::FileHandle>(std::move(*opened));
  // The handle and read position are shared with the body callback. Each call reads at position
  // and advances it by the bytes read, so successive calls continue the span; a failed read leaves
  // position unchanged.
  auto position = std::make_shared<std::uint64_t>(start);
  res.stream = BodySource{length, [file, position](std::span<std::uint8_t> buf) -> Result<std::size_t> {
                            auto n = platform::pread_some(*file, buf, *position);
                            if (n) *position += *n;
                            return n;
                          }};
  co_return res;
}

}  // namespace corvanta

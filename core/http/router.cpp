/*
 * Maps a method and path to the first registered route whose segments fit, filling named captures
 * from percent-decoded segments. add appends routes in order, counting_body_only changes the one
 * added last, and match walks them in that order, collecting the allowed methods of routes that
 * fit the path but not the method.
 */
#include "core/http/router.hpp"

#include "core/util/encoding.hpp"

namespace corvanta {
namespace {

// "/a/b" gives ["a","b"], "/" gives [""] and "/a/" gives ["a",""], so a trailing slash is its own
// empty segment.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

std::optional<std::string> decode_path_segment(std::string_view raw) {
  auto out = percent_decode(raw);
  if (!out || !is_valid_utf8(*out)) return std::nullopt;
  return out;
}

Router& Router::add(std::string method, std::string_view pattern, RouteHandler handler, std::uint64_t body_limit,
                    bool takes_connection) {
  Route r;
  r.method = std::move(method);
  for (auto s : split_path(pattern)) r.segments.emplace_back(s);
  r.body_limit = body_limit;
  r.handler = std::move(handler);
  r.takes_connection = takes_connection;
  routes_.push_back(std::move(r));
  return *this;
}

Router& Router::counting_body_only() {
  // Precondition: add has been called first, since it changes routes_.back().
  routes_.back().keeps_body = false;
  return *this;
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
  const auto parts = split_path(path);
  Match result;
  for (const auto& route : routes_) {
    if (route.segments.size() != parts.size()) continue;
    std::unordered_map<std::string, std::string> params;
    bool fits = true;
    bool bad = false;
    for (std::size_t i = 0; i < parts.size() && fits; ++i) {
      const auto& seg = route.segments[i];
      // "{}" alone is only two characters, so it is matched as literal text, not as a capture.
      if (seg.size() > 2 && seg.front() == '{' && seg.back() == '}') {
        // An empty segment never fills a capture, so "/files/" does not match "/files/{id}".
        if (parts[i].empty()) {
          fits = false;
          break;
        }
        auto decoded = decode_path_segment(parts[i]);
        // Keeps checking the rest: a later literal mismatch still makes the route not fit.
        if (!decoded) {
          bad = true;
          continue;
        }
        params[seg.substr(1, seg.size() - 2)] = std::move(*decoded);
      } else if (seg != parts[i]) {
        fits = false;
      }
    }
    if (!fits) continue;
    // A GET route also answers HEAD.
    const bool method_ok = route.method == method || (route.method == "GET" && method == "HEAD");
    if (!method_ok) {
      // The allowed list grows over every route that fits the path, for example "POST,GET,HEAD".
      if (!result.allow.empty()) result.allow += ',';
      result.allow += route.method == "GET" ? "GET,HEAD" : route.method;
      result.outcome = Outcome::MethodNotAllowed;
      continue;
    }
    // A broken escape is reported only once the method matches, so a wrong method still gets 405.
    if (bad) {
      result.outcome = Outcome::BadPath;
      result.route = &route;
      return result;
    }
    result.outcome = Outcome::Found;
    result.route = &route;
    result.params = std::move(params);
    // A later route that is found wins over earlier method mismatches, and its answer carries no
    // allowed list.
    result.allow.clear();
    return result;
  }
  return result;
}

}  // namespace corvanta

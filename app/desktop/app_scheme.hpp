#pragma once

#include <webkit2/webkit2.h>

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/desktop/embedded_files.hpp"

namespace corvanta::desktop {

// The page has no inline code and makes no requests of its own: everything it loads comes
// from its own scheme, previews from the file scheme.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' corvanta-file: data:; "
    "font-src 'self' data:; media-src 'self' corvanta-file:; connect-src 'none'; object-src 'none'; "
    "frame-src 'none'; worker-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// What either scheme answers, apart from the web view.
struct SchemeAnswer {
  int status = 200;
  std::string content_type;
  std::string body;  // the app scheme's content; the file scheme streams its own
  std::vector<std::pair<std::string, std::string>> headers;
};

// GET (or HEAD) of a page file by the path of its address; "/" is "/index.html". Anything
// not in the table is 404, any other method 405.
SchemeAnswer answer_page_request(std::span<const EmbeddedFile> table, std::string_view method, std::string_view uri);

// Serves page_files() under kAppPrefix, for requests of `view` only.
void register_app_scheme(WebKitWebContext* context, WebKitWebView* view);

// Hands an answer to WebKit; `stream` is the body when given, else answer.body.
void finish_scheme_request(WebKitURISchemeRequest* request, const SchemeAnswer& answer, GInputStream* stream = nullptr,
                           gint64 stream_length = -1);

}  // namespace corvanta::desktop

/*
 * Serves the embedded page files to WebKit under the app scheme. register_app_scheme installs
 * on_app_request, which refuses requests from any web view but the one it was given and passes the
 * method and address to answer_page_request. That function turns the address into a path, looks
 * the path up in the table, decompresses the file and builds a SchemeAnswer with fixed security
 * headers. finish_scheme_request turns any answer, or a body stream supplied by the caller, into a
 * WebKit response.
 */
#include "app/desktop/app_scheme.hpp"

#include <cstdio>
#include <optional>

#include "app/desktop/bridge_contract.hpp"

namespace corvanta::desktop {
namespace {

// Any status other than the five listed gets the 500 phrase. finish_scheme_request also uses this
// as the reason on the status line.
const char* reason_for(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    default: return "Internal Server Error";
  }
}

SchemeAnswer plain(int status) {
  SchemeAnswer a;
  a.status = status;
  a.content_type = "text/plain";
  a.body = reason_for(status);
  return a;
}

// The path of an address under the app's origin, without query or fragment; none for an
// address elsewhere.
std::optional<std::string_view> path_of(std::string_view uri) {
  if (auto end = uri.find_first_of("?#"); end != std::string_view::npos) uri = uri.substr(0, end);
  if (uri == bridge::kAppOrigin) return "/";
  if (!uri.starts_with(bridge::kAppPrefix)) return std::nullopt;
  uri.remove_prefix(bridge::kAppOrigin.size());
  return uri;
}

struct AppScheme {
  WebKitWebView* view;
};

void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* scheme = static_cast<AppScheme*>(data);
  // Only the view registered with this handler is served; a request from any other view gets 403.
  if (webkit_uri_scheme_request_get_web_view(request) != scheme->view) {
    finish_scheme_request(request, plain(403));
    return;
  }
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // A null method from WebKit is treated as GET.
  finish_scheme_request(request, answer_page_request(page_files(), method ? method : "GET",
                                                     webkit_uri_scheme_request_get_uri(request)));
}

}  // namespace

SchemeAnswer answer_page_request(std::span<const EmbeddedFile> table, std::string_view method, std::string_view uri) {
  if (method != "GET" && method != "HEAD") return plain(405);
  const auto found = path_of(uri);
  if (!found) return plain(404);
  const std::string_view path = *found == "/" ? std::string_view("/index.html") : *found;
  const EmbeddedFile* file = find_embedded(table, path);
  if (!file) return plain(404);
  // An entry that is in the table but fails to decompress is logged and answered with 500, not
  // 404.
  auto content = decompress(*file);
  if (!content) {
    std::fprintf(stderr, "[desktop] %s\n", content.error().full().c_str());
    return plain(500);
  }
  SchemeAnswer a;
  a.content_type = media_type_for(path);
  // HEAD keeps the content type and headers but sends an empty body, so the stream length becomes
  // zero.
  a.body = method == "HEAD" ? std::string() : std::move(*content);
  a.headers = {{"Content-Security-Policy", std::string(kContentSecurityPolicy)},
               {"Cache-Control", "no-cache"},
               {"Referrer-Policy", "no-referrer"}};
  return a;
}

void finish_scheme_request(WebKitURISchemeRequest* request, const SchemeAnswer& answer, GInputStream* stream,
                           gint64 stream_length) {
  // A stream from the caller gets its own reference, so the unref at the end balances both
  // branches. The memory stream owns a copy of the body, freed by g_free, so it never points into
  // answer after this returns.
  GInputStream* body = stream;
  if (body) {
    g_object_ref(body);
  } else {
    body = g_memory_input_stream_new_from_data(g_memdup2(answer.body.data(), answer.body.size()),
                                               static_cast<gssize>(answer.body.size()), g_free);
    stream_length = static_cast<gint64>(answer.body.size());
  }
  // A caller's stream keeps the caller's length, which defaults to -1 for an unknown length.
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, stream_length);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), reason_for(answer.status));
  webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The headers given replace WebKit's own, the content type included.
  soup_message_headers_set_content_type(headers, answer.content_type.c_str(), nullptr);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(body);
}

void register_app_scheme(WebKitWebContext* context, WebKitWebView* view) {
  const std::string scheme(bridge::kAppScheme);
  // The AppScheme holding the view is freed by this destroy notify when the context releases the
  // handler.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_app_request, new AppScheme{view},
                                         [](gpointer p) { delete static_cast<AppScheme*>(p); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure, so the page is a secure context; CORS-enabled, since module scripts are
  // fetched in CORS mode.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace corvanta::desktop

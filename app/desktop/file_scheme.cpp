#include "app/desktop/file_scheme.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gio/gunixinputstream.h>

#include "app/desktop/bridge_contract.hpp"
#include "app/desktop/embedded_files.hpp"
#include "core/util/encoding.hpp"

namespace corvanta::desktop {
namespace {

SchemeAnswer refusal(int status) {
  SchemeAnswer a;
  a.status = status;
  a.content_type = "text/plain";
  return a;
}

struct FileScheme {
  WebKitWebView* view;
  std::shared_ptr<LocalFileAllowList> allowed;
};

void on_file_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* scheme = static_cast<FileScheme*>(data);
  if (webkit_uri_scheme_request_get_web_view(request) != scheme->view) {
    finish_scheme_request(request, refusal(403));
    return;
  }
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  OpenedLocalFile file = open_local_file(*scheme->allowed, method ? method : "GET", webkit_uri_scheme_request_get_uri(request));
  if (file.fd < 0) {
    finish_scheme_request(request, file.answer);
    return;
  }
  // Streamed, never read whole into memory; the stream closes the descriptor.
  GInputStream* stream = g_unix_input_stream_new(std::exchange(file.fd, -1), TRUE);
  finish_scheme_request(request, file.answer, stream, static_cast<gint64>(file.size));
  g_object_unref(stream);
}

}  // namespace

OpenedLocalFile::~OpenedLocalFile() {
  if (fd >= 0) ::close(fd);
}

std::optional<std::string> local_file_path(std::string_view uri) {
  if (!uri.starts_with(bridge::kLocalFilePrefix)) return std::nullopt;
  uri.remove_prefix(bridge::kLocalFilePrefix.size());
  if (auto end = uri.find_first_of("?#"); end != std::string_view::npos) uri = uri.substr(0, end);
  auto path = percent_decode(uri);
  if (!path || path->empty() || path->find('\0') != std::string::npos) return std::nullopt;
  return path;
}

OpenedLocalFile open_local_file(const LocalFileAllowList& allowed, std::string_view method, std::string_view uri) {
  OpenedLocalFile out;
  if (method != "GET") {
    out.answer = refusal(405);
    return out;
  }
  auto path = local_file_path(uri);
  if (!path || !allowed.contains(*path)) {
    out.answer = refusal(403);
    return out;
  }
  // O_NOFOLLOW and the check after opening: what is served is the regular file at exactly
  // that path, never what a link there points to, never a folder or a device. O_NONBLOCK so
  // that a pipe put there cannot hang the window while it is opened.
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    out.answer = refusal(404);
    return out;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  out.fd = fd;
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.answer.status = 200;
  out.answer.content_type = media_type_for(*path);
  out.answer.headers = {{"Cache-Control", "no-store"}};
  return out;
}

void register_file_scheme(WebKitWebContext* context, WebKitWebView* view, std::shared_ptr<LocalFileAllowList> allowed) {
  const std::string scheme(bridge::kFileScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_file_request,
                                         new FileScheme{view, std::move(allowed)},
                                         [](gpointer p) { delete static_cast<FileScheme*>(p); });
  // Secure like the page's own scheme, so a preview is no mixed content.
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        scheme.c_str());
}

}  // namespace corvanta::desktop

/*
 * Speaks W3C WebDriver to a WebKitWebDriver on the loopback, using raw HTTP over sockets.
 * http_call opens a fresh connection per request and writes the whole request. It then reads until
 * the server closes or the deadline passes, and splits status, headers and body, undoing chunked
 * encoding. open_session creates the session whose id prefixes every later command. command turns
 * non-200 answers into exceptions and returns the reply's value member. The element helpers build
 * on command and pass element ids back inside the standard element-reference object.
 */
#include "support/webdriver.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace corvanta::test {

using namespace std::chrono_literals;

namespace {

// The key under which the WebDriver standard carries an element reference's id, both in find
// results and in script arguments.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// Undoes HTTP chunked transfer coding: each chunk is a hex size line, the bytes, then CRLF, and a
// zero-size chunk ends the body. For "5\r\nhello\r\n0\r\n\r\n" it appends "hello", drops 10 bytes,
// then stops at size 0.
std::string dechunk(std::string_view body) {
  std::string out;
  while (!body.empty()) {
    auto eol = body.find("\r\n");
    if (eol == std::string_view::npos) break;
    const std::size_t size = std::stoul(std::string(body.substr(0, eol)), nullptr, 16);
    if (size == 0) break;
    out.append(body.substr(eol + 2, size));
    // The min keeps a chunk shorter than its stated size from removing past the end of the view.
    body.remove_prefix(std::min(body.size(), eol + 2 + size + 2));
  }
  return out;
}

// One request on a connection of its own, with a deadline for the whole exchange.
std::optional<HttpAnswer> http_call(std::uint16_t port, const std::string& method, const std::string& target,
                                    const std::string& body, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  // Connection: close makes the server end the reply by closing. That is how the read loop below
  // finds the end without parsing Content-Length.
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string_view rest(request);
  while (!rest.empty()) {
    // MSG_NOSIGNAL turns a peer that already closed into an error return, instead of a SIGPIPE
    // that would end the test process.
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      return std::nullopt;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string raw;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::close(fd);
      return std::nullopt;
    }
    pollfd p{fd, POLLIN, 0};
    // A timeout or poll error loops back to the deadline check, which then ends the call.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the server closed the connection, which is the normal end of the reply. Other
    // errors also end reading, keeping what has arrived.
    if (n <= 0) break;
    raw.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto head_end = raw.find("\r\n\r\n");
  // Under 12 bytes there is no room for the status code read next.
  if (head_end == std::string::npos || raw.size() < 12) return std::nullopt;
  HttpAnswer answer;
  // The code follows "HTTP/1.1 ": for "HTTP/1.1 200 OK", characters 9 to 11 are "200".
  answer.status = std::atoi(raw.substr(9, 3).c_str());
  std::string head = raw.substr(0, head_end);
  // Only the header copy is lowercased, so the header match is case-insensitive while the body
  // keeps its case.
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  answer.body = raw.substr(head_end + 4);
  if (head.find("transfer-encoding: chunked") != std::string::npos) answer.body = dechunk(answer.body);
  return answer;
}

}  // namespace

std::optional<WebDriver> WebDriver::open_session(std::uint16_t port, std::string& why) {
  // Session creation gets 30 s; later commands get 60 s each.
  auto answer = http_call(port, "POST", "/session", R"({"capabilities":{}})", 30s);
  if (!answer) {
    why = "WebKitWebDriver does not answer";
    return std::nullopt;
  }
  try {
    Json reply = Json::parse(answer->body);
    // A non-200 status, a reply without value.sessionId, or a body that fails to parse falls
    // through and reports the body in why.
    if (answer->status == 200 && reply["value"].contains("sessionId")) {
      return WebDriver(port, reply["value"]["sessionId"].get<std::string>());
    }
  } catch (const std::exception&) {
  }
  why = "no session: " + answer->body;
  return std::nullopt;
}

Json WebDriver::command(const std::string& method, const std::string& path, const Json& body) {
  // A null body is sent as an empty one, as the GET of the url does.
  auto answer = http_call(port_, method, "/session/" + session_ + path, body.is_null() ? "" : body.dump(), 60s);
  if (!answer) throw std::runtime_error("WebDriver " + path + ": no answer");
  // The body is parsed before the status is checked.
  Json reply = Json::parse(answer->body);
  if (answer->status != 200) throw std::runtime_error("WebDriver " + path + ": " + answer->body);
  return reply["value"];
}

Json WebDriver::execute(const std::string& script, const Json& args) {
  return command("POST", "/execute/sync", Json{{"script", script}, {"args", args}});
}

Json WebDriver::execute_async(const std::string& script, const Json& args) {
  return command("POST", "/execute/async", Json{{"script", script}, {"args", args}});
}

std::optional<std::string> WebDriver::find(const std::string& xpath) {
  auto found = find_all(xpath);
  if (found.empty()) return std::nullopt;
  return found.front();
}

std::vector<std::string> WebDriver::find_all(const std::string& xpath) {
  Json list = command("POST", "/elements", Json{{"using", "xpath"}, {"value", xpath}});
  std::vector<std::string> out;
  // Each found element is an object whose id sits under kElementKey.
  for (const auto& e : list) out.push_back(e[kElementKey].get<std::string>());
  return out;
}

std::string WebDriver::url() { return command("GET", "/url", nullptr).get<std::string>(); }

void WebDriver::click(const std::string& element) { command("POST", "/element/" + element + "/click", Json::object()); }

void WebDriver::send_keys(const std::string& element, const std::string& text) {
  command("POST", "/element/" + element + "/value", Json{{"text", text}});
}

std::string WebDriver::text(const std::string& element) {
  // innerText, as rendered: the protocol's own element text leaves out clipped (truncated) text.
  return execute("return arguments[0].innerText;", Json::array({Json{{kElementKey, element}}})).get<std::string>();
}

std::string WebDriver::attribute(const std::string& element, const std::string& name) {
  // The element goes in as an element reference, which the driver turns back into the DOM node for
  // arguments[0]. A missing attribute returns null, which maps to "" here.
  Json value = execute("return arguments[0].getAttribute(arguments[1]);", Json::array({Json{{kElementKey, element}}, name}));
  return value.is_string() ? value.get<std::string>() : std::string();
}

Json WebDriver::property(const std::string& element, const std::string& name) {
  return execute("return arguments[0][arguments[1]];", Json::array({Json{{kElementKey, element}}, name}));
}

}  // namespace corvanta::test

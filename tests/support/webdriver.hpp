#pragma once

// W3C WebDriver over HTTP to WebKitWebDriver, which drives the program's page through its
// inspector. Every request has a deadline: a page that hangs fails the test, not the run.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/util/json.hpp"

namespace corvanta::test {

class WebDriver {
 public:
  WebDriver(std::uint16_t port, std::string session) : port_(port), session_(std::move(session)) {}
  // A new session on WebKitWebDriver at this port of the loopback; none with why.
  static std::optional<WebDriver> open_session(std::uint16_t port, std::string& why);

  // The script's return value; throws with WebDriver's message on a script error.
  Json execute(const std::string& script, const Json& args = Json::array());
  // Runs `script` with a callback as its last argument; returns what it was called with.
  Json execute_async(const std::string& script, const Json& args = Json::array());
  std::string url();

  std::optional<std::string> find(const std::string& xpath);  // element id
  std::vector<std::string> find_all(const std::string& xpath);
  void click(const std::string& element);
  void send_keys(const std::string& element, const std::string& text);
  std::string text(const std::string& element);
  std::string attribute(const std::string& element, const std::string& name);  // "" when absent
  Json property(const std::string& element, const std::string& name);         // the DOM's value

 private:
  Json command(const std::string& method, const std::string& path, const Json& body);
  std::uint16_t port_;
  std::string session_;
};

}  // namespace corvanta::test

#include <glib.h>

#include <cstdio>
#include <string_view>

#include "app/desktop/automation.hpp"

namespace corvanta::desktop {

bool is_test_build() { return false; }

bool take_build_options(int& argc, char** argv, bool& automation) {
  automation = false;
  for (int i = 1; i < argc; ++i) std::fprintf(stderr, "corvanta: unknown option %s\n", argv[i]);
  return argc <= 1;
}

void prepare_web_engine_environment() {
  // WebKit opens an inspector server on any address these name; only test builds may.
  g_unsetenv("WEBKIT_INSPECTOR_SERVER");
  g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
}

void allow_automation(WebKitWebContext*, WebKitWebView*) {}

}  // namespace corvanta::desktop

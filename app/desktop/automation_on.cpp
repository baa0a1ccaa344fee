/*
 * Test-build side of automation. It accepts only the --automation option and lets the context
 * allow automation. For each session that starts, it names the application and makes the session
 * reuse the existing web view.
 */
#include <cstdio>
#include <string_view>

#include "app/desktop/automation.hpp"

namespace corvanta::desktop {
namespace {

// Returns the view given when the signal was connected, for every window the session asks for.
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer view) { return WEBKIT_WEB_VIEW(view); }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "corvanta");
  webkit_application_info_set_version(info, 0, 1, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The session drives the one window that exists; it never makes another.
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), view);
}

}  // namespace

bool is_test_build() { return true; }

bool take_build_options(int& argc, char** argv, bool& automation) {
  automation = false;
  bool known = true;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") {
      automation = true;
    } else {
      std::fprintf(stderr, "corvanta-automation: unknown option %s\n", argv[i]);
      known = false;
    }
  }
  // argc becomes 1 whatever was given, so later parsers see no options. An unknown option still
  // makes the result false.
  argc = 1;
  return known;
}

void prepare_web_engine_environment() {}

void allow_automation(WebKitWebContext* context, WebKitWebView* view) {
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), view);
}

}  // namespace corvanta::desktop

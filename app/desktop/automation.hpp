#pragma once

#include <webkit2/webkit2.h>

namespace corvanta::desktop {

// Test builds (corvanta-automation) let WebKitWebDriver drive the window; the program
// itself never does. The two builds differ only in the file that implements this header.

bool is_test_build();

// Takes the build's own command-line options out of argv; false on one it does not know.
bool take_build_options(int& argc, char** argv, bool& automation);

// Before WebKit starts: the program does not let the environment open a remote inspector.
void prepare_web_engine_environment();

// Lets an automation session drive `view`, the one web view.
void allow_automation(WebKitWebContext* context, WebKitWebView* view);

}  // namespace corvanta::desktop

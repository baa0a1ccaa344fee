#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "core/state/app_core.hpp"
#include "support/recording_sink.hpp"
#include "support/sandbox.hpp"

namespace corvanta::test {

// A real AppCore on a temporary data folder, with HOME pointed into the sandbox so the
// defaults never look at the real user's folders, and a recording event outlet.
class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir.path() / "home" / "Downloads");
    core = open(dir.path() / "data");
    ASSERT_TRUE(core);
    install_event_sink(*core, sink);
  }

  std::shared_ptr<AppCore> open(const std::filesystem::path& data) {
    auto r = open_app_core(data);
    EXPECT_TRUE(r) << (r ? "" : r.error().full());
    return r ? *r : nullptr;
  }

  TempDir dir;
  ScopedEnv home{"HOME", (dir.path() / "home").c_str()};
  ScopedEnv xdg_config{"XDG_CONFIG_HOME", nullptr};
  ScopedEnv xdg_data{"XDG_DATA_HOME", nullptr};
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<AppCore> core;
};

}  // namespace corvanta::test

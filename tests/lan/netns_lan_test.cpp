// The namespace LAN fixture itself, with a scripted command runner (no root needed).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/netns_lan.hpp"

namespace corvanta {
namespace {

using test::CommandOutcome;
using test::NetnsLan;

std::string joined(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
  return line;
}

TEST(NetnsLanFixture, AStepThatFailsPartwayIsReportedAndUndone) {
  // The second host's namespace cannot be made: the hosts after it never exist.
  std::vector<std::string> commands;
  auto runner = [&](const std::vector<std::string>& argv) {
    const std::string line = joined(argv);
    commands.push_back(line);
    if (line.find("netns add ") != std::string::npos && line.ends_with("h2")) {
      return CommandOutcome{1, "Cannot create namespace file: File exists\n"};
    }
    return CommandOutcome{0, ""};
  };
  std::expected<std::unique_ptr<NetnsLan>, std::string> lan = std::unexpected("not made");
  ASSERT_NO_THROW(lan = NetnsLan::make(3, 0, runner));
  ASSERT_FALSE(lan);
  EXPECT_TRUE(lan.error().starts_with("cannot build the namespace LAN: `")) << lan.error();
  EXPECT_TRUE(lan.error().ends_with("h2` failed: Cannot create namespace file: File exists")) << lan.error();

  // What was made (the bridge's namespace and the first host's) is removed again, host first.
  std::vector<std::string> removed;
  for (const auto& c : commands) {
    if (c.find("netns del ") != std::string::npos) removed.push_back(c.substr(c.rfind(' ') + 1));
  }
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_TRUE(removed[0].ends_with("h1")) << removed[0];
  EXPECT_TRUE(removed[1].ends_with("b")) << removed[1];
  for (const auto& c : commands) EXPECT_EQ(c.find("neigh"), std::string::npos) << c;
}

}  // namespace
}  // namespace corvanta

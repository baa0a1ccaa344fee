// expand_paths on a real folder tree, through a runner process.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/two_peers.hpp"

namespace corvanta {
namespace {

namespace fs = std::filesystem;
using test::write_file;

// Each test gets a fresh temporary folder and its own runner process named Solo, whose data lives
// under dir/peer, while tree is where the test builds its input. Members are initialized in
// declaration order, so dir must stay above tree and peer, which are built from it.
class ExpandPathsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty runner path stops the test here, before any process is started.
    ASSERT_STRNE(CORVANTA_HEADLESS_BIN, "");
    peer.start();
  }
  void TearDown() override { peer.stop(); }

  // Sends the paths as strings and requires success; the answer is kept in the order the runner
  // returns it.
  std::vector<std::string> expand(const std::vector<fs::path>& paths) {
    Json list = Json::array();
    for (const auto& p : paths) list.push_back(p.string());
    Json result = peer.ok("expand_paths", Json{{"paths", list}});
    std::vector<std::string> out;
    for (const auto& p : result) out.push_back(p);
    return out;
  }

  // Sends the same request as expand, but returns the refusal message for a selection the runner
  // must turn down.
  std::string refusal(const std::vector<fs::path>& paths) {
    Json list = Json::array();
    for (const auto& p : paths) list.push_back(p.string());
    return peer.refused("expand_paths", Json{{"paths", list}});
  }

  test::TempDir dir;
  fs::path tree = dir / "tree";
  test::PeerProcess peer{"Solo", dir / "peer"};
};

TEST_F(ExpandPathsE2E, WalksThirtyTwoLevelsBelowTheFolderAndSkipsLinks) {
  // One file at every depth from 0 to 33.
  std::vector<std::string> expected;
  // Depth 0 is tree/deep/f.txt, and each round appends one d, so depth 2 is tree/deep/d/d/f.txt;
  // depth 33 lies one level past the limit and is left out of expected.
  fs::path level = tree / "deep";
  for (int depth = 0; depth <= 33; ++depth) {
    fs::create_directories(level);
    write_file(level / "f.txt", std::to_string(depth));
    if (depth <= 32) expected.push_back((level / "f.txt").string());
    level /= "d";
  }
  // Neither link is in expected, so a walk that followed link-dir would list deep/d's files a
  // second time and fail the comparison.
  fs::create_symlink(tree / "deep" / "f.txt", tree / "deep" / "link.txt");
  fs::create_directory_symlink(tree / "deep" / "d", tree / "deep" / "link-dir");
  write_file(tree / "loose.txt", "x");

  auto files = expand({tree / "loose.txt", tree / "deep", tree / "loose.txt"});
  // 33 walked files plus loose.txt twice.
  ASSERT_EQ(files.size(), expected.size() + 2);
  // A file given is passed on as given, duplicates included.
  EXPECT_EQ(files.front(), (tree / "loose.txt").string());
  EXPECT_EQ(files.back(), (tree / "loose.txt").string());
  // Only the given files' places are checked, so the walked middle is sorted before it is
  // compared.
  std::vector<std::string> walked(files.begin() + 1, files.end() - 1);
  std::sort(walked.begin(), walked.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(walked, expected);

  // A path that cannot be read, or a link given directly, refuses the whole selection.
  EXPECT_EQ(refusal({tree / "loose.txt", tree / "missing"}), "路径不可读: " + (tree / "missing").string());
  // Inside the walk this link is skipped, but given directly it is refused.
  EXPECT_EQ(refusal({tree / "deep" / "link-dir"}), "路径不可读: " + (tree / "deep" / "link-dir").string());
}

TEST_F(ExpandPathsE2E, AtMostFourThousandNineHundredNinetyNineFiles) {
  fs::create_directories(tree / "many");
  for (int i = 0; i < 4999; ++i) write_file(tree / "many" / (std::to_string(i) + ".txt"), "");
  write_file(tree / "one-more.txt", "");

  EXPECT_EQ(expand({tree / "many"}).size(), 4999u);
  // One file more than the 4999 is refused whichever comes first in the selection.
  EXPECT_EQ(refusal({tree / "many", tree / "one-more.txt"}), "单次最多添加 5000 个文件，请分批发送");
  EXPECT_EQ(refusal({tree / "one-more.txt", tree / "many"}), "单次最多添加 5000 个文件，请分批发送");
}

}  // namespace
}  // namespace corvanta

#include "core/platform/path_presence.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "support/sandbox.hpp"

namespace corvanta {
namespace {

namespace fs = std::filesystem;

bool stat_says(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// After every change on disk, each remembered answer must agree with stat() in the next round.
TEST(PathPresenceTest, RememberedAnswersFollowEveryChangeOnDisk) {
  test::TempDir dir;
  const fs::path save = dir / "save";
  fs::create_directories(save / "sub");
  const std::vector<fs::path> paths{save / "a.bin", save / "b.bin", save / "sub", save / "link",
                                    save / "sub" / "c.bin", dir / "save-aside" / "a.bin", save / "." / "a.bin"};
  platform::PathPresence presence;

  struct Step {
    const char* what;
    std::function<void()> change;
  };
  const std::vector<Step> steps{
      {"nothing yet", [] {}},
      {"a file appears", [&] { test::write_file(save / "a.bin", "a"); }},
      {"unchanged", [] {}},
      {"renamed into place", [&] {
         test::write_file(save / ".tmp", "b");
         fs::rename(save / ".tmp", save / "b.bin");
       }},
      {"deleted", [&] { fs::remove(save / "a.bin"); }},
      {"dangling link", [&] { fs::create_symlink(dir / "target", save / "link"); }},
      {"link target appears elsewhere", [&] { test::write_file(dir / "target", "t"); }},
      {"file in a subfolder", [&] { test::write_file(save / "sub" / "c.bin", "c"); }},
      {"recreated", [&] { test::write_file(save / "a.bin", "a2"); }},
      {"folder renamed away", [&] { fs::rename(save, dir / "save-aside"); }},
      {"a new folder under the old name", [&] { fs::create_directories(save); }},
      {"the new folder fills", [&] { test::write_file(save / "b.bin", "b2"); }},
      {"folder removed", [&] { fs::remove_all(save); }},
      {"folder back with a file", [&] {
         fs::create_directories(save);
         test::write_file(save / "a.bin", "a3");
       }},
  };
  for (const auto& step : steps) {
    step.change();
    for (int round = 0; round < 2; ++round) {
      presence.begin_round();
      for (const auto& p : paths) EXPECT_EQ(presence.exists(p.string()), stat_says(p)) << step.what << ": " << p;
    }
  }
  // The second round of each step is answered from memory for most paths.
  EXPECT_GT(presence.remembered(), steps.size() * 2);
}

TEST(PathPresenceTest, AncestorRenamedUnderAWatchedFolder) {
  test::TempDir dir;
  fs::create_directories(dir / "a" / "b");
  test::write_file(dir / "a" / "b" / "f", "x");
  const std::string file = (dir / "a" / "b" / "f").string();
  platform::PathPresence presence;
  presence.begin_round();
  EXPECT_TRUE(presence.exists(file));

  // The watch stays on the moved folder; the path now leads to a new one without the file.
  fs::rename(dir / "a", dir / "moved");
  fs::create_directories(dir / "a" / "b");
  presence.begin_round();
  EXPECT_FALSE(presence.exists(file));
  test::write_file(dir / "a" / "b" / "f", "y");
  presence.begin_round();
  EXPECT_TRUE(presence.exists(file));
  fs::remove(dir / "moved" / "b" / "f");
  presence.begin_round();
  EXPECT_TRUE(presence.exists(file));
}

}  // namespace
}  // namespace corvanta

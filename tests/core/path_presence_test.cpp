#include "core/platform/path_presence.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>

#include "support/sandbox.hpp"

namespace corvanta {
namespace {

namespace fs = std::filesystem;

bool stat_says(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Asks the way the received-files list does: a lasting answer is kept, not asked again, for
// as long as the presence's changes stay where they were when the round began.
class Keeper {
 public:
  void begin_round() {
    presence_.begin_round();
    fresh_ = presence_.changes() != changes_;
    changes_ = presence_.changes();
  }
  bool exists(const std::string& path) {
    auto it = kept_.find(path);
    if (!fresh_ && it != kept_.end() && it->second.lasting) return it->second.exists;
    const auto answer = presence_.ask(path);
    kept_[path] = answer;
    return answer.exists;
  }

 private:
  platform::PathPresence presence_;
  std::map<std::string, platform::PathPresence::Answer> kept_;
  std::uint64_t changes_ = 0;
  bool fresh_ = true;
};

// After every change on disk, each remembered or kept answer must agree with stat() in the
// next round.
TEST(PathPresenceTest, RememberedAnswersFollowEveryChangeOnDisk) {
  test::TempDir dir;
  const fs::path save = dir / "save";
  fs::create_directories(save / "sub");
  const std::vector<fs::path> paths{save / "a.bin", save / "b.bin", save / "sub", save / "link",
                                    save / "sub" / "c.bin", dir / "save-aside" / "a.bin", save / "." / "a.bin"};
  platform::PathPresence presence;
  Keeper keeper;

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
      keeper.begin_round();
      for (const auto& p : paths) {
        EXPECT_EQ(presence.exists(p.string()), stat_says(p)) << step.what << ": " << p;
        EXPECT_EQ(keeper.exists(p.string()), stat_says(p)) << "kept, " << step.what << ": " << p;
      }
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
  Keeper keeper;
  auto both = [&] {
    presence.begin_round();
    keeper.begin_round();
    const bool asked = presence.exists(file);
    EXPECT_EQ(keeper.exists(file), asked);
    return asked;
  };
  EXPECT_TRUE(both());

  // The watch stays on the moved folder; the path now leads to a new one without the file.
  fs::rename(dir / "a", dir / "moved");
  fs::create_directories(dir / "a" / "b");
  EXPECT_FALSE(both());
  test::write_file(dir / "a" / "b" / "f", "y");
  EXPECT_TRUE(both());
  fs::remove(dir / "moved" / "b" / "f");
  EXPECT_TRUE(both());
}

// What makes keeping answers pay: files arriving that nobody asked about move nothing.
TEST(PathPresenceTest, OnlyChangesToAnsweredNamesMoveTheChanges) {
  test::TempDir dir;
  const fs::path save = dir / "save";
  fs::create_directories(save);
  test::write_file(save / "old.bin", "o");
  platform::PathPresence presence;
  presence.begin_round();
  EXPECT_TRUE(presence.ask((save / "old.bin").string()).lasting);
  EXPECT_TRUE(presence.ask((save / "gone.bin").string()).lasting);
  const auto changes = presence.changes();

  test::write_file(save / ".part", "n");
  fs::rename(save / ".part", save / "new.bin");
  presence.begin_round();
  EXPECT_EQ(presence.changes(), changes);

  test::write_file(save / "gone.bin", "g");  // answered as missing before
  presence.begin_round();
  EXPECT_NE(presence.changes(), changes);

  // A link's answer depends on its target, which no watch covers.
  fs::create_symlink(save / "old.bin", save / "link");
  presence.begin_round();
  EXPECT_FALSE(presence.ask((save / "link").string()).lasting);
}

}  // namespace
}  // namespace corvanta

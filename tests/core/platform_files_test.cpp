/*
 * Tests the POSIX wrappers for files, folders and interfaces: descriptor ownership, positioned
 * reads and writes, presizing, write-behind cache trimming, no-replace renames, moves that may
 * cross file systems, atomic whole-file writes, presence checks, folder creation, free space, the
 * XDG data and download folders, the host name and the IPv4 address list. The helpers read the
 * real state back with raw system calls such as stat, mmap with mincore, and directory listings,
 * so each wrapper is judged by what reached the file system, not by its own return value. The
 * umask and environment variables change only through scoped guards that restore them. Tests that
 * need a second file system, a non-root user or a loopback address skip when the machine lacks
 * one.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "core/platform/files.hpp"
#include "core/platform/folders.hpp"
#include "core/platform/interfaces.hpp"
#include "support/sandbox.hpp"

namespace corvanta::platform {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

// Reinterprets the string's bytes as the span the write functions take; no copy is made.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The 07777 mask keeps the permission bits together with setuid, setgid and sticky, and drops the
// file-type bits.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  // Sorted, so the listing compares the same whatever order the folder returns.
  std::ranges::sort(out);
  return out;
}

// Sets the umask for one test so that modes are predictable.
class ScopedUmask {
 public:
  // umask returns the previous mask, which the destructor puts back.
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// --- descriptors and I/O ------------------------------------------------------

TEST(PlatformFiles, CreateOpenAndErrors) {
  TempDir dir;
  ScopedUmask um(022);
  // Under umask 022 a mode of 0600 loses no bits, so the exact mode can be expected.
  auto created = create_file(dir / "new", 0600);
  ASSERT_TRUE(created) << created.error().full();
  EXPECT_EQ(mode_of(dir / "new"), 0600u);

  write_file(dir / "old", "previous content");
  ASSERT_TRUE(create_file(dir / "old"));
  EXPECT_EQ(read_file(dir / "old"), "") << "create_file truncates";

  auto missing = open_read(dir / "missing");
  ASSERT_FALSE(missing);
  // The message carries the system text for ENOENT.
  EXPECT_NE(missing.error().message().find("No such file"), std::string::npos) << missing.error().message();
  EXPECT_FALSE(open_read_write(dir / "missing"));

  auto ro = open_read(dir / "old");
  ASSERT_TRUE(ro);
  EXPECT_FALSE(pwrite_all(*ro, as_bytes("x"), 0)) << "a read-only descriptor refuses writes";
}

TEST(PlatformFiles, FileHandleOwnsItsDescriptor) {
  TempDir dir;
  int fd = -1;
  {
    auto f = create_file(dir / "f");
    ASSERT_TRUE(f);
    // The raw number is kept so it can be checked after every handle is gone.
    fd = f->get();
    FileHandle moved = std::move(*f);
    EXPECT_FALSE(f->valid());
    EXPECT_EQ(moved.get(), fd);
    FileHandle assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.get(), fd);
    // After two moves the descriptor is still open; fcntl fails with EBADF only once it is closed.
    EXPECT_NE(::fcntl(fd, F_GETFD), -1);
  }
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "closed when the owner goes";
  EXPECT_EQ(errno, EBADF);
}

TEST(PlatformFiles, PresizeGrowsButNeverShrinks) {
  struct Case {
    std::uint64_t initial;
    std::uint64_t requested;
    std::uint64_t expected;
  };
  // For example, 100 presized to 50 stays 100, and 10 presized to 1 << 20 grows, with its 1048566
  // new bytes read as zero.
  const Case cases[] = {
      {0, 0, 0}, {0, 4096, 4096}, {10, 1 << 20, 1 << 20}, {100, 50, 100}, {4096, 4096, 4096}, {5000, 0, 5000},
  };
  TempDir dir;
  for (const auto& c : cases) {
    // create_file truncates, so each case starts from an empty file.
    auto f = create_file(dir / "f");
    ASSERT_TRUE(f);
    std::string initial(c.initial, 'x');
    ASSERT_TRUE(pwrite_all(*f, as_bytes(initial), 0));
    auto r = presize(*f, c.requested);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(file_size(*f).value(), c.expected) << c.initial << " -> " << c.requested;
    // Existing bytes survive, new bytes read as zero.
    std::string content = read_file(dir / "f");
    EXPECT_EQ(content.substr(0, c.initial), initial);
    EXPECT_EQ(std::count(content.begin() + static_cast<long>(c.initial), content.end(), '\0'),
              static_cast<long>(c.expected - c.initial));
  }
}

TEST(PlatformFiles, PwriteAllAndPreadSomeAtOffsets) {
  TempDir dir;
  auto f = create_file(dir / "f");
  ASSERT_TRUE(f);
  // Writing at 10 first leaves a hole. hello fills offsets 0 to 4 and XY overwrites 3 and 4, so
  // five zero bytes remain at 5 to 9.
  ASSERT_TRUE(pwrite_all(*f, as_bytes("world"), 10));
  ASSERT_TRUE(pwrite_all(*f, as_bytes("hello"), 0));
  ASSERT_TRUE(pwrite_all(*f, as_bytes("XY"), 3));
  EXPECT_EQ(file_size(*f).value(), 15u);
  EXPECT_EQ(read_file(dir / "f"), std::string("helXY\0\0\0\0\0world", 15));

  // A write larger than any single pipe or page buffer.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // The pattern repeats only every 251 bytes, so a block written at a wrong offset would not
  // compare equal.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  ASSERT_TRUE(pwrite_all(*f, as_bytes(big), 15));
  EXPECT_EQ(read_file(dir / "f").substr(15), big);

  std::array<std::uint8_t, 8> buf{};
  // Eight bytes from offset 10 cross from the end of world into the first three bytes of big.
  auto n = pread_some(*f, buf, 10);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 8u);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "world" + big.substr(0, 3));
  auto at_end = pread_some(*f, buf, 15 + big.size());
  ASSERT_TRUE(at_end);
  EXPECT_EQ(*at_end, 0u);
  // Two bytes before the end, the read returns the 2 that remain; at the end it returns 0, not an
  // error.
  auto past_end = pread_some(*f, buf, 15 + big.size() - 2);
  ASSERT_TRUE(past_end);
  EXPECT_EQ(*past_end, 2u);
  EXPECT_TRUE(sync_file(*f));
}

// Which of the file's pages are in the page cache.
std::vector<bool> cached_pages(const fs::path& path, std::uint64_t size) {
  const long page = ::sysconf(_SC_PAGESIZE);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  // Closing the descriptor right after mmap is allowed; the mapping stays valid until munmap.
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  EXPECT_NE(map, MAP_FAILED);
  // mincore fills one byte per page, rounded up, and its low bit says whether that page is
  // resident.
  std::vector<unsigned char> in((size + page - 1) / page);
  EXPECT_EQ(::mincore(map, size, in.data()), 0);
  ::munmap(map, size);
  std::vector<bool> out;
  for (unsigned char c : in) out.push_back((c & 1) != 0);
  return out;
}

TEST(PlatformFiles, WriteBehindKeepsTheCacheToItsWindowAndNeverLosesAWrite) {
  TempDir dir;
  // An 8 MiB file is written in 256 KiB pieces behind a 1 MiB window.
  constexpr std::uint64_t kib = 1024, window = 1024 * kib, piece = 256 * kib, total = 8 * window;
  {
    // Only where the file system lets written-out pages go is there a window to see.
    auto probe = create_file(dir / "probe");
    ASSERT_TRUE(probe);
    ASSERT_TRUE(pwrite_all(*probe, as_bytes(std::string(window, 'p')), 0));
    ASSERT_TRUE(sync_file(*probe));
    (void)::posix_fadvise(probe->get(), 0, 0, POSIX_FADV_DONTNEED);
    auto left = cached_pages(dir / "probe", window);
    if (std::ranges::count(left, true) != 0) GTEST_SKIP() << "this file system keeps written pages cached";
  }
  std::string expected(total, '\0');
  for (std::uint64_t i = 0; i < total; ++i) expected[i] = static_cast<char>(i * 131 % 251);
  auto f = create_file(dir / "f");
  ASSERT_TRUE(f);
  WriteBehind behind(window);
  for (std::uint64_t at = 0; at < total; at += piece) {
    ASSERT_TRUE(pwrite_all(*f, as_bytes(std::string_view(expected).substr(at, piece)), at));
    behind.written(*f, at, piece);
  }
  const long page = ::sysconf(_SC_PAGESIZE);
  auto cached = cached_pages(dir / "f", total);
  // The first page of the last window, (8 MiB - 1 MiB) / page, is 1792 with 4096-byte pages.
  const auto kept_from = static_cast<std::ptrdiff_t>((total - window) / page);
  EXPECT_EQ(std::count(cached.begin(), cached.begin() + kept_from, true), 0) << "pages behind the window stay cached";
  // The last window stays cached in full.
  EXPECT_EQ(std::count(cached.begin() + kept_from, cached.end(), true), static_cast<long>(window / page));

  // Writes reaching back behind the window (a chunk sent again) and one ahead of the last.
  struct Write {
    std::uint64_t at, length;
    char fill;
  };
  // Writes land far behind the window, in the middle, past the old end (growing the file to 10
  // MiB), and across the old end.
  for (const Write& w : {Write{kib, 3 * kib, 'a'}, Write{2 * window + 5, piece, 'b'}, Write{total, 2 * window, 'c'},
                         Write{total - 7, 10, 'd'}}) {
    std::string bytes(w.length, w.fill);
    ASSERT_TRUE(pwrite_all(*f, as_bytes(bytes), w.at));
    behind.written(*f, w.at, w.length);
    // expected grows along with the file, so the final comparison covers the added part.
    if (expected.size() < w.at + w.length) expected.resize(w.at + w.length);
    expected.replace(w.at, w.length, bytes);
  }
  ASSERT_TRUE(sync_file(*f));
  EXPECT_EQ(read_file(dir / "f"), expected);
}

// --- renames and moves ----------------------------------------------------------

TEST(PlatformFiles, RenameNoreplace) {
  TempDir dir;
  write_file(dir / "a", "A");
  write_file(dir / "b", "B");
  auto r = rename_noreplace(dir / "a", dir / "b");
  ASSERT_FALSE(r);
  // Error 17 is EEXIST, and both files must stay as they were.
  EXPECT_NE(r.error().message().find("(os error 17)"), std::string::npos) << r.error().message();
  EXPECT_EQ(read_file(dir / "a"), "A");
  EXPECT_EQ(read_file(dir / "b"), "B");

  ASSERT_TRUE(rename_noreplace(dir / "a", dir / "c"));
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_EQ(read_file(dir / "c"), "A");

  EXPECT_FALSE(rename_noreplace(dir / "missing", dir / "d"));
  EXPECT_FALSE(fs::exists(dir / "d"));
}

// The folder for the far side of a move: tmpfs when it is another device than `near`.
std::unique_ptr<TempDir> other_device_dir(const fs::path& near) {
  struct stat a {}, b {};
  // Returns null when either stat fails or /dev/shm is on the same device, so the caller skips.
  if (::stat(near.c_str(), &a) != 0 || ::stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev) return nullptr;
  // The TempDir is made under TMPDIR while this guard holds.
  ScopedEnv tmp("TMPDIR", "/dev/shm");
  return std::make_unique<TempDir>();
}

struct MoveCase {
  const char* what;
  bool target_exists;
  bool replace;
  bool succeeds;
};

// Only an existing target with replace off must fail.
constexpr MoveCase kMoveCases[] = {
    {"new target", false, false, true},
    {"new target, replace allowed", false, true, true},
    {"existing target kept", true, false, false},
    {"existing target replaced", true, true, true},
};

void check_moves(const fs::path& src_dir, const fs::path& dst_dir, const std::string& payload) {
  for (const auto& c : kMoveCases) {
    SCOPED_TRACE(c.what);
    const fs::path from = src_dir / "incoming.bin";
    const fs::path to = dst_dir / "photo.jpg";
    // Clears any target a previous case left behind.
    fs::remove(to);
    write_file(from, payload);
    ::chmod(from.c_str(), 0640);
    if (c.target_exists) write_file(to, "older");

    auto r = move_file(from, to, c.replace);
    EXPECT_EQ(r.has_value(), c.succeeds) << (r ? "" : r.error().full());
    if (c.succeeds) {
      EXPECT_EQ(read_file(to), payload);
      EXPECT_FALSE(fs::exists(from));
      EXPECT_EQ(mode_of(to), 0640u);
    } else {
      EXPECT_NE(r.error().message().find("(os error 17)"), std::string::npos) << r.error().message();
      EXPECT_EQ(read_file(to), "older");
      EXPECT_EQ(read_file(from), payload);
    }
    // Checked after failures too: a copying move must not leave its temporary beside the target.
    EXPECT_EQ(names_in(dst_dir), std::vector<std::string>{"photo.jpg"}) << "no temporaries left";
    fs::remove(from);
  }
}

TEST(PlatformMove, WithinOneFileSystem) {
  TempDir src, dst;
  check_moves(src.path(), dst.path(), "new content");
}

TEST(PlatformMove, AcrossFileSystemsCopies) {
  TempDir local;
  auto shm = other_device_dir(local.path());
  if (!shm) GTEST_SKIP() << "/dev/shm is on the same device as the temporary folder";
  // 2 MiB plus 123 bytes, with a pattern that repeats every 253 bytes.
  std::string payload(2 * 1024 * 1024 + 123, '\0');  // more than one copy buffer
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i % 253);
  check_moves(shm->path(), local.path(), payload);
  // Both directions are checked, with a small payload going out to tmpfs.
  check_moves(local.path(), shm->path(), "small");
}

TEST(PlatformMove, AcrossFileSystemsWithLongName) {
  TempDir local;
  auto shm = other_device_dir(local.path());
  if (!shm) GTEST_SKIP() << "/dev/shm is on the same device as the temporary folder";
  // 250 bytes: the temporary's name must still fit the 255-byte limit.
  const std::string name = std::string(246, 'n') + ".bin";
  write_file(shm->path() / "src", "data");
  // The move copies across devices, so it stages a temporary next to this long name.
  auto r = move_file(shm->path() / "src", local / name, false);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(read_file(local / name), "data");
  EXPECT_EQ(names_in(local.path()), std::vector<std::string>{name});
}

TEST(PlatformMove, AcrossFileSystemsFailureKeepsSource) {
  TempDir local;
  auto shm = other_device_dir(local.path());
  if (!shm) GTEST_SKIP() << "/dev/shm is on the same device as the temporary folder";
  write_file(shm->path() / "src", "data");
  // The target's folder is missing, so the move fails and the source must stay.
  EXPECT_FALSE(move_file(shm->path() / "src", local / "no-folder" / "dst", true));
  EXPECT_EQ(read_file(shm->path() / "src"), "data");
  // A missing source also fails and leaves nothing in the target folder.
  EXPECT_FALSE(move_file(shm->path() / "missing", local / "dst", true));
  EXPECT_TRUE(names_in(local.path()).empty());
}

// --- whole-file writes ------------------------------------------------------------

TEST(PlatformFiles, WriteFileAtomic) {
  TempDir dir;
  ScopedUmask um(022);
  const fs::path target = dir / "settings.json";
  // Under umask 022, a mode of 0666 would come out as 0644 if the mask applied; the expectation is
  // 0666.
  const std::pair<std::string, unsigned> writes[] = {
      {"{\"a\":1}", 0600}, {"", 0640}, {std::string(100000, 'z'), 0666}, {"last", 0600}};
  for (const auto& [content, mode] : writes) {
    auto r = write_file_atomic(target, content, mode);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(read_file(target), content);
    EXPECT_EQ(mode_of(target), mode) << "the mode is exact, not cut by the umask";
    // No temporary is left after any write.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
  }

  // A missing folder fails and leaves no temporary behind.
  EXPECT_FALSE(write_file_atomic(dir / "missing" / "x", "data", 0600));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
}

// --- paths and folders ------------------------------------------------------------

TEST(PlatformFiles, PathPresent) {
  TempDir dir;
  write_file(dir / "file", "x");
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  // A dangling link counts as present, so the check is on the link itself and not on its target.
  const std::pair<fs::path, bool> cases[] = {
      {dir / "file", true},
      {dir / "folder", true},
      {dir / "dangling", true},
      {dir / "missing", false},
      {dir / "missing" / "deeper", false},
      {dir / "file" / "under-a-file", false},  // ENOTDIR
  };
  for (const auto& [path, present] : cases) EXPECT_EQ(path_present(path), present) << path;
}

TEST(PlatformFiles, PathPresentWhenTheSystemWillNotSay) {
  if (::geteuid() == 0) GTEST_SKIP() << "permission checks do not apply to root";
  TempDir dir;
  fs::create_directory(dir / "locked");
  write_file(dir / "locked" / "inside", "x");
  // With mode 0 on the folder, every lookup inside it fails with EACCES; both the real name and
  // the absent one are reported present.
  ASSERT_EQ(::chmod((dir / "locked").c_str(), 0), 0);
  EXPECT_TRUE(path_present(dir / "locked" / "inside"));
  EXPECT_TRUE(path_present(dir / "locked" / "absent")) << "EACCES is not proof of absence";
}

TEST(PlatformFiles, CreateDirs) {
  TempDir dir;
  ScopedUmask um(022);
  write_file(dir / "file", "x");
  fs::create_directory(dir / "exists");
  struct Case {
    fs::path path;
    bool succeeds;
  };
  // The check afterwards resolves through x, so the ".." case needs x and y both created.
  const Case cases[] = {
      {dir / "a" / "b" / "c", true},
      {dir / "a" / "b", true},  // already there
      {dir / "exists", true},
      {fs::path((dir / "trailing" / "slash").string() + "/"), true},
      {dir / "x" / ".." / "y", true},
      {dir / "file", false},
      {dir / "file" / "sub", false},
  };
  for (const auto& c : cases) {
    auto r = create_dirs(c.path, 0700);
    EXPECT_EQ(r.has_value(), c.succeeds) << c.path;
    if (c.succeeds) {
      EXPECT_TRUE(fs::is_directory(c.path)) << c.path;
    }
  }
  for (const char* created : {"a", "a/b", "a/b/c", "trailing/slash"}) {
    // Folders the call creates get exactly 0700 under umask 022.
    EXPECT_EQ(mode_of(dir / created), 0700u) << created;
  }
  EXPECT_EQ(mode_of(dir / "exists"), 0755u) << "an existing folder keeps its mode";
  EXPECT_TRUE(fs::is_regular_file(dir / "file"));
}

TEST(PlatformFiles, VolumeFreeBytes) {
  TempDir dir;
  auto free = volume_free_bytes(dir.path());
  ASSERT_TRUE(free);
  EXPECT_GT(*free, 0u);
  // A missing path gives an error rather than a size.
  EXPECT_FALSE(volume_free_bytes(dir / "missing"));
}

// --- user folders -----------------------------------------------------------------

TEST(PlatformFolders, UserDataDir) {
  struct Case {
    const char* home;
    const char* xdg_data;
    std::optional<fs::path> expected;
  };
  // XDG_DATA_HOME is used only when absolute; otherwise HOME/.local/share is used, and with no
  // HOME there is no answer.
  const Case cases[] = {
      {"/home/u", nullptr, "/home/u/.local/share"},
      {"/home/u", "/data/xdg", "/data/xdg"},
      {"/home/u", "relative/data", "/home/u/.local/share"},
      {"/home/u", "", "/home/u/.local/share"},
      {nullptr, "/data/xdg", "/data/xdg"},
      {nullptr, nullptr, std::nullopt},
      {nullptr, "relative", std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv home("HOME", c.home);
    ScopedEnv data("XDG_DATA_HOME", c.xdg_data);
    EXPECT_EQ(user_data_dir(), c.expected) << (c.home ? c.home : "(no HOME)") << " / "
                                           << (c.xdg_data ? c.xdg_data : "(unset)");
  }
}

TEST(PlatformFolders, DownloadsDir) {
  struct Case {
    const char* what;
    std::optional<std::string> user_dirs;  // content of ~/.config/user-dirs.dirs
    bool make_downloads;                   // create ~/Downloads
    std::optional<std::string> expected;   // relative to HOME when not absolute
  };
  // Only a double-quoted value that is absolute or starts with $HOME/ counts. A rejected or
  // missing entry falls back to HOME/Downloads, and only when that folder exists.
  const Case cases[] = {
      {"home-relative entry", "XDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n", false, "Dl"},
      {"among other entries",
       "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n"
       "XDG_MUSIC_DIR=\"$HOME/Music\"\n",
       true, "Dl"},
      {"absolute entry", "XDG_DOWNLOAD_DIR=\"/srv/incoming\"\n", false, "/srv/incoming"},
      {"escaped quote", "XDG_DOWNLOAD_DIR=\"$HOME/My \\\"Files\\\"\"\n", false, "My \"Files\""},
      {"later entry wins", "XDG_DOWNLOAD_DIR=\"$HOME/One\"\nXDG_DOWNLOAD_DIR=\"$HOME/Two\"\n", false, "Two"},
      {"commented out", "#XDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n", true, "Downloads"},
      {"relative entry ignored", "XDG_DOWNLOAD_DIR=\"Dl\"\n", true, "Downloads"},
      {"similar key ignored", "XDG_DOWNLOAD_DIRS=\"$HOME/Dl\"\n", true, "Downloads"},
      {"$HOMEX is not $HOME", "XDG_DOWNLOAD_DIR=\"$HOMEX/Dl\"\n", true, "Downloads"},
      {"unterminated", "XDG_DOWNLOAD_DIR=\"$HOME/Dl\n", true, "Downloads"},
      {"no file, Downloads exists", std::nullopt, true, "Downloads"},
      {"no file, no Downloads", std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir home;
    ScopedEnv h("HOME", home.path().c_str());
    // XDG_CONFIG_HOME is unset, so the file under HOME/.config is the one read.
    ScopedEnv x("XDG_CONFIG_HOME", nullptr);
    if (c.user_dirs) {
      fs::create_directories(home / ".config");
      write_file(home / ".config" / "user-dirs.dirs", *c.user_dirs);
    }
    if (c.make_downloads) fs::create_directory(home / "Downloads");
    std::optional<fs::path> expected;
    // Relative expectations are joined to this case's HOME.
    if (c.expected) expected = c.expected->starts_with('/') ? fs::path(*c.expected) : home / *c.expected;
    EXPECT_EQ(downloads_dir(), expected);
  }
}

TEST(PlatformFolders, DownloadsDirFromXdgConfigHome) {
  TempDir home, config;
  ScopedEnv h("HOME", home.path().c_str());
  ScopedEnv x("XDG_CONFIG_HOME", config.path().c_str());
  fs::create_directories(home / ".config");
  write_file(home / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Ignored\"\n");
  // The copy under XDG_CONFIG_HOME wins over the one under HOME/.config.
  write_file(config / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n");
  EXPECT_EQ(downloads_dir(), home / "Dl");

  // Without HOME, "$HOME" cannot be expanded but an absolute entry still holds.
  ScopedEnv no_home("HOME", nullptr);
  EXPECT_EQ(downloads_dir(), std::nullopt);
  write_file(config / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/srv/in\"\n");
  EXPECT_EQ(downloads_dir(), fs::path("/srv/in"));
}

TEST(PlatformFolders, HostName) {
  auto name = host_name();
  EXPECT_FALSE(name.empty());
  // The name must not carry the terminator left over from the system buffer.
  EXPECT_EQ(name.find('\0'), std::string::npos);
}

// --- interfaces -------------------------------------------------------------------

TEST(PlatformInterfaces, LoopbackIsListedWithItsFlags) {
  auto list = list_ipv4_addresses();
  auto lo = std::ranges::find(list, 0x7F000001u, &RawIpv4Address::addr);
  if (lo == list.end()) GTEST_SKIP() << "no 127.0.0.1 here";
  EXPECT_TRUE(lo->loopback);
  EXPECT_TRUE(lo->up);
  EXPECT_EQ(lo->netmask, 0xFF000000u);
  EXPECT_FALSE(lo->broadcast) << "loopback has no broadcast address";
  EXPECT_FALSE(lo->interface_name.empty());
}

}  // namespace
}  // namespace corvanta::platform

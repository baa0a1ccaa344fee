/*
 * Tests helpers applied to received files. They cover MIME lookup by extension over a sorted
 * table, splitting of path components and extensions on both slash kinds, byte-limited UTF-8
 * truncation, unique_path choosing a free name with " (n)" inserted before the last extension, and
 * free_space measuring the nearest existing ancestor. Each test that touches the disk uses its own
 * TempDir.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/files/file_utils.hpp"
#include "core/files/mime_table.hpp"
#include "core/platform/files.hpp"
#include "core/util/ids.hpp"
#include "support/sandbox.hpp"

namespace corvanta {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// --- MIME types -------------------------------------------------------------------

TEST(MimeForName, KnownRows) {
  // Each row is checked through a "file." name, so the lookup goes through extension parsing.
  const std::pair<const char*, const char*> rows[] = {
      {"txt", "text/plain"},
      {"html", "text/html"},
      {"json", "application/json"},
      {"md", "text/markdown"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"heic", "image/heic"},
      {"mp3", "audio/mpeg"},
      {"mp4", "video/mp4"},
      {"mov", "video/quicktime"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"7z", "application/x-7z-compressed"},
      {"apk", "application/vnd.android.package-archive"},
      {"exe", "application/octet-stream"},
      {"gz", "application/gzip"},
  };
  for (const auto& [ext, type] : rows) EXPECT_EQ(mime_for_name(std::string("file.") + ext), type) << ext;
}

TEST(MimeForName, NameShapes) {
  // Only the last component counts, and either slash separates components. Matching ignores case,
  // and the last extension wins. A name whose only dot is leading, ends in a dot, or is "." or
  // ".." has no extension and falls back to octet-stream.
  const std::pair<const char*, const char*> cases[] = {
      {"PHOTO.JPG", "image/jpeg"},
      {"Photo.JpEg", "image/jpeg"},
      {"dir/photo.jpeg", "image/jpeg"},
      {"C:\\Users\\me\\photo.jpeg", "image/jpeg"},
      {"a.b/c\\photo.jpeg", "image/jpeg"},
      {"archive.tar.gz", "application/gzip"},
      {"photo.jpg.exe", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {".bashrc", "application/octet-stream"},
      {".png", "application/octet-stream"},  // a hidden file, not an extension
      {"dir.png/.hidden", "application/octet-stream"},
      {"name.", "application/octet-stream"},
      {"..", "application/octet-stream"},
      {"dir/..", "application/octet-stream"},
      {".", "application/octet-stream"},
      {"", "application/octet-stream"},
      {"dir.png/", "application/octet-stream"},
      {"file.unknownext", "application/octet-stream"},
      {"file.JSON", "application/json"},
      {"x..txt", "text/plain"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(mime_for_name(name), type) << "[" << name << "]";
}

// The table must have non-empty lowercase extensions with no dot, types containing '/', and
// strictly ascending order. Each row is then looked up through mime_for_name to confirm it can be
// reached.
TEST(MimeForName, TableIsSearchable) {
  auto rows = mime_rows();
  ASSERT_GT(rows.size(), 500u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    EXPECT_FALSE(r.extension.empty());
    EXPECT_EQ(r.extension.find('.'), std::string_view::npos) << r.extension;
    EXPECT_TRUE(std::ranges::none_of(r.extension, [](char c) { return c >= 'A' && c <= 'Z'; })) << r.extension;
    EXPECT_NE(r.type.find('/'), std::string_view::npos) << r.extension;
    if (i > 0) {
      // A strict less-than both requires sorted order and rules out duplicate extensions.
      EXPECT_LT(rows[i - 1].extension, r.extension) << "sorted and unique at " << i;
    }
    // Every row is reachable through the public lookup.
    EXPECT_EQ(mime_for_name("f." + std::string(r.extension)), r.type) << r.extension;
  }
}

// --- names --------------------------------------------------------------------------

TEST(FileNames, LastPathComponent) {
  // A trailing separator leaves an empty last component.
  const std::pair<const char*, const char*> cases[] = {
      {"photo.jpg", "photo.jpg"}, {"a/b/photo.jpg", "photo.jpg"}, {"a\\b\\photo.jpg", "photo.jpg"},
      {"a\\b/c", "c"},            {"a/b\\c", "c"},                {"dir/", ""},
      {"dir\\", ""},              {"/", ""},                      {"", ""},
      {"/abs", "abs"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(last_path_component(in), out) << "[" << in << "]";
}

// The result is at most n bytes and never splits a multibyte sequence. For example, 100 euro signs
// take 300 bytes. With n 256, 85 whole signs fill 255 bytes and the 86th would need bytes
// 255..257, so it is dropped. For straddling, n 255 drops the whole 4-byte character.
TEST(FileNames, TruncateUtf8) {
  const std::string three = "\xE2\x82\xAC";  // €
  const std::string four = "\xF0\x9F\x98\x80";
  std::string hundred_euros;
  for (int i = 0; i < 100; ++i) hundred_euros += three;
  std::string straddling = std::string(253, 'a') + four;  // bytes 253..256

  struct Case {
    std::string text;
    std::size_t n;
    std::string expected;
  };
  const Case cases[] = {
      {hundred_euros, 255, hundred_euros.substr(0, 255)},
      {hundred_euros, 256, hundred_euros.substr(0, 255)},
      {hundred_euros, 300, hundred_euros},
      {hundred_euros, 1000, hundred_euros},
      {straddling, 255, std::string(253, 'a')},
      {straddling, 257, straddling},
      {straddling, 253, std::string(253, 'a')},
      {"abc", 0, ""},
      {"abc", 2, "ab"},
      {three, 2, ""},
      {"", 5, ""},
  };
  for (const auto& c : cases) {
    auto out = truncate_utf8(c.text, c.n);
    EXPECT_EQ(out, c.expected) << "size " << c.text.size() << ", n " << c.n;
    // Whatever the input, the output never exceeds n bytes.
    EXPECT_LE(out.size(), c.n);
  }
}

// The split is at the last dot, except that a leading dot alone is part of the stem. "a." keeps
// "." as its extension.
TEST(FileNames, SplitExtension) {
  struct Case {
    const char* name;
    const char* stem;
    const char* ext;
  };
  const Case cases[] = {
      {"report.final.pdf", "report.final", ".pdf"},
      {"photo.jpg", "photo", ".jpg"},
      {"archive.tar.gz", "archive.tar", ".gz"},
      {".env", ".env", ""},
      {".config.json", ".config", ".json"},
      {"a.", "a", "."},
      {"README", "README", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto [stem, ext] = split_extension(c.name);
    EXPECT_EQ(stem, c.stem) << c.name;
    EXPECT_EQ(ext, c.ext) << c.name;
  }
}

// --- where a received file goes -------------------------------------------------------

TEST(UniquePath, PicksTheFirstFreeName) {
  // Rename and Ask both pick the lowest free n starting at 1, filling gaps, and the base name wins
  // when it is free. Overwrite always returns the base name. The number goes before the extension
  // returned by split_extension, so "a." becomes "a (1)." and ".env" becomes ".env (1)".
  struct Case {
    const char* what;
    std::vector<std::string> existing;
    std::string name;
    ConflictPolicy policy;
    std::string expected;
  };
  const Case cases[] = {
      {"free", {}, "photo.jpg", ConflictPolicy::Rename, "photo.jpg"},
      {"free, ask", {}, "photo.jpg", ConflictPolicy::Ask, "photo.jpg"},
      {"two taken", {"photo.jpg", "photo (1).jpg"}, "photo.jpg", ConflictPolicy::Rename, "photo (2).jpg"},
      {"two taken, ask", {"photo.jpg", "photo (1).jpg"}, "photo.jpg", ConflictPolicy::Ask, "photo (2).jpg"},
      {"overwrite", {"photo.jpg", "photo (1).jpg"}, "photo.jpg", ConflictPolicy::Overwrite, "photo.jpg"},
      {"overwrite, free", {}, "photo.jpg", ConflictPolicy::Overwrite, "photo.jpg"},
      {"gap", {"photo.jpg", "photo (2).jpg"}, "photo.jpg", ConflictPolicy::Rename, "photo (1).jpg"},
      {"only a numbered one taken", {"photo (1).jpg"}, "photo.jpg", ConflictPolicy::Rename, "photo.jpg"},
      {"hidden file", {".env"}, ".env", ConflictPolicy::Rename, ".env (1)"},
      {"trailing dot", {"a."}, "a.", ConflictPolicy::Rename, "a (1)."},
      {"no extension", {"README"}, "README", ConflictPolicy::Rename, "README (1)"},
      {"two extensions", {"archive.tar.gz"}, "archive.tar.gz", ConflictPolicy::Rename, "archive.tar (1).gz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    for (const auto& e : c.existing) write_file(dir / e, "x");
    EXPECT_EQ(unique_path(dir.path(), c.name, c.policy), dir / c.expected);
  }
}

// A directory and a dangling symlink both occupy their names, so existence is judged without
// following links.
TEST(UniquePath, AnythingAtTheNameCountsAsTaken) {
  TempDir dir;
  fs::create_directory(dir / "photo.jpg");
  fs::create_symlink(dir / "nowhere", dir / "photo (1).jpg");
  EXPECT_EQ(unique_path(dir.path(), "photo.jpg", ConflictPolicy::Rename), dir / "photo (2).jpg");
}

// With the base name and 1..9998 taken, 9999 is still chosen. Once 9999 is taken too, the number
// becomes a now_ms timestamp. substr strips the 3 characters of "a (" and the 5 of ").txt" to read
// it back.
TEST(UniquePath, FallsBackToTheClockAfterTenThousand) {
  TempDir dir;
  write_file(dir / "a.txt", "");
  for (int i = 1; i <= 9998; ++i) write_file(dir / ("a (" + std::to_string(i) + ").txt"), "");
  EXPECT_EQ(unique_path(dir.path(), "a.txt", ConflictPolicy::Rename), dir / "a (9999).txt");

  write_file(dir / "a (9999).txt", "");
  auto before = now_ms();
  auto name = unique_path(dir.path(), "a.txt", ConflictPolicy::Rename).filename().string();
  auto after = now_ms();
  ASSERT_TRUE(name.starts_with("a (") && name.ends_with(").txt")) << name;
  auto stamp = std::stoll(name.substr(3, name.size() - 3 - 5));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
}

// With permissions at 0 the folder cannot be checked, and unique_path must not claim the base name
// or "(1)" as free. root bypasses permissions, so the check is skipped there.
TEST(UniquePath, UnreadableFolderNeverClaimsAFreeName) {
  if (::geteuid() == 0) GTEST_SKIP() << "permission checks do not apply to root";
  TempDir dir;
  fs::create_directory(dir / "locked");
  ASSERT_EQ(::chmod((dir / "locked").c_str(), 0), 0);
  auto p = unique_path(dir / "locked", "photo.jpg", ConflictPolicy::Rename);
  EXPECT_NE(p, dir / "locked" / "photo.jpg");
  EXPECT_NE(p, dir / "locked" / "photo (1).jpg");
}

// --- free space -------------------------------------------------------------------

TEST(FreeSpace, UsesTheNearestExistingAncestor) {
  // A path whose parents do not exist yet is measured at its nearest existing ancestor, here dir
  // itself, and compared with a direct measurement of dir.
  TempDir dir;
  auto here = platform::volume_free_bytes(dir.path());
  ASSERT_TRUE(here);
  auto nested = free_space(dir / "not" / "yet" / "there.bin");
  ASSERT_TRUE(nested);
  // Other processes write meanwhile; the volume, not the exact count, is what matters.
  const std::uint64_t tolerance = 512ull << 20;
  EXPECT_LT(std::max(*nested, *here) - std::min(*nested, *here), tolerance);

  write_file(dir / "file", "x");
  EXPECT_TRUE(free_space(dir / "file"));
  EXPECT_TRUE(free_space("relative/not/there")) << "a relative path ends at the working folder";
}

TEST(FreeSpace, NoneWhenTheAncestorCannotBeMeasured) {
  TempDir dir;
  // The nearest ancestor that lstat sees is a dangling symlink; statvfs cannot follow it.
  fs::create_symlink(dir / "nowhere", dir / "link");
  // Measuring the dangling link fails, and free_space returns nothing instead of climbing further
  // up.
  EXPECT_FALSE(free_space(dir / "link" / "sub" / "file"));
}

}  // namespace
}  // namespace corvanta

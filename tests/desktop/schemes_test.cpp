/*
 * Checks the shell's resource handling without opening a window. The build-embedded page and shell
 * tables must match their source folders byte for byte, with exact-key lookups. The app scheme
 * serves table files with the content-security policy, and the file scheme decodes its addresses
 * to one path each. Files on disk are served only when their exact path is on the allow list and
 * the file is a regular one. Dropped URI lists are reduced to local paths.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "app/desktop/app_scheme.hpp"
#include "app/desktop/bridge_contract.hpp"
#include "app/desktop/drag_drop.hpp"
#include "app/desktop/embedded_files.hpp"
#include "app/desktop/file_scheme.hpp"
#include "support/sandbox.hpp"

#ifndef CORVANTA_PAGE_ROOT
// Both folder defaults are empty when the build does not supply them.
#define CORVANTA_PAGE_ROOT ""
#endif
#ifndef CORVANTA_SHELL_RESOURCES
#define CORVANTA_SHELL_RESOURCES ""
#endif

namespace corvanta::desktop {
namespace {

namespace fs = std::filesystem;

// Every file of the folder the build embedded comes back byte for byte, under its key.
void expect_table_matches_folder(std::span<const EmbeddedFile> table, const fs::path& root) {
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    // The key is the file's path relative to the root, with forward slashes and a leading '/'. For
    // example, assets/x.js under the root gives "/assets/x.js".
    const std::string key = "/" + fs::relative(entry.path(), root).generic_string();
    const EmbeddedFile* file = find_embedded(table, key);
    ASSERT_NE(file, nullptr) << key;
    auto content = decompress(*file);
    ASSERT_TRUE(content) << key;
    EXPECT_EQ(*content, test::read_file(entry.path())) << key;
  }
  // Counting the folder's files against the table's size catches table entries that have no file
  // behind them.
  EXPECT_EQ(files, table.size());
}

TEST(EmbeddedFiles, ThePageAndTheShellFilesComeBackAsBuilt) {
  expect_table_matches_folder(page_files(), CORVANTA_PAGE_ROOT);
  expect_table_matches_folder(shell_files(), CORVANTA_SHELL_RESOURCES);
  ASSERT_NE(find_embedded(page_files(), "/index.html"), nullptr);
  // Lookups are exact byte matches. Case, a missing or trailing character, the bare root, and a
  // "./" segment all miss.
  for (const char* miss : {"/INDEX.HTML", "index.html", "/index.html ", "/", "", "/index.htm", "/./index.html"}) {
    EXPECT_EQ(find_embedded(page_files(), miss), nullptr) << miss;
  }
}

TEST(AppScheme, ServesTableFilesByExactPathWithThePolicy) {
  struct Case {
    std::string method;
    std::string uri;
    int status;
    std::string type;
  };
  const std::string app(bridge::kAppOrigin);
  // Query and fragment are dropped, and "/" serves index.html. Paths are neither percent-decoded
  // nor dot-resolved, so "%69ndex.html" and "assets/../" miss. A different host gives 404. Only
  // GET and HEAD are allowed, and HEAD answers 200 with an empty body.
  const Case cases[] = {
      {"GET", app + "/", 200, "text/html"},
      {"GET", app + "/index.html", 200, "text/html"},
      {"GET", app + "/index.html?x=1#top", 200, "text/html"},
      {"HEAD", app + "/index.html", 200, "text/html"},
      {"GET", app + "/Index.html", 404, "text/plain"},
      {"GET", app + "/assets/../index.html", 404, "text/plain"},
      {"GET", app + "/%69ndex.html", 404, "text/plain"},
      {"GET", "corvanta://other/index.html", 404, "text/plain"},
      {"POST", app + "/index.html", 405, "text/plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.uri);
    const SchemeAnswer a = answer_page_request(page_files(), c.method, c.uri);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.content_type, c.type);
    // Body and header checks apply only to files actually served.
    if (a.status != 200) continue;
    EXPECT_EQ(a.body.empty(), c.method == "HEAD");
    bool has_policy = false;
    // The policy header must be present with exactly the shared constant as its value.
    for (const auto& [name, value] : a.headers) has_policy = has_policy || (name == "Content-Security-Policy" && value == kContentSecurityPolicy);
    EXPECT_TRUE(has_policy);
  }
  // Module scripts must come as JavaScript, or WebKit refuses to run them.
  EXPECT_EQ(media_type_for("/assets/index-Bfi60DpY.js"), "text/javascript");
  EXPECT_EQ(media_type_for("/assets/index-DiGoOUoJ.css"), "text/css");
  EXPECT_EQ(media_type_for("/vite.svg"), "image/svg+xml");
  // The extension is matched without regard to case.
  EXPECT_EQ(media_type_for("/a.PNG"), "image/png");
  // Only the last path segment's extension counts, so the dot in "dir.v2" does not give a type.
  EXPECT_EQ(media_type_for("/dir.v2/noext"), "application/octet-stream");
}

TEST(FileScheme, AddressesDecodeToExactlyOnePath) {
  const std::string p(bridge::kLocalFilePrefix);
  struct Case {
    std::string uri;
    std::optional<std::string> path;
  };
  // Everything after the prefix is percent-decoded, with hex of either case, and raw slashes pass.
  // A truncated escape, bad hex digits, an encoded NUL, an empty path, another host or another
  // scheme gives no path. "%E5%9B%BE" decodes to its three bytes.
  const Case cases[] = {
      {p + "%2Fhome%2Fa%20b%2F%E5%9B%BE.png", "/home/a b/\xe5\x9b\xbe.png"},
      {p + "%2Ftmp%2Fx.png?v=2#f", "/tmp/x.png"},
      {p + "%2fTMP", "/TMP"},
      {p + "/tmp/x", "/tmp/x"},
      {p + "%2Ftmp%2", std::nullopt},
      {p + "%2Ftmp%zz", std::nullopt},
      {p + "%2Fa%00b", std::nullopt},
      {p, std::nullopt},
      {"corvanta-file://elsewhere/%2Ftmp%2Fx", std::nullopt},
      {"file:///tmp/x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(local_file_path(c.uri), c.path) << c.uri;
}

TEST(FileScheme, ServesOnlyAdmittedRegularFiles) {
  test::TempDir dir;
  const fs::path image = dir / "photo one.png";
  const fs::path other = dir / "other.png";
  const fs::path link = dir / "link.png";
  const fs::path folder = dir / "folder";
  const fs::path fifo = dir / "pipe.png";
  test::write_file(image, "PNG bytes");
  test::write_file(other, "secret");
  fs::create_symlink(other, link);
  fs::create_directory(folder);
  // A FIFO would block a plain open until a writer appears. It is here to show that the server
  // refuses it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  LocalFileAllowList allowed;
  // Encodes every byte except letters, digits, '.', '-' and '_', so "/" becomes "%2F" and the
  // space in "photo one.png" becomes "%20".
  auto url = [](const fs::path& path) {
    std::string out(bridge::kLocalFilePrefix);
    for (unsigned char c : path.string()) {
      if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
        out += static_cast<char>(c);
      } else {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", c);
        out += buf;
      }
    }
    return out;
  };
  // Before allow_preview nothing is served, whatever is there.
  EXPECT_EQ(open_local_file(allowed, "GET", url(image)).answer.status, 403);

  // A path that does not exist can be admitted. Admission only records the string, and the file is
  // checked when requested.
  for (const auto& p : {image, link, folder, fifo, dir / "missing.png"}) allowed.allow(p.string());
  struct Case {
    std::string method;
    fs::path path;
    int status;
  };
  // Unlike the app scheme, HEAD is refused here. The allow list compares path strings exactly, so
  // the same file reached through "." is not admitted.
  const Case cases[] = {
      {"GET", image, 200},
      {"POST", image, 405},
      {"HEAD", image, 405},
      {"GET", other, 403},                 // never admitted, though a link to it was
      {"GET", link, 404},                  // the link itself is not a regular file
      {"GET", folder, 404},
      {"GET", fifo, 404},                  // refused without waiting for a writer
      {"GET", dir / "missing.png", 404},
      {"GET", dir / "." / "photo one.png", 403},  // written another way: another path
  };
  for (const auto& c : cases) {
    OpenedLocalFile f = open_local_file(allowed, c.method, url(c.path));
    EXPECT_EQ(f.answer.status, c.status) << c.method << " " << c.path;
    // A descriptor is handed back only with a 200 answer.
    EXPECT_EQ(f.fd >= 0, c.status == 200) << c.path;
  }
  OpenedLocalFile served = open_local_file(allowed, "GET", url(image));
  ASSERT_GE(served.fd, 0);
  // The size is 9, the length of "PNG bytes".
  EXPECT_EQ(served.size, 9u);
  EXPECT_EQ(served.answer.content_type, "image/png");
  // The buffer is zeroed, so the 9 bytes read stay NUL-terminated for the string comparison.
  char buf[16] = {};
  EXPECT_EQ(::read(served.fd, buf, sizeof buf), 9);
  EXPECT_STREQ(buf, "PNG bytes");
}

TEST(FileDrops, UriListsGiveLocalPaths) {
  // Lines are CRLF-separated, and a "#" line is a comment. The empty host and "localhost" are
  // accepted. Other hosts, non-file schemes, bad escapes and encoded NULs are dropped without
  // failing the rest. The last line needs no terminator.
  EXPECT_EQ(paths_from_uri_list("# a comment\r\nfile:///home/u/a%20b.txt\r\nfile://localhost/tmp/%E5%9B%BE\r\n"
                                "http://example.com/x\r\nfile://other-host/etc/passwd\r\nfile:///bad%2\r\n"
                                "file:///nul%00\r\nfile:///last"),
            (std::vector<std::string>{"/home/u/a b.txt", "/tmp/\xe5\x9b\xbe", "/last"}));
  EXPECT_TRUE(paths_from_uri_list("").empty());
}

}  // namespace
}  // namespace corvanta::desktop

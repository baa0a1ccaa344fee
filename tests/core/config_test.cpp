/*
 * Tests AppConfig handling across several paths. config_text writes compact JSON in declared
 * member order, and save_config/load_config keep one row under the config key in the kv table.
 * parse_stored_config rejects the whole record on any fault. default_config derives the device
 * name and save path from the host and HOME. open_app_core uses defaults without writing them and
 * creates the save folder. config_from_value accepts a looser command form: any key order, an
 * array in declared order, and the policy given as an object.
 */
#include <gtest/gtest.h>

#include "core/state/app_core.hpp"
#include "core/state/config.hpp"
#include "support/sandbox.hpp"

namespace corvanta {
namespace {

using test::ScopedEnv;
using test::TempDir;

// Sets only the two host-dependent fields, so every other member keeps the AppConfig default shown
// in the stored-form test.
AppConfig sample() {
  AppConfig c;
  c.deviceName = "DESKTOP-1";
  c.savePath = "C:\\Users\\u\\Downloads\\Corvanta";
  return c;
}

// Returns the raw stored text for the config key, or an empty string when there is no row or a
// step fails.
std::string stored_text(LockedDb& db) {
  return db.write([](Database& conn) {
    auto stmt = conn.prepare("SELECT v FROM kv WHERE k = 'config'");
    return stmt && stmt->step().value_or(false) ? stmt->text(0).value_or("") : std::string();
  });
}

// Gives -1 when the count query cannot be prepared or stepped, so a failure cannot be mistaken for
// a count.
int config_rows(LockedDb& db) {
  return db.write([](Database& conn) {
    auto stmt = conn.prepare("SELECT COUNT(*) FROM kv");
    return stmt && stmt->step().value_or(false) ? static_cast<int>(*stmt->integer(0)) : -1;
  });
}

TEST(Config, StoredFormIsCompactInDeclaredOrder) {
  EXPECT_EQ(config_text(sample()),
            R"({"deviceName":"DESKTOP-1","savePath":"C:\\Users\\u\\Downloads\\Corvanta","chunkSizeBytes":1048576,)"
            R"("autoAcceptTrusted":true,"conflictPolicy":"rename","isDiscoverable":true,"trayEnabled":true,)"
            R"("autoStart":false,"theme":"light","accentStyle":"emerald","faultEnabled":false,"latencyMs":0,)"
            R"("packetLossPercent":0,"speedCapBps":0})");
}

TEST(Config, SaveThenLoadRoundTripsAndKeepsOneRow) {
  TempDir dir;
  auto conn = open_database(dir.path());
  ASSERT_TRUE(conn);
  LockedDb db(std::move(*conn));
  // A fresh database has no config row, so load_config yields nothing.
  EXPECT_FALSE(db.write([](Database& d) { return load_config(d); }));

  AppConfig c = sample();
  c.deviceName = "名字 \"quoted\" \\ back";
  c.conflictPolicy = ConflictPolicy::Ask;
  // The largest 32-bit and 64-bit unsigned values check that neither field loses range through
  // storage.
  c.packetLossPercent = 4294967295u;
  c.speedCapBps = 18446744073709551615ull;
  // Saving twice must overwrite the single row, leaving exactly one row that holds the second
  // config.
  ASSERT_TRUE(save_config(db, sample()));
  ASSERT_TRUE(save_config(db, c));
  EXPECT_EQ(config_rows(db), 1);
  EXPECT_EQ(db.write([](Database& d) { return load_config(d); }), c);
}

TEST(Config, AnUnusableStoredRecordFallsBackWhole) {
  const std::string good = config_text(sample());
  // Replaces only the first occurrence of from. For example, replace(",", ...) pads just the comma
  // after deviceName.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    const char* what;
    std::string text;
    bool loads;
  } cases[] = {
      {"as saved", good, true},
      {"extra key", replace("{", R"({"extra":[1,2],)"), true},
      {"white space around tokens", replace(",", " ,\n "), true},
      {"empty device name", replace(R"("DESKTOP-1")", R"("")"), true},
      {"odd chunk size", replace("1048576", "12345"), true},
      {"autoStart missing", replace(R"("autoStart":false,)", ""), false},
      {"fractional loss", replace(R"("packetLossPercent":0)", R"("packetLossPercent":12.5)"), false},
      {"negative loss", replace(R"("packetLossPercent":0)", R"("packetLossPercent":-1)"), false},
      {"loss beyond 32 bits", replace(R"("packetLossPercent":0)", R"("packetLossPercent":4294967296)"), false},
      {"chunk size with a fraction", replace("1048576", "1048576.0"), false},
      {"chunk size as exponent", replace("1048576", "1e6"), false},
      {"policy in capitals", replace(R"("rename")", R"("Rename")"), false},
      {"policy as object", replace(R"("rename")", R"({"rename":null})"), false},
      {"flag as number", replace(R"("trayEnabled":true)", R"("trayEnabled":1)"), false},
      {"key twice", replace("{", R"({"theme":"dark",)"), false},
      {"text after the object", good + "x", false},
      {"not an object", "[1]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Loading is all or nothing: a record either parses fully or yields no value, never partial
    // defaults.
    EXPECT_EQ(parse_stored_config(c.text).has_value(), c.loads);
  }
}

TEST(Config, DefaultsFollowTheHostAndTheDownloadsFolder) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "home" / "Downloads");
  // HOME points at a temp folder that has Downloads, and XDG_CONFIG_HOME is unset, so the
  // Downloads lookup goes through HOME.
  ScopedEnv home("HOME", (dir.path() / "home").c_str());
  ScopedEnv cfg("XDG_CONFIG_HOME", nullptr);
  AppConfig d = default_config(dir.path() / "data");
  EXPECT_FALSE(d.deviceName.empty());
  EXPECT_EQ(d.savePath, (dir.path() / "home" / "Downloads" / "Corvanta").string());
  AppConfig expected;
  expected.deviceName = d.deviceName;
  expected.savePath = d.savePath;
  // Apart from the two host-derived fields, the defaults equal a default-constructed AppConfig.
  EXPECT_EQ(d, expected);

  std::filesystem::remove(dir.path() / "home" / "Downloads");
  // Without a Downloads folder, the save path falls back to received/Corvanta under the given data
  // directory.
  EXPECT_EQ(default_config(dir.path() / "data").savePath, (dir.path() / "data" / "received" / "Corvanta").string());
}

TEST(Config, OpenUsesDefaultsUntilARecordIsStoredAndLeavesBadRowsAlone) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "home");
  ScopedEnv home("HOME", (dir.path() / "home").c_str());
  ScopedEnv cfg("XDG_CONFIG_HOME", nullptr);
  const auto data = dir.path() / "data";
  {
    auto core = open_app_core(data);
    ASSERT_TRUE(core);
    EXPECT_EQ(stored_text((*core)->db), "") << "defaults are not written at start";
    // Opening creates the save folder named in the config, even when only defaults are used.
    EXPECT_TRUE(std::filesystem::is_directory((*core)->config.snapshot().savePath));
    AppConfig c = sample();
    c.savePath = (dir.path() / "saved").string();
    c.theme = "dark";
    ASSERT_TRUE(save_config((*core)->db, c));
  }
  {
    auto core = open_app_core(data);
    ASSERT_TRUE(core);
    EXPECT_EQ(config_snapshot(**core).theme, "dark");
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "saved"));
    // A damaged row: the whole record falls back, and the row is not rewritten.
    (*core)->db.write([](Database& d) { (void)d.exec("UPDATE kv SET v = '{\"theme\":\"x\"}'"); });
  }
  auto core = open_app_core(data);
  ASSERT_TRUE(core);
  EXPECT_EQ(config_snapshot(**core).theme, "light");
  // The fallback is not written back, so the damaged text is still what is stored.
  EXPECT_EQ(stored_text((*core)->db), R"({"theme":"x"})");
}

TEST(Config, CommandFormAcceptsAnyOrderArraysAndThePolicyObject) {
  Json obj = Json::parse(config_text(sample()));
  obj["unknown"] = 1;
  // The policy may arrive as an object with one key and a null value; the key picks the enum
  // value.
  obj["conflictPolicy"] = Json::object({{"overwrite", nullptr}});
  auto c = config_from_value(obj);
  ASSERT_TRUE(c) << c.error().full();
  EXPECT_EQ(c->conflictPolicy, ConflictPolicy::Overwrite);

  Json arr = Json::array();
  // OJson keeps the stored key order, so the array lists the values in declared member order,
  // which is the order the array form is read in.
  const OJson ordered = OJson::parse(config_text(sample()));
  for (const auto& v : ordered) arr.push_back(Json::parse(v.dump()));
  auto from_array = config_from_value(arr);
  ASSERT_TRUE(from_array) << from_array.error().full();
  EXPECT_EQ(*from_array, sample());
  // Dropping the last element makes the array too short, which is rejected.
  arr.erase(arr.size() - 1);
  EXPECT_FALSE(config_from_value(arr));

  Json missing = Json::parse(config_text(sample()));
  missing.erase("speedCapBps");
  auto err = config_from_value(missing);
  ASSERT_FALSE(err);
  // The error for a missing member names that member.
  EXPECT_NE(err.error().full().find("speedCapBps"), std::string::npos);
}

}  // namespace
}  // namespace corvanta

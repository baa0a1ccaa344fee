/*
 * Unit tests for the core helpers: strict JSON parsing and dumping, typed JSON readers, strict
 * base64, percent-decoding, UTF-8 checking, repair and trimming, UUID v4 ids, chained errors, and
 * SHA-256 and Ed25519 public keys. Most tests are case tables run in a loop, with the case's label
 * streamed into each failure. A fixed-seed generator builds random documents to compare dump with
 * the JSON library's own dump.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <random>
#include <regex>
#include <set>

#include "core/util/crypto.hpp"
#include "core/util/encoding.hpp"
#include "core/util/error.hpp"
#include "core/util/ids.hpp"
#include "core/util/json.hpp"

namespace corvanta {
namespace {

// Copies the characters of the text byte for byte, so a digest or a base64 encoding can be
// computed over it.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Reads two hex digits per byte. An odd last digit is ignored, because the loop needs i + 1 <
// size. A non-hex pair makes std::stoi throw.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// --- JSON -------------------------------------------------------------------

struct ParseCase {
  const char* what;
  std::string text;
  bool accepted;
};

// Accepted means the whole text is one JSON value, with white space allowed around it. Every
// string, keys included, must be valid UTF-8 without surrogates. No object may repeat a key,
// although the same key may appear again in a sibling or nested object.
TEST(JsonParseStrict, AcceptsAndRefuses) {
  const ParseCase cases[] = {
      {"plain object", R"({"a":1,"b":[true,null]})", true},
      {"duplicate key", R"({"a":1,"a":2})", false},
      {"duplicate key nested", R"({"o":{"k":1,"k":2}})", false},
      {"duplicate key deep in array", R"([[{"k":1,"x":{"k":2,"k":3}}]])", false},
      {"same key in sibling objects", R"([{"k":1},{"k":2}])", true},
      {"same key inner and outer", R"({"k":{"k":1},"j":{"k":2}})", true},
      {"key reused after nested object closed", R"({"a":{"b":1},"b":2})", true},
      {"trailing text", R"({"a":1} x)", false},
      {"second value", R"({"a":1}{})", false},
      {"trailing comma", R"({"a":1,})", false},
      {"trailing white space", "{\"a\":1} \n\t\r ", true},
      {"leading white space", " \n[1]", true},
      {"empty text", "", false},
      {"only white space", "  ", false},
      {"valid UTF-8 string", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\"", true},
      {"invalid UTF-8 byte", "\"a\xFF\"", false},
      {"truncated UTF-8 sequence", "\"a\xC3\"", false},
      {"UTF-16 surrogate encoded in UTF-8", "\"\xED\xA0\x80\"", false},
      {"invalid UTF-8 in key", "{\"\xC0\x80\":1}", false},
      {"unpaired escaped surrogate", R"("\ud800")", false},
      {"comment", "[1] // no", false},
      {"single quotes", "['a']", false},
  };
  for (const auto& c : cases) {
    auto r = parse_strict(c.text);
    EXPECT_EQ(r.has_value(), c.accepted) << c.what;
    // Every refusal must carry a non-empty error message. The message is only checked when the
    // case was refused.
    if (!c.accepted && !r) {
      EXPECT_FALSE(r.error().message().empty()) << c.what;
    }
  }
}

TEST(JsonParseStrict, DuplicateKeyErrorNamesTheKey) {
  auto r = parse_strict(R"({"size":1,"size":2})");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("size"), std::string::npos) << r.error().message();
}

// Any fraction or exponent makes a float, even 1.0 and 1e6. Integers up to the unsigned 64-bit
// maximum and down to the signed minimum stay integers.
TEST(JsonParseStrict, NumberKinds) {
  struct Case {
    const char* text;
    bool is_integer;
  };
  const Case cases[] = {
      {"1", true}, {"-1", true}, {"0", true}, {"1.0", false}, {"1e6", false}, {"1E2", false},
      {"-0.5", false}, {"18446744073709551615", true}, {"-9223372036854775808", true},
  };
  for (const auto& c : cases) {
    auto r = parse_strict(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->is_number_integer(), c.is_integer) << c.text;
    EXPECT_EQ(r->is_number_float(), !c.is_integer) << c.text;
  }
}

// The largest unsigned value and both signed extremes read back exactly, so no digit is lost to a
// conversion through double.
TEST(JsonParseStrict, BigIntegersKeepEveryDigit) {
  auto max_u = parse_strict("[18446744073709551615, 9223372036854775807, -9223372036854775808]");
  ASSERT_TRUE(max_u);
  EXPECT_EQ((*max_u)[0].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ((*max_u)[1].get<std::int64_t>(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ((*max_u)[2].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
}

TEST(JsonDump, ReplacesInvalidUtf8AndWritesNonFiniteAsNull) {
  Json v = Json::object();
  v["s"] = std::string("a\xFF" "b");
  v["nan"] = std::nan("");
  v["inf"] = std::numeric_limits<double>::infinity();
  v["ninf"] = -std::numeric_limits<double>::infinity();
  // Json keeps keys in sorted order, so inf, nan, ninf and s come out in that order. Each invalid
  // byte is written as U+FFFD, EF BF BD.
  EXPECT_EQ(dump(v), "{\"inf\":null,\"nan\":null,\"ninf\":null,\"s\":\"a\xEF\xBF\xBD" "b\"}");

  // OJson keeps insertion order (z before a). A lone lead byte is replaced by one U+FFFD.
  OJson o = OJson::object();
  o["z"] = std::string("\xC3");
  o["a"] = std::nan("");
  EXPECT_EQ(dump(o), "{\"z\":\"\xEF\xBF\xBD\",\"a\":null}");
}

// Random documents full of what a writer can get wrong: every escape, UTF-8 of every length,
// text that is not UTF-8 (cut short, overlong, surrogates, past U+10FFFF), and number edges.
template <class J>
J random_value(std::mt19937& rng, int depth) {
  // Mixes escapes, control bytes, valid sequences of one to four bytes, U+2028 and invalid UTF-8:
  // stray continuation bytes, overlong forms, surrogates, values past U+10FFFF, bytes that never
  // start a sequence, and sequences cut short.
  static const std::vector<std::string> pieces = {
      "a", "plain text", "\"", "\\", "/", "\b", "\f", "\n", "\r", "\t", std::string(1, '\0'), "\x01", "\x1F",
      "\x7F", " ", "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "\xEF\xBF\xBD", "\xE2\x80\xA8",
      "\x80", "\xBF", "\xC0\x80", "\xC1\xBF", "\xC3", "\xE0\x80\x80", "\xE0\x9F\xBF", "\xED\xA0\x80",
      "\xED\x9F\xBF", "\xE4\xB8", "\xF0\x8F\xBF\xBF", "\xF4\x90\x80\x80", "\xF4\x8F\xBF\xBF", "\xF5\x80",
      "\xFE", "\xFF", "\xF0\x9F\x98"};
  // Joins 0 to 6 random pieces, so the empty string and mixed valid and invalid text are both
  // produced.
  auto text = [&] {
    std::string out;
    for (int n = std::uniform_int_distribution<int>(0, 6)(rng); n > 0; --n) {
      out += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(rng)];
    }
    return out;
  };
  // Above depth 3 only cases 0 to 5 can be drawn, and those are scalars, so recursion stops.
  // Containers appear at depths 0 to 3, giving at most four levels of nesting.
  switch (std::uniform_int_distribution<int>(0, depth > 3 ? 5 : 7)(rng)) {
    case 0: return J(nullptr);
    case 1: return J(std::uniform_int_distribution<int>(0, 1)(rng) == 1);
    case 2: {
      static const std::int64_t ints[] = {0, -1, 7, std::numeric_limits<std::int64_t>::min(),
                                          std::numeric_limits<std::int64_t>::max()};
      return J(ints[std::uniform_int_distribution<int>(0, 4)(rng)]);
    }
    case 3: {
      static const std::uint64_t uints[] = {0, 10, std::numeric_limits<std::uint64_t>::max()};
      return J(uints[std::uniform_int_distribution<int>(0, 2)(rng)]);
    }
    case 4: {
      // Includes negative zero, a very large exponent, NaN and infinity, which dump must write as
      // the library does.
      static const double floats[] = {0.1, -0.0, 1e300, 123.456, std::nan(""), std::numeric_limits<double>::infinity()};
      return J(floats[std::uniform_int_distribution<int>(0, 5)(rng)]);
    }
    case 5: return J(text());
    case 6: {
      J a = J::array();
      for (int n = std::uniform_int_distribution<int>(0, 4)(rng); n > 0; --n) a.push_back(random_value<J>(rng, depth + 1));
      return a;
    }
    default: {
      J o = J::object();
      // Random keys can repeat, and a repeated key overwrites the earlier value. An object can
      // therefore hold fewer than n members.
      for (int n = std::uniform_int_distribution<int>(0, 4)(rng); n > 0; --n) o[text()] = random_value<J>(rng, depth + 1);
      return o;
    }
  }
}

TEST(JsonDump, WritesWhatTheLibraryWrites) {
  // The fixed seed makes each run generate the same documents, and the loop index in the message
  // identifies a failing one.
  std::mt19937 rng(20240611);
  for (int i = 0; i < 3000; ++i) {
    const Json v = random_value<Json>(rng, 0);
    // The reference is the library's compact dump (indent -1), without escaping non-ASCII, with
    // invalid UTF-8 replaced.
    ASSERT_EQ(dump(v), v.dump(-1, ' ', false, Json::error_handler_t::replace)) << i;
    const OJson o = random_value<OJson>(rng, 0);
    ASSERT_EQ(dump(o), o.dump(-1, ' ', false, OJson::error_handler_t::replace)) << i;
  }
}

TEST(JsonDump, OutputParsesBackStrictly) {
  // The invalid 0xFE byte must become U+FFFD in the dump, so the output passes the strict parser's
  // UTF-8 check.
  Json v = {{"name", std::string("x\xFE")}, {"n", 1}, {"list", {1.5, "y"}}};
  auto back = parse_strict(dump(v));
  ASSERT_TRUE(back) << back.error().full();
  EXPECT_EQ((*back)["n"], 1);
  EXPECT_EQ((*back)["name"], "x\xEF\xBF\xBD");
}

TEST(JsonReaders, TypedAccess) {
  auto doc = parse_strict(R"({"s":"x","b":true,"i":-5,"u":7,"big":18446744073709551615,"f":1.0})");
  ASSERT_TRUE(doc);
  const Json& j = *doc;

  EXPECT_EQ(read_string(j["s"], "s").value(), "x");
  // Each reader insists on the JSON type: a number is not a string, and a string is not a bool.
  EXPECT_FALSE(read_string(j["i"], "i"));
  EXPECT_EQ(read_bool(j["b"], "b").value(), true);
  EXPECT_FALSE(read_bool(j["s"], "s"));
  EXPECT_EQ(read_i64(j["i"], "i").value(), -5);
  EXPECT_EQ(read_i64(j["u"], "u").value(), 7);
  // read_i64 takes an unsigned value only while it fits. The 64-bit maximum does not fit, and 1.0
  // is refused because it parsed as a float.
  EXPECT_FALSE(read_i64(j["big"], "big"));
  EXPECT_FALSE(read_i64(j["f"], "f"));  // 1.0 is not an integer

  struct Case {
    const char* key;
    std::uint64_t max;
    bool accepted;
  };
  // The maximum is inclusive: 7 passes with max 7 and fails with max 6. Negative numbers and
  // floats are refused whatever the maximum.
  const Case unsigned_cases[] = {
      {"u", 7, true}, {"u", 6, false}, {"i", 100, false}, {"f", 100, false},
      {"big", std::numeric_limits<std::uint64_t>::max(), true}, {"big", 1000, false},
  };
  for (const auto& c : unsigned_cases) {
    EXPECT_EQ(read_unsigned(j[c.key], c.key, c.max).has_value(), c.accepted) << c.key << " max " << c.max;
  }

  // Error texts name the key given to the reader. For read_bool that is the name passed in,
  // "flag", not the member the value came from.
  auto missing = require_member(j, "nope");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("nope"), std::string::npos);
  auto wrong = read_bool(j["s"], "flag");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message().find("flag"), std::string::npos);
}

// --- base64 -----------------------------------------------------------------

TEST(Base64, Rfc4648Vectors) {
  // Every input length modulo 3 appears, so zero, one and two padding characters are each covered.
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},       {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(bytes_of(plain)), encoded);
    auto d = base64_decode(encoded);
    ASSERT_TRUE(d) << encoded;
    EXPECT_EQ(*d, bytes_of(plain)) << encoded;
  }
}

TEST(Base64, RoundTripsEveryByteValueAndLength) {
  std::vector<std::uint8_t> all(256);
  // Bytes run from 255 down to 0, and every prefix length from 0 to 256 is encoded. Each tail
  // length and each byte value therefore meet the encoder.
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(255 - i);
  for (std::size_t len = 0; len <= all.size(); ++len) {
    std::span<const std::uint8_t> prefix(all.data(), len);
    auto text = base64_encode(prefix);
    // Output is always padded to a multiple of four characters, which the strict decoder in turn
    // requires.
    EXPECT_EQ(text.size() % 4, 0u);
    auto back = base64_decode(text);
    ASSERT_TRUE(back) << "length " << len;
    EXPECT_TRUE(std::equal(back->begin(), back->end(), prefix.begin(), prefix.end())) << "length " << len;
  }
}

TEST(Base64, StrictDecodingRefuses) {
  // Decoding refuses missing or misplaced padding and any character outside the standard alphabet,
  // white space included. It also refuses a last symbol whose low bits, which the padding drops,
  // are not zero. For example "Zh==" would carry bits that "Zg==" leaves clear.
  const std::pair<const char*, const char*> refused[] = {
      {"missing padding", "Zg"},
      {"missing one padding", "Zm8"},
      {"non-canonical last symbol, two pads", "Zh=="},
      {"non-canonical last symbol, one pad", "Zm9="},
      {"space inside", "Zm 9"},
      {"newline inside", "Zm9v\nZm9"},
      {"trailing newline", "Zm9\n"},
      {"leading space", " Zm9"},
      {"bad symbol", "Zm9*"},
      {"url-safe alphabet", "-_-_"},
      {"wrong length", "Zm9vY"},
      {"padding in the middle", "Zg==Zg=="},
      {"three pads", "Z==="},
      {"only padding", "===="},
      {"pad then symbol", "Zg=A"},
  };
  for (const auto& [what, text] : refused) {
    auto r = base64_decode(text);
    EXPECT_FALSE(r) << what << ": " << text;
  }
}

// --- percent-decoding -------------------------------------------------------

TEST(PercentDecode, EdgeCases) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    std::string in;
    std::optional<std::string> out;
  };
  // Only %XX escapes are decoded, with digits in either case, and each escape is decoded exactly
  // once. Plus stays a plus, and NUL and non-UTF-8 bytes pass through. A percent sign without two
  // hex digits after it fails the whole string.
  const Case cases[] = {
      {"empty", "", ""},
      {"nothing to decode", "/home/u/a.txt", "/home/u/a.txt"},
      {"upper and lower hex", "%2F%2f%4A%4a", "//JJ"},
      {"multi-byte UTF-8", "%E5%9B%BE.png", "\xE5\x9B\xBE.png"},
      {"plus stays plus", "a+b%2B", "a+b+"},
      {"decoded once only", "%2541", "%41"},
      {"NUL byte kept", "a%00b", "a\0b"s},
      {"byte that is not UTF-8 kept", "%FF", "\xFF"},
      {"escape at the very end", "ab%41", "abA"},
      {"lone percent", "%", std::nullopt},
      {"percent at the end", "abc%", std::nullopt},
      {"one digit at the end", "abc%4", std::nullopt},
      {"first digit not hex", "%G0", std::nullopt},
      {"second digit not hex", "%0g", std::nullopt},
      {"sign is not a digit", "%+1", std::nullopt},
      {"percent then escape", "%%41", std::nullopt},
      {"bad escape after good ones", "%41%4", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.what;
}

// --- UTF-8 ------------------------------------------------------------------

TEST(Utf8, ValidityAndRepair) {
  struct Case {
    const char* what;
    std::string text;
    bool valid;
    std::string repaired;
  };
  // U+FFFD, the replacement character, in UTF-8.
  const std::string R = "\xEF\xBF\xBD";
  // Repair replaces every byte of an invalid sequence with its own U+FFFD. An overlong pair
  // becomes two replacements, and an above-range four-byte sequence becomes four. Bytes of a
  // sequence cut short by an ASCII character are each replaced, and the ASCII character is kept.
  const Case cases[] = {
      {"empty", "", true, ""},
      {"ASCII", "abc", true, "abc"},
      {"two-byte", "caf\xC3\xA9", true, "caf\xC3\xA9"},
      {"three-byte", "\xE2\x82\xAC", true, "\xE2\x82\xAC"},
      {"four-byte", "\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"highest code point", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
      {"lone 0xFF", "a\xFF" "b", false, "a" + R + "b"},
      {"lone continuation", "\x80x", false, R + "x"},
      {"overlong two-byte NUL", "\xC0\x80", false, R + R},
      {"overlong three-byte", "\xE0\x80\x80", false, R + R + R},
      {"surrogate", "\xED\xA0\x80", false, R + R + R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, R + R + R + R},
      {"truncated at end", "ab\xC3", false, "ab" + R},
      {"truncated before ASCII", "\xE2\x82x", false, R + R + "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.what;
    auto fixed = repair_utf8(c.text);
    EXPECT_EQ(fixed, c.repaired) << c.what;
    // Whatever the input, the repaired text must itself check as valid.
    EXPECT_TRUE(is_valid_utf8(fixed)) << c.what;
  }
}

TEST(Utf8, TrimUnicodeWhitespace) {
  // Trimming removes Unicode white space at both ends, not only ASCII: U+3000, U+00A0, U+2003 and
  // U+2028. Zero-width space and invalid bytes are kept, and so is any space inside the text.
  const std::pair<std::string, std::string> cases[] = {
      {"  abc  ", "abc"},
      {"\t\n abc\r\n", "abc"},
      {"\xE3\x80\x80" "abc" "\xE3\x80\x80", "abc"},          // U+3000 ideographic space
      {"\xC2\xA0" "abc" "\xC2\xA0", "abc"},                  // U+00A0 no-break space
      {"\xE2\x80\x83" "abc" "\xE2\x80\xA8", "abc"},          // U+2003, U+2028
      {"a b\xE3\x80\x80" "c", "a b\xE3\x80\x80" "c"},        // inner space stays
      {"\xE3\x80\x80 \t\xC2\xA0", ""},
      {"", ""},
      {"\xE2\x80\x8B" "abc", "\xE2\x80\x8B" "abc"},          // U+200B is not white space
      {"caf\xC3\xA9 ", "caf\xC3\xA9"},
      {" \xFF ", "\xFF"},                                    // invalid bytes are not trimmed
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_unicode_whitespace(in), out) << "input [" << in << "]";
}

// --- ids, errors, crypto -------------------------------------------------------

TEST(Ids, UuidV4Format) {
  // Lowercase hex in 8-4-4-4-12 groups, the version digit 4, and a variant digit from 8 to b.
  const std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = new_uuid_v4();
    EXPECT_EQ(id.size(), 36u);
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  // 64 ids without one repeat.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Ids, NowMsIsCurrent) {
  // 2020-01-01 as a floor: a clock read in seconds or as zero would fail this.
  EXPECT_GT(now_ms(), 1577836800000);
}

// full joins each message to its cause with ": ", down the whole chain. cause gives only the next
// link.
TEST(Errors, FullJoinsCauses) {
  EXPECT_EQ(Error("alone").full(), "alone");
  EXPECT_EQ(Error("saving settings", "disk full").full(), "saving settings: disk full");
  Error chain("sending photo.jpg", Error("connection lost", Error("peer reset")));
  EXPECT_EQ(chain.full(), "sending photo.jpg: connection lost: peer reset");
  ASSERT_NE(chain.cause(), nullptr);
  EXPECT_EQ(chain.cause()->message(), "connection lost");

  // from_errno builds the message from the system's text and the number. It has no cause.
  auto e = Error::from_errno(ENOENT);
  EXPECT_NE(e.message().find("No such file"), std::string::npos) << e.message();
  EXPECT_NE(e.message().find("(os error 2)"), std::string::npos) << e.message();
  EXPECT_EQ(e.cause(), nullptr);
}

// A published test vector: the seed must derive exactly the listed public key.
TEST(Crypto, Ed25519PublicKeyRfc8032Vector1) {
  auto seed = from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  ASSERT_EQ(seed.size(), 32u);
  auto pub = ed25519_public_key(std::span<const std::uint8_t, 32>(seed.data(), 32));
  ASSERT_TRUE(pub) << pub.error().full();
  EXPECT_EQ(hex_lower(*pub), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
}

TEST(Crypto, Sha256OneShotAndStreamingAgree) {
  const char* abc_digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(hex_lower(sha256(bytes_of("abc"))), abc_digest);
  Sha256 s;
  s.update(bytes_of("a"));
  // An empty update in the middle must leave the streaming digest the same as the one-shot digest
  // of "abc".
  s.update(bytes_of(""));
  s.update(bytes_of("bc"));
  EXPECT_EQ(hex_lower(s.finish()), abc_digest);
  // The digest of empty input, computed one shot.
  EXPECT_EQ(hex_lower(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace corvanta

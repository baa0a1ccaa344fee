/*
 * Checks that parse_dotted_quad accepts four dot-separated decimal parts of 0 to 255, written
 * without leading zeros, and returns them as four bytes. It rejects each listed form that is
 * short, long, padded, signed, hex, shortened, a bare number or followed by text.
 */
#include <gtest/gtest.h>

#include "core/discovery/probe_client.hpp"

namespace corvanta {
namespace {

TEST(DottedQuad, OnlyFourPlainDecimalParts) {
  struct Accepted {
    std::string_view text;
    std::array<std::uint8_t, 4> parts;
  } accepted[] = {{"0.0.0.0", {0, 0, 0, 0}},
                  {"255.255.255.255", {255, 255, 255, 255}},
                  {"192.168.1.30", {192, 168, 1, 30}},
                  {"10.0.100.9", {10, 0, 100, 9}}};
  for (const auto& c : accepted) {
    auto parsed = parse_dotted_quad(c.text);
    // The result is tested for truth and, on failure, its error's full text is printed so a
    // failing case names its reason.
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().full();
    EXPECT_EQ(*parsed, c.parts) << c.text;
  }
  // Forms that resolvers read as some other address, and everything else.
  for (std::string_view text : {"", "1.2.3", "1.2.3.4.5", "1.2.3.4.", ".1.2.3.4", "1..3.4", "256.0.0.1", "1.2.3.1000",
                                "01.2.3.4", "1.2.3.00", "0x7f.0.0.1", "127.1", "2130706433", " 1.2.3.4", "1.2.3.4\n",
                                "1.2.3.4:80", "-1.2.3.4", "+1.2.3.4", "1.2.3.a", "localhost", "::1"}) {
    EXPECT_FALSE(parse_dotted_quad(text)) << text;
  }
  // The explicit length keeps the trailing NUL inside the input; a plain literal would stop at it
  // and parse as a valid address.
  EXPECT_FALSE(parse_dotted_quad(std::string_view("1.2.3.4\0", 8)));
}

}  // namespace
}  // namespace corvanta

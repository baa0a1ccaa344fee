/*
 * Checks the address book, which keeps for each device id every address it was seen at, and
 * listing_address, which picks the seen address a device's listing should show. The first test
 * calls note, refresh, addresses, find, expire and forget in turn on one book, so each expectation
 * depends on the state the calls before it left. The second runs a small table against one fixed
 * pair of seen addresses.
 */
#include <gtest/gtest.h>

#include "core/state/peer_addresses.hpp"

namespace corvanta {
namespace {

// Keeps the order given, so freshest-first ordering can be compared.
std::vector<std::string> ips(const std::vector<SeenAddress>& v) {
  std::vector<std::string> out;
  for (const auto& a : v) out.push_back(a.ip);
  return out;
}

TEST(AddressBook, KeepsEveryAddressFreshestFirstAndBounded) {
  AddressBook book;
  // note returns true only for an ip the device did not have yet.
  EXPECT_TRUE(book.note("d", "10.0.0.1", 53317, 100));
  EXPECT_TRUE(book.note("d", "10.0.0.2", 53317, 200));
  EXPECT_FALSE(book.note("d", "10.0.0.1", 53318, 300));  // known: refreshed, port taken
  EXPECT_EQ(ips(book.addresses("d")), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(book.find("d", "10.0.0.1")->port, 53318);

  EXPECT_TRUE(book.refresh("d", "10.0.0.2", 400));
  EXPECT_FALSE(book.refresh("d", "10.0.0.9", 400));  // a refresh never adds
  EXPECT_FALSE(book.refresh("other", "10.0.0.2", 400));
  EXPECT_EQ(ips(book.addresses("d")).front(), "10.0.0.2");

  // Seven more addresses with rising times push the count past kPerDevice; the freshest stays in
  // front and the size stops at the bound.
  for (int i = 3; i < 10; ++i) book.note("d", "10.0.0." + std::to_string(i), 1, 500 + i);
  EXPECT_EQ(book.addresses("d").size(), AddressBook::kPerDevice);
  EXPECT_EQ(ips(book.addresses("d")).front(), "10.0.0.9");

  book.expire(509 + 29, 30);  // only the newest is younger than 30
  EXPECT_EQ(ips(book.addresses("d")), (std::vector<std::string>{"10.0.0.9"}));
  book.forget("d", "10.0.0.9");
  EXPECT_TRUE(book.addresses("d").empty());
}

TEST(AddressBook, TheListingStaysWhileItsAddressIsHeard) {
  const std::vector<SeenAddress> seen = {{"10.0.0.2", 2, 1000}, {"10.0.0.1", 1, 900}};
  struct Case {
    const char* what;
    const char* listed;
    std::int64_t now;
    const char* expected;
  } cases[] = {
      {"its address still heard", "10.0.0.1", 1000, "10.0.0.1"},
      {"its address gone quiet", "10.0.0.1", 900 + 500, "10.0.0.2"},
      {"its address forgotten", "10.0.0.7", 1000, "10.0.0.2"},
  };
  for (const auto& c : cases) {
    // With a window of 500, an address last heard at 900 is quiet at 1400, so the choice falls to
    // the freshest seen address; an ip never seen does the same.
    auto place = listing_address(seen, c.listed, c.now, 500);
    ASSERT_TRUE(place) << c.what;
    EXPECT_EQ(place->ip, c.expected) << c.what;
  }
  // Nothing seen means nothing to list.
  EXPECT_FALSE(listing_address({}, "10.0.0.1", 1000, 500));
}

}  // namespace
}  // namespace corvanta

/*
 * Tests pairing below the HTTP layer: the six-digit check code, the rule that combines two
 * decisions, and the life of an incoming session through open_pair_session, settle_pair_session,
 * confirm_pair, expiry and finish_pairing. Sessions live in core->pair_sessions. When the rule
 * yields Accepted or Rejected, one pair-result and one toast are emitted and a PAIR_SETTLED entry
 * is logged, and acceptance also pins the device's fingerprint in trusted_devices. The PairingTest
 * fixture supplies an adjustable clock, an event sink and helpers such as stranger, pending and
 * log_count.
 */
#include <gtest/gtest.h>

#include <deque>

#include "core/pairing/pair_client.hpp"
#include "core/pairing/pairing.hpp"
#include "core/state/peers.hpp"
#include "core/state/protocol_log.hpp"
#include "support/pairing_fixture.hpp"

namespace corvanta {
namespace {

using test::PairingTest;

// --- the check code -----------------------------------------------------------------------

TEST(PairCode, RejectionSamplingWithInjectedDraws) {
  struct Case {
    std::deque<std::uint32_t> draws;
    std::string code;
    std::size_t used;
  };
  // The expected codes fit 100000 plus the high 32 bits of draw × 900000: 0x80000000 gives 450000,
  // so 550000, and 4773 gives 4 295 700 000, just over 2^32, so 100001. A draw is rejected when
  // the low 32 bits of the product exceed 0xDBB9FFFF. 4096 × 900000 is 0xDBBA0000, the first such
  // value, so 4096 and 4097 are both skipped.
  const Case cases[] = {
      {{0}, "100000", 1},
      {{1}, "100000", 1},
      {{0x80000000u}, "550000", 1},
      {{0x12a5}, "100001", 1},
      {{0xfffffd5bu}, "999999", 1},
      // The low word lands past 0xDBB9FFFF: the draw is biased and thrown away.
      {{0xffffffffu, 0x80000000u}, "550000", 2},
      {{4096, 4097, 0x12a5}, "100001", 3},
  };
  for (const auto& c : cases) {
    auto draws = c.draws;
    std::size_t used = 0;
    // The injected source counts its calls and hands out the queued draws in order.
    auto code = new_pair_code([&] {
      ++used;
      auto v = draws.front();
      draws.pop_front();
      return v;
    });
    EXPECT_EQ(code, c.code) << c.draws.front();
    EXPECT_EQ(used, c.used) << c.draws.front();
  }
}

TEST(PairCode, AlwaysSixDigitsInRange) {
  std::uint32_t x = 0x12345678;
  for (int i = 0; i < 20000; ++i) {
    // A linear congruential sequence gives 20 000 varied draws. Comparing strings works as an
    // ordering here because every code has six digits.
    auto code = new_pair_code([&] { return x = x * 1664525u + 1013904223u; });
    ASSERT_EQ(code.size(), 6u) << code;
    ASSERT_GE(code, "100000");
    ASSERT_LE(code, "999999");
  }
  // The overload without a source must also give six digits.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(new_pair_code().size(), 6u);
}

TEST(PairSettlement, RuleTable) {
  using D = std::optional<bool>;
  struct Case {
    D local, peer;
    Settlement outcome;
  };
  // Accepted needs both decisions true. Any false decision rejects at once, even while the other
  // is missing; otherwise the session stays Pending.
  const Case cases[] = {
      {{}, {}, Settlement::Pending},          {{}, true, Settlement::Pending},
      {{}, false, Settlement::Rejected},      {false, {}, Settlement::Rejected},
      {false, true, Settlement::Rejected},    {false, false, Settlement::Rejected},
      {true, {}, Settlement::Pending},        {true, true, Settlement::Accepted},
      {true, false, Settlement::Rejected},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(settlement_of(c.local, c.peer), c.outcome)
        << (c.local ? (*c.local ? "accept" : "reject") : "none") << "/"
        << (c.peer ? (*c.peer ? "accept" : "reject") : "none");
  }
}

// --- sessions -----------------------------------------------------------------------------

TEST_F(PairingTest, OpenedSessionPromptsAndExpiresOnItsOwnClock) {
  // The session is incoming and expires 60 000 ms after the fixture clock.
  auto s = open_pair_session(core, stranger("p1"), "123456");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->expiresAt, clock.load() + 60'000);
  EXPECT_EQ(s->pairId.size(), 36u);

  auto prompts = sink->payloads("pair-prompt");
  ASSERT_EQ(prompts.size(), 1u);
  // The prompt payload is expected to begin with the code key.
  EXPECT_EQ(prompts[0].begin().key(), "code");
  EXPECT_EQ(prompts[0]["mode"], "incoming");
  EXPECT_EQ(prompts[0]["targetDevice"]["id"], "p1");
  EXPECT_EQ(prompts[0]["expiresAt"], s->expiresAt);

  // At expiresAt exactly a decision still counts; an accept alone settles nothing.
  clock = s->expiresAt;
  // The peer's accept returns "accepted", but with no local decision the rule gives Pending, so no
  // pair-result appears yet.
  EXPECT_EQ(settle_pair_session(core, s->pairId, true), "accepted");
  EXPECT_TRUE(pending(s->pairId));
  EXPECT_EQ(sink->count("pair-result"), 0u);

  // One ms past expiry the decision is refused as timed out and the session dropped, so a retry
  // finds no session. This path emits no pair-result.
  clock = s->expiresAt + 1;
  auto late = settle_pair_session(core, s->pairId, true);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "配对会话已超时");
  EXPECT_FALSE(pending(s->pairId));
  EXPECT_EQ(settle_pair_session(core, s->pairId, true).error().message(), "配对会话不存在或已过期");
  EXPECT_EQ(sink->count("pair-result"), 0u);
}

// Only the pairing's own device may decide it: a confirm from any other address is answered
// as an unknown pairing and changes nothing.
TEST_F(PairingTest, DecisionFromAnotherAddressIsRefused) {
  auto s = open_pair_session(core, stranger("p1", "10.0.0.7"), "123456");
  ASSERT_TRUE(s);
  // The local accept is set directly, so a valid peer accept would settle the session.
  core->pair_sessions.write([&](auto& m) { m[s->pairId].localDecision = true; });
  auto forged = settle_pair_session(core, s->pairId, true, "10.0.0.8");
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().message(), "配对会话不存在或已过期");
  EXPECT_TRUE(pending(s->pairId));
  EXPECT_EQ(sink->count("pair-result"), 0u);

  EXPECT_EQ(settle_pair_session(core, s->pairId, true, "10.0.0.7"), "accepted");
  EXPECT_EQ(sink->count("pair-result"), 1u);
}

// Each decision arrives either as the own user's confirm (posted to a device that is not
// there, so only the local settlement remains) or as the other device's confirm.
TEST_F(PairingTest, SettlementOrders) {
  struct Step {
    bool local;
    bool accept;
  };
  struct Case {
    std::vector<Step> steps;
    bool accepted;
  };
  const Case cases[] = {
      {{{true, true}, {false, true}}, true},  {{{false, true}, {true, true}}, true},
      {{{true, false}}, false},               {{{false, false}}, false},
      {{{true, true}, {false, false}}, false}, {{{false, true}, {true, false}}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    sink->clear();
    DeviceInfo who = stranger("dev-" + std::to_string(n++), "127.0.0.1");
    // confirm_pair's post fails on port 1, yet the call still succeeds and the local decision is
    // kept.
    who.port = 1;  // nothing listens there
    auto s = open_pair_session(core, who, "654321");
    ASSERT_TRUE(s);
    for (const auto& step : c.steps) {
      if (step.local) {
        EXPECT_TRUE(run(confirm_pair(core, s->pairId, step.accept)));
      } else {
        // The return value is the word for the decision given, not the outcome. In the
        // accept-then-reject case the peer's step returns "accepted" although the pairing ends
        // rejected.
        EXPECT_EQ(settle_pair_session(core, s->pairId, step.accept), step.accept ? "accepted" : "rejected");
      }
    }
    EXPECT_FALSE(pending(s->pairId));
    auto results = sink->payloads("pair-result");
    ASSERT_EQ(results.size(), 1u);
    // The payload is compared as dumped text, so keys and values must match exactly.
    EXPECT_EQ(dump(results[0]), dump(Json{{"accepted", c.accepted},
                                          {"deviceId", who.id},
                                          {"deviceName", who.name},
                                          {"pairId", s->pairId},
                                          {"settled", true}}));
    auto toasts = sink->payloads("toast");
    ASSERT_EQ(toasts.size(), 1u);
    // Acceptance toasts at success level, rejection at info.
    EXPECT_EQ(toasts[0]["level"], c.accepted ? "success" : "info");
    auto row = get_trusted_device(core->db, who.id);
    EXPECT_EQ(row.has_value(), c.accepted);
    if (row) {
      EXPECT_EQ(row->fingerprint, who.publicKeyFingerprint);
      // paired_at is the fixture clock at settlement.
      EXPECT_EQ(row->paired_at, clock.load());
      auto listed = get_peer(*core, who.id);
      ASSERT_TRUE(listed);
      EXPECT_TRUE(listed->isPaired && listed->isTrusted);
    }
  }
  // Every case, accepted or rejected, writes one PAIR_SETTLED entry, six in all.
  EXPECT_EQ(log_count("PAIR_SETTLED"), std::size(cases));
}

TEST_F(PairingTest, OneSidedAcceptanceTimesOut) {
  // A 50 ms timeout lets a session holding a single acceptance expire quickly.
  pairing_process_state().set_timeout(std::chrono::milliseconds(50));
  for (bool local : {false, true}) {
    sink->clear();
    auto s = open_pair_session(core, stranger(local ? "a" : "b"), "111111");
    ASSERT_TRUE(s);
    // Each round sets one side's acceptance directly, the peer's first and then the local one;
    // neither alone settles.
    core->pair_sessions.write([&](auto& m) {
      (local ? m[s->pairId].localDecision : m[s->pairId].peerDecision) = true;
    });
    // The timeout reports accepted false and settled true, with no toast and no trusted row.
    ASSERT_TRUE(test::wait_for([&] { return sink->count("pair-result") == 1; }));
    auto r = sink->payloads("pair-result")[0];
    EXPECT_EQ(r["accepted"], false);
    EXPECT_EQ(r["settled"], true);
    EXPECT_EQ(r["pairId"], s->pairId);
    EXPECT_FALSE(pending(s->pairId));
    EXPECT_EQ(sink->count("toast"), 0u);
    EXPECT_FALSE(get_trusted_device(core->db, s->targetDevice.id));
  }
  auto log = protocol_log_snapshot(*core);
  ASSERT_FALSE(log.empty());
  // The latest entry is a PAIR_TIMEOUT error, and the two rounds leave two such entries.
  EXPECT_EQ(log[0].action, "PAIR_TIMEOUT");
  EXPECT_EQ(log[0].status, "ERROR");
  EXPECT_EQ(log_count("PAIR_TIMEOUT"), 2u);
}

TEST_F(PairingTest, TimeOutLeavesSettledPairingsAlone) {
  auto s = open_pair_session(core, stranger("p"), "222222");
  ASSERT_TRUE(s);
  // expire_pair_session returns false for an unknown id and for an already settled session, and
  // logs no timeout for either.
  EXPECT_FALSE(expire_pair_session(*core, "no-such-pairing"));
  ASSERT_TRUE(settle_pair_session(core, s->pairId, false));
  EXPECT_FALSE(expire_pair_session(*core, s->pairId));
  EXPECT_EQ(log_count("PAIR_TIMEOUT"), 0u);
}

TEST_F(PairingTest, PairingAgainKeepsPairedAt) {
  const std::int64_t first = clock.load();
  for (int round = 0; round < 2; ++round) {
    DeviceInfo who = stranger("same");
    // The second round brings a new name and fingerprint for the same id.
    who.name = round == 0 ? "Old name" : "New name";
    who.publicKeyFingerprint = round == 0 ? "SHA256:old" : "SHA256:new";
    auto s = open_pair_session(core, who, "333333");
    ASSERT_TRUE(s);
    core->pair_sessions.write([&](auto& m) { m[s->pairId].localDecision = true; });
    ASSERT_TRUE(settle_pair_session(core, s->pairId, true));
    // Advancing the clock between rounds would show if the second pairing overwrote paired_at.
    clock += 5'000;
  }
  auto row = get_trusted_device(core->db, "same");
  ASSERT_TRUE(row);
  // Name and fingerprint follow the latest pairing, while paired_at keeps the first one's time.
  EXPECT_EQ(row->name, "New name");
  EXPECT_EQ(row->fingerprint, "SHA256:new");
  EXPECT_EQ(row->paired_at, first);
}

TEST_F(PairingTest, SettledFromBothSidesAtOnceIsReportedOnce) {
  auto s = open_pair_session(core, stranger("twice"), "444444");
  ASSERT_TRUE(s);
  PairSession both = *s;
  both.localDecision = true;
  both.peerDecision = true;
  // The second call with the same fully accepted session must emit nothing more, so the result,
  // toast and log entry each appear once.
  finish_pairing(*core, both);
  finish_pairing(*core, both);
  EXPECT_EQ(sink->count("pair-result"), 1u);
  EXPECT_EQ(sink->count("toast"), 1u);
  EXPECT_EQ(log_count("PAIR_SETTLED"), 1u);
}

TEST_F(PairingTest, PendingIncomingPairingsAreBounded) {
  // The device's own requests are not what strangers make it hold.
  for (int i = 0; i < 20; ++i) {
    PairSession own;
    own.pairId = "own-" + std::to_string(i);
    own.targetDevice = stranger("t" + std::to_string(i), "10.0.0.1");
    own.expiresAt = clock.load() + 60'000;
    store_requested_session(core, own);
  }
  auto open_from = [&](const std::string& ip) { return open_pair_session(core, stranger("x", ip), "555555"); };
  std::vector<std::string> first_four;
  for (int i = 0; i < 4; ++i) {
    auto s = open_from("10.0.0.1");
    ASSERT_TRUE(s);
    first_four.push_back(s->pairId);
  }
  // The fifth from one address is refused with kPairBusyText, while another address still has
  // room.
  auto fifth = open_from("10.0.0.1");
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error().message(), kPairBusyText);
  EXPECT_FALSE(pair_capacity_left(*core, "10.0.0.1"));
  EXPECT_TRUE(pair_capacity_left(*core, "10.0.0.2"));

  for (int i = 0; i < 12; ++i) ASSERT_TRUE(open_from("10.0.1." + std::to_string(i / 4)));
  EXPECT_FALSE(open_from("10.0.2.1"));
  EXPECT_EQ(sink->count("pair-prompt"), 16u);

  // A settled pairing makes room again.
  ASSERT_TRUE(settle_pair_session(core, first_four[0], false));
  EXPECT_TRUE(open_from("10.0.0.1"));
}

}  // namespace
}  // namespace corvanta

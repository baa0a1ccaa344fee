/*
 * Runs two full instances, A and B, in one process over loopback and drives the requester side of
 * pairing. request_pair sends A's request to B, confirm_pair records a user's decision and posts
 * it to the other side, and a pairing settles once the two decisions allow it. CannedPeer is an
 * HTTP server whose /api/pair reply the test writes or delays, so malformed answers, a skewed
 * clock and a silent peer can be tried against A. pairing_process_state is shared by the whole
 * process, so it is reset before and after each test to keep a clock or deadline override from
 * reaching the next one.
 */
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/http/router.hpp"
#include "core/http/server.hpp"
#include "core/pairing/pair_client.hpp"
#include "core/pairing/pairing.hpp"
#include "core/state/peers.hpp"
#include "core/state/protocol_log.hpp"
#include "core/state/store.hpp"
#include "core/util/ids.hpp"
#include "support/send_fixture.hpp"

namespace corvanta {
namespace {

using test::PeerInstance;

// A and B in this process over loopback; A lists B.
class PairClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pairing_process_state().reset();
    a = std::make_unique<PeerInstance>(dir.path() / "a", "Alpha");
    b = std::make_unique<PeerInstance>(dir.path() / "b", "Beta");
    // Only A lists B; B learns of A from the incoming request, so only A can start a pairing here.
    upsert_peer(*a->core, b->as_peer());
  }
  void TearDown() override {
    // The instances are destroyed before the shared state is reset, so their runtimes have stopped
    // first.
    a.reset();
    b.reset();
    pairing_process_state().reset();
  }

  // Returns a copy taken under the map's read access, so the caller can inspect it after the lock
  // is released. It returns nullopt once the session is gone.
  static std::optional<PairSession> pending(PeerInstance& p, const std::string& pairId) {
    return p.core->pair_sessions.read([&](const auto& m) -> std::optional<PairSession> {
      auto it = m.find(pairId);
      if (it == m.end()) return std::nullopt;
      return it->second;
    });
  }

  Result<PairSession> request(PeerInstance& from, const std::string& id) {
    // run drives the coroutine on the instance's runtime and returns its result.
    return from.run(request_pair(from.core, id));
  }
  void confirm(PeerInstance& on, const std::string& pairId, bool accept) {
    auto r = on.run(confirm_pair(on.core, pairId, accept));
    EXPECT_TRUE(r) << r.error().full();
  }

  static bool result_reached(PeerInstance& p, bool accepted) {
    // Waits until exactly one pair-result with the expected accepted value exists, so a result
    // reported twice also keeps this false.
    return test::wait_for([&] {
      auto r = p.sink->payloads("pair-result");
      return r.size() == 1 && r[0]["accepted"] == accepted;
    });
  }

  test::TempDir dir;
  std::unique_ptr<PeerInstance> a, b;
};

TEST_F(PairClientTest, BothAcceptAndPinEachOther) {
  auto s = request(*a, b->core->device_id);
  ASSERT_TRUE(s) << s.error().full();
  auto asked = pending(*a, s->pairId);
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->targetDevice.id, b->core->device_id);
  auto a_prompt = a->sink->payloads("pair-prompt");
  auto b_prompt = b->sink->payloads("pair-prompt");
  ASSERT_EQ(a_prompt.size(), 1u);
  ASSERT_EQ(b_prompt.size(), 1u);
  EXPECT_EQ(a_prompt[0]["mode"], "requesting");
  EXPECT_EQ(b_prompt[0]["mode"], "incoming");
  // Both prompts carry the same code so the two users can compare it, and B's prompt names A as
  // the device to decide on.
  EXPECT_EQ(a_prompt[0]["code"], s->code);
  EXPECT_EQ(b_prompt[0]["code"], s->code);
  EXPECT_EQ(b_prompt[0]["pairId"], s->pairId);
  EXPECT_EQ(b_prompt[0]["targetDevice"]["id"], a->core->device_id);

  // A's acceptance alone trusts nobody.
  confirm(*a, s->pairId, true);
  EXPECT_FALSE(get_trusted_device(a->core->db, b->core->device_id));
  EXPECT_FALSE(get_trusted_device(b->core->db, a->core->device_id));
  // A's decision goes to B as a POST and is logged on A with the accept wording.
  EXPECT_EQ(a->log_entries("POST /api/pair")[0].summary, "已回传配对决定: 同意");

  confirm(*b, s->pairId, true);
  // B's acceptance completes both decisions, and each side then reports one pair-result.
  ASSERT_TRUE(result_reached(*a, true));
  ASSERT_TRUE(result_reached(*b, true));
  auto at_a = get_trusted_device(a->core->db, b->core->device_id);
  auto at_b = get_trusted_device(b->core->db, a->core->device_id);
  ASSERT_TRUE(at_a && at_b);
  // Each side pins the fingerprint of the other instance's own identity.
  EXPECT_EQ(at_a->fingerprint, b->core->fingerprint);
  EXPECT_EQ(at_b->fingerprint, a->core->fingerprint);
  EXPECT_TRUE(get_peer(*a->core, b->core->device_id)->isTrusted);
  EXPECT_TRUE(get_peer(*b->core, a->core->device_id)->isTrusted);
  // Settled sessions are removed on both instances.
  EXPECT_FALSE(pending(*a, s->pairId) || pending(*b, s->pairId));
}

TEST_F(PairClientTest, EitherSideRejects) {
  for (bool requester_rejects : {true, false}) {
    SCOPED_TRACE(requester_rejects);
    // The sinks are cleared because the loop runs two pairings and result_reached expects exactly
    // one result.
    a->sink->clear();
    b->sink->clear();
    auto s = request(*a, b->core->device_id);
    ASSERT_TRUE(s) << s.error().full();
    PeerInstance& first = requester_rejects ? *a : *b;
    PeerInstance& other = requester_rejects ? *b : *a;
    // One rejection settles both sides at once without waiting for the other user.
    confirm(first, s->pairId, false);
    ASSERT_TRUE(result_reached(first, false));
    ASSERT_TRUE(result_reached(other, false));
    EXPECT_FALSE(pending(*a, s->pairId) || pending(*b, s->pairId));
    // The other user deciding later finds nothing to decide.
    auto late = other.run(confirm_pair(other.core, s->pairId, true));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "配对会话不存在或已过期");
  }
  EXPECT_FALSE(get_trusted_device(a->core->db, b->core->device_id));
  EXPECT_FALSE(get_trusted_device(b->core->db, a->core->device_id));
}

TEST_F(PairClientTest, UnlistedDeviceIsNotAsked) {
  // The target is looked up in A's discovery list, so an unlisted id fails before anything is
  // logged.
  auto s = request(*a, "cv-nobody");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "对端不在发现列表中");
  EXPECT_TRUE(protocol_log_snapshot(*a->core).empty());
}

TEST_F(PairClientTest, PeersRefusalsReachTheUser) {
  // Four pending requests from A use up B's allowance for one address. The fifth is refused with
  // 429, and the peer's body is appended to the message.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(request(*a, b->core->device_id));
  auto busy = request(*a, b->core->device_id);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().message().starts_with("对端拒绝配对 (429 Too Many Requests): ")) << busy.error().message();
  EXPECT_NE(busy.error().message().find(kPairBusyText), std::string::npos);
  // The refusal is logged on A as an error with the same text the caller received.
  auto log = a->log_entries("POST /api/pair");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0].status, "ERROR");
  EXPECT_EQ(log[0].summary, busy.error().message());

  // B now pins A under a different fingerprint (columns id, name, fingerprint, paired_at).
  // Clearing B's sessions removes the capacity limit, so the pin is what refuses the request.
  b->sql("INSERT INTO trusted_devices VALUES('" + a->core->device_id + "','Alpha','SHA256:someone-else',1)");
  b->core->pair_sessions.write([](auto& m) { m.clear(); });
  auto pinned = request(*a, b->core->device_id);
  ASSERT_FALSE(pinned);
  EXPECT_TRUE(pinned.error().message().starts_with("对端拒绝配对 (403 Forbidden): {\"success\":false"))
      << pinned.error().message();
}

// A peer whose answers this test writes, or which never answers.
class CannedPeer {
 public:
  // The router answers POST /api/pair with answer as a 200 JSON body, after a 30-second wait when
  // hang is set. The listener is served on the peer's own runtime.
  CannedPeer() {
    auto router = std::make_shared<Router>();
    // The handler captures this, so hang and answer are read when each request arrives, not when
    // the route is added.
    router->add("POST", "/api/pair", [this](ServerRequest&) -> boost::asio::awaitable<ServerResponse> {
      if (hang) {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::seconds(30));
        co_await t.async_wait(boost::asio::use_awaitable);
      }
      co_return ServerResponse::json(200, answer);
    });
    auto listener = bind_first_free(runtime, 0, 0);
    if (!listener) throw std::runtime_error("no port");
    port = (*listener)->port();
    // The coroutine is a captureless lambda that takes listener, router and runtime as parameters,
    // so they are stored in the coroutine frame and outlive this statement. Captures would live in
    // the temporary lambda object, which is gone once the statement ends.
    spawn_on(runtime.executor(), [](std::shared_ptr<HttpListener> l, std::shared_ptr<const Router> r,
                                    Runtime* rt) -> boost::asio::awaitable<void> {
      co_await serve(l, r, *rt);
    }(*listener, router, &runtime));
  }
  // Shutting down the runtime stops the handler, which uses this, before the members it reads are
  // destroyed.
  ~CannedPeer() { runtime.shutdown(); }

  DeviceInfo device() const {
    DeviceInfo d;
    d.id = "canned";
    d.name = "Canned";
    d.ip = "127.0.0.1";
    d.port = port;
    d.publicKeyFingerprint = "SHA256:canned";
    return d;
  }

  std::atomic<bool> hang{false};
  std::string answer;  // set before the peer is asked
  std::uint16_t port = 0;

 private:
  Runtime runtime{1, 1};
};

TEST_F(PairClientTest, RequesterKeepsTimeByItsOwnClock) {
  // The requester's clock is set far from the peer's; every expiry below is checked against this
  // value.
  std::atomic<std::int64_t> now{1'800'000'000'000};
  pairing_process_state().set_clock([&] { return now.load(); });
  CannedPeer peer;
  upsert_peer(*a->core, peer.device());
  struct Case {
    std::string answer;
    std::string error;  // a prefix; empty when the pairing opens
  };
  const Case cases[] = {
      // The peer's clock reads 1970: its expiry must not void the pairing at once.
      {R"({"success":false,"pairId":"p","code":"123456","status":"x","expiresAt":1000})", ""},
      {R"({"success":true,"pairId":"p","status":"pending"})", "对端未返回核对码"},
      {R"({"success":true,"pairId":"p","code":"123456"})", "配对响应解析失败: "},
      {R"({"success":true,"pairId":"p","pairId":"q","code":"1","status":"s"})", "配对响应解析失败: "},
  };
  // Only the first answer opens a session. A reply lacking code is readable but refused, while one
  // lacking status or repeating pairId cannot be read at all.
  for (const auto& c : cases) {
    peer.answer = c.answer;
    auto s = request(*a, "canned");
    if (!c.error.empty()) {
      ASSERT_FALSE(s) << c.answer;
      EXPECT_TRUE(s.error().message().starts_with(c.error)) << s.error().message();
      continue;
    }
    ASSERT_TRUE(s) << s.error().full();
    EXPECT_EQ(s->pairId, "p");
    EXPECT_EQ(s->code, "123456");
    // The expiry is A's now plus 60 000 ms, that is 1 800 000 060 000, ignoring the peer's
    // expiresAt of 1000 and its success flag.
    EXPECT_EQ(s->expiresAt, now.load() + 60'000);
    ASSERT_TRUE(pending(*a, "p"));
    EXPECT_EQ(pending(*a, "p")->expiresAt, now.load() + 60'000);
    // 59 000 ms later is still before the expiry, so the local accept is kept and the session
    // waits for the peer.
    now += 59'000;
    confirm(*a, "p", true);
    EXPECT_TRUE(pending(*a, "p"));  // in time, waiting for the peer's decision
  }
}

TEST_F(PairClientTest, SilentPeerCostsNoMoreThanTheDeadline) {
  // Short deadlines make a peer that hangs 30 seconds fail in well under a second.
  pairing_process_state().set_deadlines({std::chrono::milliseconds(300), std::chrono::milliseconds(300)});
  CannedPeer peer;
  peer.hang = true;
  upsert_peer(*a->core, peer.device());
  auto s = request(*a, "canned");
  ASSERT_FALSE(s);
  // The failure names the peer's address and port.
  EXPECT_TRUE(s.error().message().starts_with("无法连接对端 127.0.0.1:" + std::to_string(peer.port) + ": "))
      << s.error().message();
  auto log = a->log_entries("POST /api/pair");
  ASSERT_EQ(log.size(), 1u);
  // The request's log entry stays PENDING even though the request failed.
  EXPECT_EQ(log[0].status, "PENDING");

  // A decision that cannot be delivered is logged, and a rejection still settles here.
  PairSession open;
  // The requested session is stored directly because the silent peer never answers a real request.
  open.pairId = "silent";
  open.targetDevice = peer.device();
  open.code = "123456";
  open.expiresAt = now_ms() + 60'000;
  store_requested_session(a->core, open);
  // Posting the decision to the hanging peer fails within the deadline and is logged as an error.
  // The rejection still settles on A and reports a pair-result.
  confirm(*a, "silent", false);
  log = a->log_entries("POST /api/pair");
  EXPECT_EQ(log[0].status, "ERROR");
  EXPECT_TRUE(log[0].summary.starts_with("回传配对决定失败: ")) << log[0].summary;
  EXPECT_TRUE(result_reached(*a, false));
}

}  // namespace
}  // namespace corvanta

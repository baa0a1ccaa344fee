/*
 * Exercises the add_manual_peer and remove_manual_peer commands and the start-up probing of saved
 * manual peers. The peers are real loopback servers (ServedApp) or a FakeProbePeer whose probe
 * answer is set for each case. A manual add checks the IP, logs a PENDING probe entry and POSTs
 * /api/probe. On success it keeps a manual-peer row, lists the peer and emits peers-updated; a
 * failure leaves no row, listing or event. The helpers read the protocol log and the manual-peer
 * table, so each test can check both the outcome and the log's trail.
 */
#include <gtest/gtest.h>

#include <future>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "core/discovery/probe_client.hpp"
#include "core/server/peer_service.hpp"
#include "core/state/store.hpp"
#include "served_app.hpp"

namespace corvanta {
namespace {

using test::AppFixture;
using test::NetApp;
using test::ServedApp;

// protocol_log_snapshot is read here as newest first, so walking it in reverse and keeping only
// probe actions yields them in logging order, e.g. PENDING then OK.
std::vector<ProtocolLogEntry> probe_entries(const AppCore& core) {
  std::vector<ProtocolLogEntry> out;
  auto all = protocol_log_snapshot(core);
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (it->action == "POST /api/probe") out.push_back(*it);
  }
  return out;  // oldest first
}

// Port 0 asks the OS for a free port; the acceptor closes when the function returns, leaving a
// port with nothing listening on it.
std::uint16_t closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

std::vector<ManualPeerRow> rows(AppCore& core) { return list_manual_peer_rows(core.db); }

// name defaults to empty, which an add treats like a blank name: the peer's own name is stored.
Json add_args(const std::string& ip, std::uint16_t port, const std::string& name = "") {
  return Json{{"ip", ip}, {"port", port}, {"name", name}};
}

// A failed add leaves the two log entries and nothing else.
void expect_nothing_kept(AppFixture& app) {
  EXPECT_TRUE(rows(*app.core).empty());
  EXPECT_TRUE(list_peers(*app.core).empty());
  EXPECT_TRUE(app.sink->named("peers-updated").empty());
}

TEST(ManualPeerCommands, AddProbesKeepsAndAnswersTheGivenAddress) {
  ServedApp peer("Desk");
  NetApp app;
  // A name made only of blanks counts as no name.
  auto reply = app.call("add_manual_peer", add_args("127.0.0.1", peer.port, " \t "));
  ASSERT_TRUE(reply && reply->ok) << reply->body;
  auto device = Json::parse(reply->body);
  // The reply describes the probed device as it answered, with the address as given and isManual
  // set.
  EXPECT_EQ(device["id"], peer.core->device_id);
  EXPECT_EQ(device["name"], "Desk");
  EXPECT_EQ(device["publicKeyFingerprint"], peer.core->fingerprint);
  EXPECT_EQ(device["ip"], "127.0.0.1");
  EXPECT_EQ(device["port"], peer.port);
  EXPECT_EQ(device["isManual"], true);

  // A blank name stores the peer's own.
  ASSERT_EQ(rows(*app.core).size(), 1u);
  EXPECT_EQ(rows(*app.core)[0].name, "Desk");
  auto listed = get_peer(*app.core, peer.core->device_id);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->isManual);
  // One add emits exactly one peers-updated.
  EXPECT_EQ(app.sink->named("peers-updated").size(), 1u);
  // The asked peer learned of us from the probe.
  EXPECT_TRUE(get_peer(*peer.core, app.core->device_id));

  // Two probe entries: PENDING is written before the request and OK after it; the first summary
  // names the address and the second names the peer and the address.
  auto entries = probe_entries(*app.core);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].status, "PENDING");
  EXPECT_EQ(entries[0].summary, "手动直连探测 127.0.0.1:" + std::to_string(peer.port));
  EXPECT_EQ(entries[1].status, "OK");
  EXPECT_EQ(entries[1].summary, "手动直连成功: Desk (127.0.0.1:" + std::to_string(peer.port) + ")");

  // Again with a padded name: one row, the name as typed.
  ASSERT_TRUE(app.call("add_manual_peer", add_args("127.0.0.1", peer.port, " Box ")).value().ok);
  ASSERT_EQ(rows(*app.core).size(), 1u);
  EXPECT_EQ(rows(*app.core)[0].name, " Box ");
  // The listing keeps the name the peer reported; only the stored row takes the typed name.
  EXPECT_EQ(get_peer(*app.core, peer.core->device_id)->name, "Desk");
}

TEST(ManualPeerCommands, AnIpThatIsNotADecimalDottedQuadFailsBeforeAnythingIsSent) {
  NetApp app;
  // Each form is rejected by the address check alone: shorthand, hex, octal, leading zeros,
  // out-of-range octets, padding, extra or missing parts, signs, suffixes, IPv6, empty text and
  // non-ASCII digits.
  for (std::string ip : {"localhost", "127.1", "0x7f.0.0.1", "0177.0.0.1", "127.0.0.01", "256.1.1.1", " 127.0.0.1",
                         "127.0.0.1 ", "127.0.0.1.", "1.2.3.4.5", "1..2.3", "+1.2.3.4", "127.0.0.1/x", "::1", "",
                         "١٢٧.0.0.1"}) {
    SCOPED_TRACE(ip);
    // The log is cleared for each address so that the two-entry count applies to this attempt
    // alone.
    reset_protocol_log(*app.core);
    auto reply = app.call("add_manual_peer", add_args(ip, 9));
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->ok);
    EXPECT_TRUE(reply->body.starts_with("无法连接 " + ip + ":9 —— IP 地址")) << reply->body;
    auto entries = probe_entries(*app.core);
    // Even a rejected address leaves a PENDING and an ERROR entry, and the ERROR summary is the
    // reply text itself.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].status, "ERROR");
    EXPECT_EQ(entries[1].summary, reply->body);
  }
  expect_nothing_kept(app);
}

TEST(ManualPeerCommands, AnUnreachablePortFailsWithTheClientsReason) {
  NetApp app;
  const std::uint16_t closed = closed_port();
  auto reply = app.call("add_manual_peer", add_args("127.0.0.1", closed));
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->ok);
  const std::string prefix = "无法连接 127.0.0.1:" + std::to_string(closed) + " —— ";
  // Only the prefix is fixed; the connection error after it comes from the client, so the test
  // only requires it to be non-empty.
  EXPECT_TRUE(reply->body.starts_with(prefix) && reply->body.size() > prefix.size()) << reply->body;
  auto entries = probe_entries(*app.core);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].status, "PENDING");
  EXPECT_EQ(entries[1].status, "ERROR");
  expect_nothing_kept(app);
}

TEST(ManualPeerCommands, AnAnswerFromAKeyOtherThanThePinnedOneIsRefused) {
  ServedApp peer("Desk");
  NetApp app;
  // Pinning a different fingerprint to the peer's id makes the peer's real fingerprint mismatch
  // the trusted row.
  app.core->db.write([&](Database& db) {
    ASSERT_TRUE(db.exec("INSERT INTO trusted_devices VALUES('" + peer.core->device_id + "','Desk','SHA256:old',1)"));
  });
  auto reply = app.call("add_manual_peer", add_args("127.0.0.1", peer.port, "Desk"));
  ASSERT_TRUE(reply);
  // The reply is exactly the pin refusal text built from the id, the pinned fingerprint and the
  // offered fingerprint.
  EXPECT_EQ(*reply, CommandReply::error(pin_refusal_text(peer.core->device_id, "SHA256:old", peer.core->fingerprint)));
  expect_nothing_kept(app);
}

// A stand-in peer whose probe answer the test sets.
struct FakeProbePeer {
  explicit FakeProbePeer(Runtime& runtime) {
    auto router = std::make_shared<Router>();
    // The handler captures the shared_ptr, not the response, so assigning through answer later
    // changes what each following probe returns.
    router->add("POST", "/api/probe", [answer = answer](ServerRequest&) -> boost::asio::awaitable<ServerResponse> {
      co_return *answer;
    });
    port = test::serve_on_free_port(runtime, router);
  }
  std::shared_ptr<ServerResponse> answer = std::make_shared<ServerResponse>();
  std::uint16_t port = 0;
};

TEST(ManualPeerCommands, AnswersThatAreNotADeviceAreNamed) {
  NetApp app;
  FakeProbePeer fake(*app.runtime);
  // Starting from this app's own valid device description with another id, each variant breaks one
  // thing, so the refusal comes from that field alone.
  Json device = device_info_value(self_device_info(*app.core));
  device["id"] = "cv-other";
  Json no_fingerprint = device;
  no_fingerprint.erase("publicKeyFingerprint");
  Json bad_type = device;
  bad_type["type"] = "toaster";

  // For the non-JSON body the expected start is empty, so only the check that the reply is not a
  // connection failure applies.
  struct Case {
    ServerResponse answer;
    std::string expected_start;
  } cases[] = {
      {ServerResponse::json(404, "{}"), "对端返回 HTTP 404 Not Found"},
      {ServerResponse::json(200, "not json"), ""},
      {ServerResponse::json(200, R"({"success":true})"), "对端响应格式异常: "},
      {ServerResponse::json(200, dump(Json{{"device", no_fingerprint}})), "对端响应格式异常: "},
      {ServerResponse::json(200, dump(Json{{"device", bad_type}})), "对端响应格式异常: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.body);
    reset_protocol_log(*app.core);
    *fake.answer = c.answer;
    auto reply = app.call("add_manual_peer", add_args("127.0.0.1", fake.port));
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->ok);
    // None of these may be reported with the connection-failure prefix.
    EXPECT_TRUE(reply->body.starts_with(c.expected_start) && !reply->body.starts_with("无法连接")) << reply->body;
    // Only the PENDING entry: these are answers, not lost connections.
    EXPECT_EQ(probe_entries(*app.core).size(), 1u);
  }
  expect_nothing_kept(app);
}

// The sink is cleared after setup so that the peers-updated count covers only the removals.
TEST(ManualPeerCommands, RemoveDropsOnlyWhatTheUserAdded) {
  ServedApp peer("Desk");
  NetApp app;
  ASSERT_TRUE(app.call("add_manual_peer", add_args("127.0.0.1", peer.port)).value().ok);
  DeviceInfo discovered = peer.as_peer();
  discovered.id = "cv-found-by-discovery";
  discovered.publicKeyFingerprint = "SHA256:x";
  upsert_peer(*app.core, discovered);
  app.sink->clear();

  // Removing by address drops the manual row and the manual listing, while the peer found by
  // discovery stays.
  EXPECT_EQ(app.call("remove_manual_peer", Json{{"ip", "127.0.0.1"}, {"port", peer.port}}), CommandReply::null());
  EXPECT_TRUE(rows(*app.core).empty());
  auto left = list_peers(*app.core);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, "cv-found-by-discovery");
  EXPECT_EQ(app.sink->named("peers-updated").size(), 1u);

  // Nothing at that address: still answered and announced.
  EXPECT_EQ(app.call("remove_manual_peer", Json{{"ip", "10.9.9.9"}, {"port", 1}}), CommandReply::null());
  EXPECT_EQ(app.sink->named("peers-updated").size(), 2u);
  EXPECT_EQ(list_peers(*app.core).size(), 1u);
}

// Binds the service ports 53317.. like the program: app tests hold the port lock.
TEST(ManualPeerStartup, SavedPeersAreProbedBeforeTheReadyToast) {
  // Three saved rows: one peer that answers, one closed port, and one whose id is pinned to
  // another fingerprint.
  ServedApp answering("Desk");
  ServedApp impostor("Impostor");
  NetApp app;
  const std::uint16_t closed = closed_port();
  ASSERT_TRUE(add_manual_peer_row(app.core->db, "127.0.0.1", answering.port, "Saved"));
  ASSERT_TRUE(add_manual_peer_row(app.core->db, "127.0.0.1", closed, "Gone"));
  ASSERT_TRUE(add_manual_peer_row(app.core->db, "127.0.0.1", impostor.port, "Pinned"));
  app.core->db.write([&](Database& db) {
    ASSERT_TRUE(db.exec("INSERT INTO trusted_devices VALUES('" + impostor.core->device_id + "','x','SHA256:old',1)"));
  });

  // startup_task runs on the app's executor; use_future lets the test block for up to 30 seconds,
  // and get() rethrows any exception the task ended with.
  auto done = boost::asio::co_spawn(app.runtime->executor(), startup_task(app.core), boost::asio::use_future);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  done.get();

  auto placeholder = [](std::uint16_t port) { return "manual-127.0.0.1-" + std::to_string(port); };
  auto listed = list_peers(*app.core);
  std::map<std::string, DeviceInfo> by_id;
  for (const auto& d : listed) by_id[d.id] = d;
  // Three entries are expected: the answering peer under its real id plus two placeholders.
  ASSERT_EQ(by_id.size(), 3u) << dump(Json::parse(device_list_json(listed)));

  // The one that answered replaced its placeholder with itself, at the saved address.
  ASSERT_TRUE(by_id.contains(answering.core->device_id));
  const DeviceInfo& found = by_id[answering.core->device_id];
  EXPECT_EQ(found.name, "Desk");
  EXPECT_EQ(found.publicKeyFingerprint, answering.core->fingerprint);
  EXPECT_EQ(found.port, answering.port);
  EXPECT_TRUE(found.isManual);
  EXPECT_FALSE(by_id.contains(placeholder(answering.port)));

  // The silent one and the one with the wrong key keep their placeholders.
  for (auto [port, name] : {std::pair{closed, "Gone"}, std::pair{impostor.port, "Pinned"}}) {
    ASSERT_TRUE(by_id.contains(placeholder(port))) << name;
    const DeviceInfo& kept = by_id[placeholder(port)];
    EXPECT_EQ(kept.name, name);
    EXPECT_EQ(kept.type, DeviceType::Unknown);
    // A placeholder has Unknown type and the fixed placeholder fingerprint text, and it keeps the
    // saved row's name.
    EXPECT_EQ(kept.publicKeyFingerprint, "SHA256:未知（尚未握手）");
    EXPECT_TRUE(kept.isManual);
  }

  // Placeholders were shown first, and the ready toast came last.
  auto events = app.sink->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "toast");
  EXPECT_EQ(events.back().payload["level"], "success");
  EXPECT_TRUE(events.back().payload["message"].get<std::string>().starts_with("Corvanta 已就绪 · "));
  // The first peers-updated must already contain a manual- placeholder, which shows that the saved
  // rows were listed before the probes replaced them.
  auto first_update = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.name == "peers-updated"; });
  ASSERT_NE(first_update, events.end());
  bool saw_placeholder = false;
  for (const auto& d : first_update->payload) saw_placeholder |= d["id"].get<std::string>().starts_with("manual-");
  EXPECT_TRUE(saw_placeholder) << first_update->payload;
  // The impostor is reported, not listed as itself.
  EXPECT_FALSE(by_id.contains(impostor.core->device_id));
  const std::string refusal = pin_refusal_text(impostor.core->device_id, "SHA256:old", impostor.core->fingerprint);
  auto toasts = app.sink->named("toast");
  // The impostor's refusal is toasted exactly once.
  EXPECT_EQ(std::count_if(toasts.begin(), toasts.end(), [&](const auto& t) { return t.payload["message"] == refusal; }),
            1);
}

}  // namespace
}  // namespace corvanta

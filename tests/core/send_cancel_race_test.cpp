#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "core/sender/outgoing.hpp"
#include "core/sender/process_state.hpp"
#include "core/server/receive.hpp"
#include "support/http_proxy.hpp"
#include "support/receive_fixture.hpp"
#include "support/send_fixture.hpp"

namespace corvanta {
namespace {

using namespace std::chrono_literals;
using test::wait_for;

class SendCancelRaceTest : public test::ProxiedSendTest {};

// The user cancels while a chunk is on its way, and the receiver forgets the file before that
// chunk arrives (as it does for a moment while it drops a cancelled file): the refused chunk
// is the cancel's doing, and the send ends cancelled, not failed.
TEST_F(SendCancelRaceTest, ACancelMeetingAChunkInFlightEndsCancelled) {
  std::atomic<bool> released{false};
  proxy->on_request([&released](const std::string& method, const std::string& target, std::string&) {
    if (method == "PUT" && !target.ends_with("offset=0")) wait_for([&] { return released.load(); }, 10s);
  });
  const std::uint64_t chunk = 64 * 1024;
  auto task = send_one(make_file("race.bin", test::pattern_bytes(3 * chunk)), chunk);
  ASSERT_TRUE(wait_for([&] { return puts() >= 2; }));

  sender->core->transfer_controls.read([&](const auto& controls) { controls.at(task.fileId).cancel->store(true); });
  receiver->core->incoming.write([&](IncomingMap& m) { (void)remove_incoming_session(m, task.fileId); });
  released = true;

  EXPECT_TRUE(reaches(task.fileId, TransferStatus::Cancelled));
  EXPECT_FALSE(record(task.fileId)->error.has_value());
  EXPECT_TRUE(sender->log_entries("TRANSFER").empty());
  EXPECT_TRUE(wait_for([] { return transfer_process_state().active_sends == 0; }));
}

}  // namespace
}  // namespace corvanta

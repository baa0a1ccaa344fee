#pragma once

#include <string>
#include <string_view>

namespace corvanta {

// Queues a chat frame on the peer's live chat connection; false when it has none.
// Never dials and never waits.
bool send_to_peer(std::string_view peer_id, std::string frame);

}  // namespace corvanta

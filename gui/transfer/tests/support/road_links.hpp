#pragma once
// Links the roads' tests hand to a sending road in place of a join.

#include "agent/runner/connect_ladder.hpp"
#include "transport/testing/memory_link.hpp"

#include <memory>
#include <string>

namespace nilvo::gui::testing {

// A direct QUIC session over `link` with the SAS `sas` and a peer fingerprint of 64 `fingerprint`s.
inline agent::SessionLink session_over(std::shared_ptr<transport::Link> link, std::string sas, char fingerprint) {
  agent::SessionLink s;
  s.link = std::move(link);
  s.sas = std::move(sas);
  s.transport = 1;
  s.peer_fingerprint = std::string(64, fingerprint);
  return s;
}

// A receiver that goes away at once: its end of the link is closed before the road sees it.
inline agent::SessionLink vanishing_receiver() {
  auto [a, b] = transport::testing::memory_link_pair();
  b->close(0, {});
  return session_over(a, "4321", 'b');
}

}  // namespace nilvo::gui::testing

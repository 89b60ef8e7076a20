#pragma once
// Links the roads' tests hand to a sending road in place of a join.

#include "agent/runner/connect_ladder.hpp"
#include "transport/testing/memory_link.hpp"

#include <string>

namespace nilvo::gui::testing {

// A receiver that goes away at once: its end of the link is closed before the road sees it.
inline agent::SessionLink vanishing_receiver() {
  auto [a, b] = transport::testing::memory_link_pair();
  b->close(0, {});
  agent::SessionLink s;
  s.link = a;
  s.sas = "4321";
  s.transport = 1;
  s.peer_fingerprint = std::string(64, 'b');
  return s;
}

}  // namespace nilvo::gui::testing

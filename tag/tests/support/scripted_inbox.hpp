#pragma once
// A connector for the live tag inbox that plays a script: each attempt fails with a text or
// yields a connection that delivers its events and then ends. The time of every attempt is
// kept (the runtime's clock, so virtual time in a virtual runtime).

#include "runtime/clock.hpp"
#include "signal/tag_event.hpp"
#include "tag/live_inbox.hpp"

#include <deque>
#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace nilvo::tag::testing {

struct ScriptedInbox {
  struct Connection {
    std::vector<std::string> caps;
    std::vector<signal::TagEvent> events;
  };
  std::deque<std::variant<std::string, Connection>> script;
  std::vector<runtime::SteadyTime> attempts;
  std::function<void()> when_done;  // run at the attempt after the script's end (which fails)

  // The connector; `this` must outlive every attempt.
  InboxConnector connector();
};

// A "message" event from alice with the body "hi <id>".
signal::TagEvent message_event(std::string id, bool replay = false);

}  // namespace nilvo::tag::testing

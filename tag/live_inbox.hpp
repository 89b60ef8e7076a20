#pragma once
// The live tag inbox of a front end: while the account's tag is usable, a connection of its own
// to the hub (beside any transfer's), subscribed to the account's tag events ("tagSub"), kept
// open and reconnected after a pause when it fails or drops; every event goes to the front end
// through one callback. The daemon turns the reports into page events (webd/tags/tag_inbox.hpp);
// the desktop client queues them for its frame.
//
//   connect (signal::tag_inbox_connect: dial, the hub's limits within 10 s, the "tag"
//   capability, the subscription)
//     failed      InboxDown{why, attempt}; pause; again
//     subscribed  InboxUp{the hub's caps}; every TagEvent as it arrives until the connection
//                 ends, then InboxDown{"", 0}; pause; again
//   pauses: kInboxBackoff[attempt] = 1, 2, 5, 15, 30, 30, ... s (back to 1 s after a
//   subscription)
//
// A message the hub sends twice (live, and again in a backlog it replays) is handed over once.
// The run belongs to one generation of the front end's tag state: it ends when `current()`
// turns false (checked before each attempt and on each event, which is then dropped, without a
// report), when the callback answers false (the front end is gone), or when its task is aborted
// (the connection goes with it). Nothing is printed: a front end words the failures itself.

#include "signal/tag_event.hpp"
#include "signal/tag_inbox.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

namespace nilvo::tag {

inline constexpr std::array<std::chrono::seconds, 5> kInboxBackoff{
    std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(5), std::chrono::seconds(15),
    std::chrono::seconds(30)};
inline constexpr std::chrono::seconds kInboxLimitsWait{10};
// How many handed-over message ids the inbox remembers to drop a second copy.
inline constexpr std::size_t kInboxSeenMessages = 4096;

// The message ids the inbox has handed over, the newest kInboxSeenMessages.
class SeenMessages {
 public:
  // True the first time `id` is offered.
  bool first(const std::string& id);

 private:
  std::unordered_set<std::string> ids_;
  std::deque<std::string> order_;
};

// Subscribed: the hub's capabilities from its connect-time limits.
struct InboxUp {
  std::vector<std::string> caps;
};

// An attempt failed, or a subscribed connection ended.
struct InboxDown {
  std::string error;        // why the attempt failed; empty when a subscribed connection ended
  std::size_t attempt = 0;  // the index in kInboxBackoff of the pause that follows (0 with an
                            // error: the run's first attempt failed)
};

using InboxReport = std::variant<InboxUp, signal::TagEvent, InboxDown>;

// Takes one report; false ends the run.
using InboxReporter = std::function<boost::asio::awaitable<bool>(InboxReport)>;

// Opens one subscribed inbox connection (signal::tag_inbox_connect; tests put a fake here).
using InboxConnector = std::function<boost::asio::awaitable<std::expected<signal::TagInbox, std::string>>(
    std::string signal_url, std::chrono::milliseconds limits_wait)>;

struct LiveInbox {
  std::string signal_url;
  std::function<bool()> current;  // required: the generation the run was started for is still current
  InboxReporter report;           // required
  InboxConnector connect;  // none: signal::tag_inbox_connect
  std::chrono::milliseconds limits_wait = kInboxLimitsWait;
};

// Runs the inbox until it ends as above; the pauses run on the runtime's clock.
boost::asio::awaitable<void> live_inbox_task(LiveInbox inbox);

}  // namespace nilvo::tag

/*
 * Runs one receiver's session as a coroutine: it opens the link, sends the lobby a registration,
 * runs the sender to its end and then reports that end. A failed connect returns before either
 * message is sent, so an end is only ever reported for a session that got as far as registering.
 * Progress, tally and options belong to this session, while the host state is shared with the
 * others.
 */
#include "agent/send/host_send.hpp"

#include <cstdio>

#include "agent/base/say.hpp"
#include "agent/progress/bandwidth_throttle.hpp"
#include "core/tag.hpp"

namespace nilvo::agent {

namespace asio = boost::asio;

asio::awaitable<void> host_send(HostSendInputs in) {
  const std::string key = core::redacted_id(in.room_code);
  auto connect = std::move(in.connect);
  auto linked = co_await connect(in.room_code);
  if (!linked) {
    say("[fanout] receiver session " + key + " failed to connect: " + linked.error(), runtime::EventLevel::warning);
    co_return;
  }
  const SessionLink session = std::move(*linked);
  auto progress = make_transfer_progress();
  set_bandwidth_limit(*progress, in.bandwidth);
  // Each receiver's own tally of what reached it (the options are this session's copy).
  in.options.tally = std::make_shared<SendTally>();
  // A transport of 2 or more is registered as 2 and a lower one as 1, so 3 becomes 2 and 0 becomes
  // 1.
  FanoutRegistration reg{in.room_code, session.sas, progress, session.link, session.relayed,
                         static_cast<std::uint8_t>(session.transport >= 2 ? 2 : 1), in.options.tally};
  (void)in.registrations.try_send(std::move(reg));
  auto result = co_await run_sender(in.room_code, session, in.host, progress, in.options);
  if (!result)
    say("[fanout] receiver session " + key + " ended: " + result.error(), runtime::EventLevel::warning);
  if (in.ends) (void)in.ends->try_send(FanoutEnd{in.room_code, result ? std::string() : result.error()});
}

}  // namespace nilvo::agent

/*
 * Opens a hub connection that only receives tag events, and hands them out one at a time.
 * Connecting dials, starts a writer and a reader task, waits for the hub's limits, checks the
 * "tag" capability and only then queues the subscription. The reader feeds the event queue and a
 * one-shot for the first limits; the writer empties the outbound queue. The returned inbox owns
 * both tasks and its ends of the two queues.
 */
#include "signal/tag_inbox.hpp"

#include "runtime/oneshot.hpp"
#include "runtime/timer.hpp"
#include "signal/client.hpp"
#include "signal/dial.hpp"
#include "signal/hub_stream.hpp"
#include "signal/reader.hpp"
#include "signal/writer.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace nilvo::signal {

namespace asio = boost::asio;

asio::awaitable<std::expected<TagInbox, std::string>> tag_inbox_connect(std::string url,
                                                                        std::chrono::milliseconds limits_wait) {
  using namespace asio::experimental::awaitable_operators;
  auto dialing = signal_dial(std::move(url), kHandshakeTimeout);
  auto socket = co_await std::move(dialing);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  auto [read, write] = split(std::move(*socket));
  auto executor = read.executor();
  auto [out_tx, out_rx] = runtime::unbounded_channel<WsMessage>();
  auto [tag_tx, tag_rx] = runtime::unbounded_channel<TagEvent>();
  auto [limits_tx, limits_rx] = runtime::oneshot<Limits>();
  TagInbox inbox;
  inbox.outbound = std::move(out_tx);
  inbox.events = std::move(tag_rx);
  inbox.writer = runtime::spawn(executor, signal_writer_task(std::move(write), std::move(out_rx), std::chrono::seconds(25)));
  // The reader runs before the subscription is sent, so an event pushed right after it already has
  // a queue to go to.
  inbox.reader = runtime::spawn(executor, tag_sub_reader_task(std::move(read), std::move(tag_tx), std::move(limits_tx)));

  runtime::Timer timer(co_await asio::this_coro::executor, limits_wait);
  auto receiving = limits_rx.recv();
  auto timing = timer.async_wait(asio::use_awaitable);
  // The first of the two to finish wins and the other is cancelled: index 1 is the timer, index 0
  // the one-shot, whose result is empty when the reader ended without limits.
  auto first = co_await (std::move(receiving) || std::move(timing));
  // No limits in time, or the connection ended before them (the one-shot closed empty): the hub
  // is older or anonymous either way. Giving up stops both tasks.
  auto give_up = [&inbox](std::string_view why) {
    inbox.reader.abort();
    inbox.writer.abort();
    return std::unexpected(std::string(why));
  };
  if (first.index() == 1 || !std::get<0>(first)) co_return give_up(kNoConnectLimits);
  auto limits = std::get<0>(std::move(first));
  // The limits move into the inbox first, so that caps refers to the copy the caller receives.
  inbox.limits = std::move(*limits);
  const auto& caps = inbox.limits.server_caps;
  if (std::find(caps.begin(), caps.end(), "tag") == caps.end()) {
    co_return give_up("no tag capability: the signaling server does not advertise \"tag\"");
  }
  auto text = encode_envelope(Envelope{MsgType::TagSub, "", std::nullopt, std::nullopt});
  // The early exits from here on need no give_up: the local inbox is dropped, which stops its
  // tasks.
  if (!text) co_return std::unexpected(std::move(text.error()));
  if (!inbox.outbound.try_send(WsMessage::text(std::move(*text)))) co_return std::unexpected(std::string(kConnectionClosed));
  co_return std::move(inbox);
}

asio::awaitable<std::optional<TagEvent>> tag_inbox_next(TagInbox& inbox) {
  auto receiving = inbox.events.recv();
  auto event = co_await std::move(receiving);
  if (!event) co_return std::nullopt;
  co_return std::move(*event);
}

}  // namespace nilvo::signal

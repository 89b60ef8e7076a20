#include "webd/transfers/join_reconnect.hpp"

#include "agent/recv/receiver_session.hpp"
#include "agent/runner/recv_runner.hpp"
#include "runtime/select.hpp"

#include <boost/asio/this_coro.hpp>

namespace nilvo::webd {

namespace asio = boost::asio;

namespace {

using SessionResult = std::expected<void, std::string>;

// What the page sends, shared by the links of one transfer.
struct PageChannels {
  runtime::Receiver<ClientCommand> commands;
  runtime::Receiver<ClientStop> stops;
  bool stops_open = true;
  bool draining = false;  // every command sender is gone
};

// The channels from the loop to one link's receiving session.
struct LinkChannels {
  std::optional<runtime::Sender<std::vector<std::uint64_t>>> requests;
  runtime::Sender<agent::PauseRequest> pauses;
};

asio::awaitable<void> drive_session(agent::ReceiverSessionInputs inputs, runtime::Sender<SessionResult> ended) {
  auto receiving = agent::run_receiver_session(std::move(inputs));
  auto result = co_await std::move(receiving);
  auto sending = ended.send(std::move(result));
  (void)co_await std::move(sending);
}

asio::awaitable<void> stop_session(LinkChannels& link) {
  auto pausing = link.pauses.send(agent::PauseRequest{});
  (void)co_await std::move(pausing);
}

// Every command sender is gone: one stop signal, then the session's command channel closes.
asio::awaitable<void> drain(LinkChannels& link) {
  auto stopping = stop_session(link);
  co_await std::move(stopping);
  link.requests.reset();
}

// Hands the page's commands and stops to the session until it ends.
asio::awaitable<SessionResult> forward_until_end(PageChannels& page, LinkChannels& link,
                                                 runtime::Receiver<SessionResult>& ended) {
  using runtime::on_recv;
  if (page.draining) {
    auto draining = drain(link);
    co_await std::move(draining);
  }
  for (;;) {
    if (page.draining) {
      auto waiting = ended.recv();
      auto r = co_await std::move(waiting);
      co_return r ? std::move(*r) : SessionResult{};
    }
    std::variant<std::optional<SessionResult>, std::optional<ClientCommand>, std::optional<ClientStop>> next;
    if (page.stops_open) {
      auto selecting = runtime::select(on_recv(ended), on_recv(page.commands), on_recv(page.stops));
      next = co_await std::move(selecting);
    } else {
      auto selecting = runtime::select(on_recv(ended), on_recv(page.commands));
      auto two = co_await std::move(selecting);
      if (two.index() == 0) next.emplace<0>(std::move(std::get<0>(two)));
      else next.emplace<1>(std::move(std::get<1>(two)));
    }
    if (next.index() == 0) {
      auto& r = std::get<0>(next);
      co_return r ? std::move(*r) : SessionResult{};
    }
    if (next.index() == 1) {
      auto& command = std::get<1>(next);
      if (!command) {
        page.draining = true;
        auto draining = drain(link);
        co_await std::move(draining);
        continue;
      }
      // A command that finds the session gone is dropped.
      auto sending = link.requests->send(std::move(*command));
      (void)co_await std::move(sending);
      continue;
    }
    if (!std::get<2>(next)) {
      page.stops_open = false;
      continue;
    }
    auto stopping = stop_session(link);
    co_await std::move(stopping);
  }
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> receive_with_reconnect(JoinLoopInputs in) {
  in.reconnect.role = 1;
  auto page = std::make_shared<PageChannels>(PageChannels{std::move(in.commands), std::move(in.stops)});
  agent::AttemptBody body = [page, sink = in.sink, updates = in.updates, on_link = in.on_link,
                             progress = in.reconnect.progress](agent::SessionLink& link)
      -> asio::awaitable<SessionResult> {
    if (on_link) on_link(link);
    auto ex = co_await asio::this_coro::executor;
    auto [requests_tx, requests_rx] = runtime::channel<std::vector<std::uint64_t>>(agent::kSessionRequestCapacity);
    auto [pauses_tx, pauses_rx] = runtime::channel<agent::PauseRequest>(agent::kPauseRequestCapacity);
    auto [ended_tx, ended_rx] = runtime::channel<SessionResult>(1);
    auto hooks = std::make_shared<agent::ReceiverHooks>();
    hooks->executor = ex;
    hooks->apply = updates;
    hooks->check = agent::plan_limit_check(link.hub);
    agent::ReceiverSessionInputs inputs{sink,    link.link, hooks,   std::move(requests_rx), std::move(pauses_rx),
                                        progress, false,    nullptr, std::nullopt,          nullptr,
                                        link.hub};
    auto session = runtime::spawn(ex, drive_session(std::move(inputs), std::move(ended_tx)));
    LinkChannels channels{std::move(requests_tx), std::move(pauses_tx)};
    auto forwarding = forward_until_end(*page, channels, ended_rx);
    auto result = co_await std::move(forwarding);
    channels.requests.reset();
    auto joining = session.join();
    (void)co_await std::move(joining);
    co_return result;
  };
  if (in.usage) body = agent::with_link_usage(std::move(body), in.usage);
  auto reconnecting = agent::run_reconnecting(std::move(in.reconnect), std::move(body));
  co_return co_await std::move(reconnecting);
}

}  // namespace nilvo::webd

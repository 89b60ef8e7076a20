#pragma once
// Test helper: a receiver session in this process for a test that plays the sender by hand on
// the link pair's dialer (its control frames and data streams written by the test itself).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent/recv/receiver_session.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "tests/testkit/link_pair.hpp"

namespace nilvo::agent::test {

class ScriptedReceiver {
 public:
  using Adjust = std::function<void(ReceiverSessionInputs&)>;
  // Starts the session on `ex` over `pair.listener`, writing into a FolderSink on `dir`, with a
  // progress record of its own and no hooks; `adjust` changes the inputs first (hooks, the chunk
  // layer, a web seed, the admitted-shape record).
  ScriptedReceiver(boost::asio::any_io_executor ex, testkit::LinkPair& pair, const std::filesystem::path& dir,
                   const Adjust& adjust = {});

  // The files the receiver asks for, as its front end would (reset: the front end lets go).
  runtime::Sender<std::vector<std::uint64_t>>& requests() { return requests_; }
  // Waits for the session to end, then lets go of the requests; "session aborted" when the
  // session never gave a result.
  boost::asio::awaitable<std::expected<void, std::string>> finish();

 private:
  using Requests = std::pair<runtime::Sender<std::vector<std::uint64_t>>, runtime::Receiver<std::vector<std::uint64_t>>>;
  using Pauses = std::pair<runtime::Sender<PauseRequest>, runtime::Receiver<PauseRequest>>;
  ScriptedReceiver(boost::asio::any_io_executor ex, testkit::LinkPair& pair, const std::filesystem::path& dir,
                   const Adjust& adjust, Requests requests, Pauses pauses);

  runtime::Sender<std::vector<std::uint64_t>> requests_;
  runtime::Sender<PauseRequest> pauses_;
  runtime::Task<std::expected<void, std::string>> session_;
};

}  // namespace nilvo::agent::test

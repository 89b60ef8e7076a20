#include "agent/recv/tests/support/scripted_receiver.hpp"

#include "agent/progress/transfer_progress.hpp"
#include "agent/sink/sink.hpp"

namespace nilvo::agent::test {
namespace {

ReceiverSessionInputs inputs(testkit::LinkPair& pair, const std::filesystem::path& dir,
                             const ScriptedReceiver::Adjust& adjust,
                             runtime::Receiver<std::vector<std::uint64_t>> requests,
                             runtime::Receiver<PauseRequest> pauses) {
  ReceiverSessionInputs in{FolderSink::make(dir), pair.listener, nullptr, std::move(requests), std::move(pauses),
                           make_transfer_progress(), false, nullptr};
  if (adjust) adjust(in);
  return in;
}

}  // namespace

ScriptedReceiver::ScriptedReceiver(boost::asio::any_io_executor ex, testkit::LinkPair& pair,
                                   const std::filesystem::path& dir, const Adjust& adjust)
    : ScriptedReceiver(std::move(ex), pair, dir, adjust,
                       runtime::channel<std::vector<std::uint64_t>>(kSessionRequestCapacity),
                       runtime::channel<PauseRequest>(kPauseRequestCapacity)) {}

ScriptedReceiver::ScriptedReceiver(boost::asio::any_io_executor ex, testkit::LinkPair& pair,
                                   const std::filesystem::path& dir, const Adjust& adjust, Requests requests,
                                   Pauses pauses)
    : requests_(std::move(requests.first)),
      pauses_(std::move(pauses.first)),
      session_(runtime::spawn(std::move(ex), run_receiver_session(inputs(pair, dir, adjust, std::move(requests.second),
                                                                         std::move(pauses.second))))) {}

boost::asio::awaitable<std::expected<void, std::string>> ScriptedReceiver::finish() {
  auto joined = co_await session_.join();
  requests_.reset();
  if (!joined) co_return std::unexpected(std::string("session aborted"));
  co_return std::move(*joined);
}

}  // namespace nilvo::agent::test

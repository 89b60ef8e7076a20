#include "agent/recv/pause_ticket.hpp"

namespace nilvo::agent {

namespace {

// Sends the bytes kept; dropped untold, its receiver reads sender_dropped.
class OneshotTicket final : public PauseTicket {
 public:
  explicit OneshotTicket(runtime::OneshotSender<std::uint64_t> tx) : tx_(std::move(tx)) {}
  void kept(std::uint64_t bytes) override { (void)tx_.send(bytes); }

 private:
  runtime::OneshotSender<std::uint64_t> tx_;
};

}  // namespace

std::pair<PauseTicketPtr, runtime::OneshotReceiver<std::uint64_t>> pause_ticket() {
  auto [tx, rx] = runtime::oneshot<std::uint64_t>();
  return {std::make_shared<OneshotTicket>(std::move(tx)), std::move(rx)};
}

}  // namespace nilvo::agent

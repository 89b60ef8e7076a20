/*
 * Builds the verifier that refuses every token and gives refusal reasons their text labels. Both
 * factory functions end in one class, whose stored flag answers require_auth() and whose stored
 * reason is the error of each verify() call.
 */
#include "signal-server/hub_state.hpp"

namespace nilvo::signal_server {

namespace {
class RefusingVerifier final : public BearerVerifier {
 public:
  RefusingVerifier(bool require, std::string reason) : require_(require), reason_(std::move(reason)) {}
  bool require_auth() const override { return require_; }
  boost::asio::awaitable<std::expected<TokenClaims, std::string>> verify(std::string) override {
    // reason_ is copied, not moved out, so later calls give the same text.
    co_return std::unexpected(reason_);
  }

 private:
  bool require_;
  std::string reason_;
};
}  // namespace

std::shared_ptr<BearerVerifier> refusing_verifier(bool require_auth, std::string reason) {
  return std::make_shared<RefusingVerifier>(require_auth, std::move(reason));
}

std::shared_ptr<BearerVerifier> open_signaling_verifier() {
  return refusing_verifier(false, "token verification is not configured");
}

std::string_view refusal_label(RefusalReason reason) {
  switch (reason) {
    case RefusalReason::Blocked: return "blocked";
    case RefusalReason::BelowFloor: return "belowFloor";
    case RefusalReason::Unversioned: return "unversioned";
  }
  // Reached only with a value outside the three enumerators, such as one made by a cast.
  return "blocked";
}

}  // namespace nilvo::signal_server

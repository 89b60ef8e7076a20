// Uploads over the storage QUIC endpoint: one stream, one file.

#include "signal-server/cloud_quic.hpp"

namespace nilvo::signal_server {

namespace asio = boost::asio;
namespace quic = transport::quic;

// Turns an upload error's text into a status by its wording, first match first. The two prefixes
// are tested before the substrings, so "quota: path a" gives 507 although it contains "path". Text
// that matches nothing becomes 500, so rewording a message can change its status.
std::uint16_t upload_error_status(std::string_view text) {
  if (text.starts_with("quota")) return 507;
  if (text.starts_with("ingress")) return 429;
  if (text.find("path") != std::string_view::npos || text.find("reserved") != std::string_view::npos ||
      text.find("size") != std::string_view::npos)
    return 400;
  return 500;
}

asio::awaitable<std::expected<void, std::string>> cloud_quic_upload(HubHandle hub, quic::SendStream& send,
                                                                    quic::RecvStream& /*recv*/,
                                                                    const StreamHeader& header) {
  // Must come before the token is dereferenced below. All three fields have to be present, but
  // only the token's value is read here.
  if (!header.token || !header.path || !header.size) {
    auto replying = cloud_quic_reply_error(send, 400, "missing token/path/size");
    co_return co_await std::move(replying);
  }
  auto verifying = hub->verifier->verify(*header.token);
  auto claims = co_await std::move(verifying);
  if (!claims) {
    auto replying = cloud_quic_reply_error(send, 401, "invalid token: " + claims.error());
    co_return co_await std::move(replying);
  }
  // The verifier accepts a token without a subject and returns an empty `sub`, so this caller has
  // to refuse it itself.
  if (claims->sub.empty()) {
    auto replying = cloud_quic_reply_error(send, 401, "token has no subject");
    co_return co_await std::move(replying);
  }
  // Hosted storage is not part of this hub: every upload ends here.
  auto replying = cloud_quic_reply_error(send, 503, "cloud storage is not configured");
  co_return co_await std::move(replying);
}

}  // namespace nilvo::signal_server

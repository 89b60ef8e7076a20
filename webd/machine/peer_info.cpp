/*
 * Records a newly connected link under its transfer, then fills in the transfer's public address
 * if none is known. webd_public_ip does both in that order, so the link is in the table before a
 * lookup that may take seconds. A caller can pass its own address source; otherwise
 * echo_service_ip is used.
 */
#include "webd/machine/peer_info.hpp"

#include "agent/progress/transfer_progress.hpp"
#include "net/http_client.hpp"
#include "speedtest/public_ip.hpp"

namespace nilvo::webd {

namespace asio = boost::asio;

namespace {

asio::awaitable<std::optional<std::string>> echo_service_ip() {
  net::HttpClientOptions options;
  options.timeout = std::chrono::seconds(6);
  options.connect_timeout = std::chrono::seconds(6);
  options.max_body = 4096;
  auto asking = speedtest::public_ip_lookup(net::make_curl_http_client(), options);
  co_return co_await std::move(asking);
}

}  // namespace

// A link without a transport still gets an entry: its connection is null, while the relay flag and
// path addresses are kept.
PeerLinkEntry peer_link_entry(const agent::SessionLink& link) {
  return PeerLinkEntry{link.link ? transport::quic_connection(*link.link) : nullptr, link.relayed, link.path_peer_ip,
                       link.path_local_ip};
}

asio::awaitable<void> webd_public_ip(std::string transfer_id, LivePtr live,
                                     std::shared_ptr<agent::TransferProgress> progress, PeerLinkEntry link,
                                     PublicIpSource source) {
  auto recording = register_peer_link(live, std::move(transfer_id), std::move(link));
  co_await std::move(recording);
  // Comes after the registration, because a reconnect brings a new link even when the address is
  // already known.
  if (agent::progress_optional_text(*progress)) co_return;  // asked once per transfer
  std::optional<std::string> ip;
  if (source) {
    auto asking = source();
    ip = co_await std::move(asking);
  } else {
    auto asking = echo_service_ip();
    ip = co_await std::move(asking);
  }
  if (ip) agent::progress_set_public_ip(*progress, *ip);  // only an address is kept
}

}  // namespace nilvo::webd

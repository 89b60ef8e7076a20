#pragma once
// webd_public_ip: started (detached) each time a receiving session's link connects. It records
// the link in the session table's peer links (register_peer_link), then, while the transfer's
// progress record has no public address yet, asks the IP-echo service (NILVO_PUBLIC_IP_URL,
// 6 seconds) once and stores an answer that parses as an address.

#include "agent/base/session_link.hpp"
#include "webd/shell/session_table.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace nilvo::webd {

// The public address as the echo service tells it (tests stand in for it); none on any failure.
using PublicIpSource = std::function<boost::asio::awaitable<std::optional<std::string>>()>;

boost::asio::awaitable<void> webd_public_ip(std::string transfer_id, LivePtr live,
                                            std::shared_ptr<agent::TransferProgress> progress, PeerLinkEntry link,
                                            PublicIpSource source = {});
// The table's entry of a link that connected.
PeerLinkEntry peer_link_entry(const agent::SessionLink& link);

}  // namespace nilvo::webd

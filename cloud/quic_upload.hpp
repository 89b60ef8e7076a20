#pragma once
// The QUIC lane of the upload dispatch: one file on one stream to the storage service's QUIC
// endpoint. `Unavailable` sends the dispatch on to HTTPS; an error is the server's verdict (or
// a missing sign-in) and ends the upload.

#include "cloud/client.hpp"
#include "cloud/transfer.hpp"
#include "transport/quic/config.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nilvo::cloud {

enum class QuicOutcome { Done, Unavailable };

// The client configuration of one upload connection: TLS that accepts exactly the certificate
// whose SHA-256 is `pin` (hexadecimal, either case), ALPN "nilvo-cloud/1", 16 MiB per stream and
// 64 MiB per connection, BBR with a 240000-byte initial window, 30 s idle without keep-alives.
// None when the TLS settings cannot carry QUIC.
std::optional<transport::quic::ClientConfig> cloud_quic_config(std::string_view pin);

// Whether the storage service offers its QUIC endpoint to this client (an enabled /quic-info with
// an address and a certificate pin, learned over TLS or from this machine): false sends every
// upload over HTTPS. An error only for a missing sign-in.
boost::asio::awaitable<CloudResult<bool>> quic_plane_offered(const CloudClient& client);

// Header {"path","size","token"} and the file on one stream, then the endpoint's JSON verdict.
// Unavailable: no endpoint offered (or its pin learned over plain HTTP off loopback), no
// connection, or the stream failed; an error: no sign-in, or the endpoint refused the file.
boost::asio::awaitable<CloudResult<QuicOutcome>> quic_upload(const CloudClient& client, const UploadSource& source,
                                                             const std::string& dest_path, std::uint64_t size,
                                                             const ProgressFn& progress);

}  // namespace nilvo::cloud

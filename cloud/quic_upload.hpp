#pragma once
// The QUIC lane of the upload dispatch: one file on one stream to the storage service's QUIC
// endpoint. `Unavailable` sends the dispatch on to HTTPS; an error is the server's verdict (or
// a missing sign-in) and ends the upload.

#include "cloud/client.hpp"
#include "cloud/transfer.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

namespace nilvo::cloud {

enum class QuicOutcome { Done, Unavailable };

boost::asio::awaitable<CloudResult<QuicOutcome>> quic_upload(const CloudClient& client, const UploadSource& source,
                                                             const std::string& dest_path, std::uint64_t size,
                                                             const ProgressFn& progress);

}  // namespace nilvo::cloud

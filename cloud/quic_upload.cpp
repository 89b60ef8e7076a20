#include "cloud/quic_upload.hpp"

namespace nilvo::cloud {

// This build has no QUIC lane yet: every upload takes HTTPS.
boost::asio::awaitable<CloudResult<QuicOutcome>> quic_upload(const CloudClient&, const UploadSource&,
                                                             const std::string&, std::uint64_t, const ProgressFn&) {
  co_return QuicOutcome::Unavailable;
}

}  // namespace nilvo::cloud

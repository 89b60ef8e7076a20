#include "transport/byte_stream.hpp"

// Out of line: Asio's TLS error codes bring in OpenSSL's headers, which most of the units that
// read and write byte streams never need.
#include <boost/asio/ssl/error.hpp>

namespace nilvo::transport {

IoError io_error_from_asio(const boost::system::error_code& ec) {
  if (ec == asio::ssl::error::stream_truncated) return IoError::unexpected_eof(kTlsTruncatedText);
  if (ec.category() == boost::system::system_category()) return IoError::from_errno(ec.value());
  return IoError::from_code(static_cast<std::error_code>(ec));
}

}  // namespace nilvo::transport

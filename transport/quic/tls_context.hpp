#pragma once
// GnuTLS state shared by the connections of one QuicTls (internal to the engine).

#include <gnutls/gnutls.h>

#include <string>

namespace nilvo::transport::quic::detail {

struct GnutlsContext {
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_priority_t priority = nullptr;
  std::string server_name;

  GnutlsContext() = default;
  GnutlsContext(const GnutlsContext&) = delete;
  GnutlsContext& operator=(const GnutlsContext&) = delete;
  ~GnutlsContext() {
    if (priority != nullptr) gnutls_priority_deinit(priority);
    if (cred != nullptr) gnutls_certificate_free_credentials(cred);
  }
};

}  // namespace nilvo::transport::quic::detail

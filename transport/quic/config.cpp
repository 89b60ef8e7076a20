/*
 * Turns environment settings, a TLS policy and a local certificate into the configurations for
 * QUIC servers and clients. The setting parsers fall back to defaults instead of failing, while
 * the TLS steps return an error text. quic_server_config and quic_client_config join both sides:
 * they build a QuicTls, then take the transport settings and switch on the peer-link liveness
 * check.
 */
#include "transport/quic/config.hpp"

#include <cstdlib>

#include <gnutls/x509.h>

#include "core/env.hpp"
#include "transport/quic/tls_context.hpp"
#include "transport/quic/udp_socket.hpp"
#include "transport/settings.hpp"

namespace nilvo::transport::quic {

namespace {

// The returned view points into value, so it must not outlive that string. ok tells an unset or
// non-UTF-8 value (false) from one that is merely blank (true with an empty view).
std::string_view trimmed_env(const char* value, bool& ok) {
  ok = false;
  if (value == nullptr) return {};
  std::string_view v(value);
  if (!core::env::valid_utf8(v)) return {};
  ok = true;
  return core::env::trim_ascii(v);
}

std::string gnutls_text(int rv) { return gnutls_strerror(rv); }

}  // namespace

std::uint16_t parse_mtu_ceil(const char* value) {
  constexpr std::uint16_t kDefault = 1452;
  bool ok;
  auto v = trimmed_env(value, ok);
  if (!ok || v.empty()) return kDefault;
  auto n = core::env::parse_u64(v);
  // A number above 65535 counts as invalid, not as too high: "70000" gives 1452, while "9500" is
  // clamped to 9188 and "1000" is raised to 1200.
  if (!n || *n > 65535) return kDefault;
  if (*n < 1200) return 1200;
  if (*n > 9188) return 9188;
  return static_cast<std::uint16_t>(*n);
}

CcChoice parse_cc(const char* value) {
  bool ok;
  auto v = trimmed_env(value, ok);
  // The match is case-sensitive: "BBR" selects Cubic.
  if (ok && v == "bbr") return {CongestionControl::Bbr, 240000};
  if (ok && v == "bbr3") return {CongestionControl::Bbr3, 38400};
  return {CongestionControl::Cubic, 12000};
}

std::string_view congestion_name(CongestionControl cc) {
  switch (cc) {
    case CongestionControl::Bbr: return "bbr";
    case CongestionControl::Bbr3: return "bbr3";
    case CongestionControl::Cubic: break;
  }
  return "cubic";
}

TransportConfig base_transport_config() {
  TransportConfig c;
  c.gso = gso_allowed_by_env();
  const auto cc = congestion_setting();
  c.congestion = cc.algorithm;
  c.initial_window = cc.initial_window;
  c.mtu_discovery.reset();
  return c;
}

TransportConfig::Liveness peer_link_liveness() {
  TransportConfig::Liveness l;
  // A nonzero limit is what turns the check on. With the default probe times, probes fall at 2, 3,
  // 4 and 5 s of silence, ahead of the limit at 6 s.
  l.silence_limit = std::chrono::milliseconds(6000);
  return l;
}

TransportConfig quic_transport_config() {
  TransportConfig c = base_transport_config();
  MtuDiscovery m;
  m.upper_bound = mtu_ceil_setting();
  c.mtu_discovery = m;
  return c;
}

// --- TLS ------------------------------------------------------------------------------------------

QuicTls::~QuicTls() = default;

bool QuicTls::is_server() const { return server_; }

namespace {

std::expected<void, std::string> load_cert(gnutls_certificate_credentials_t cred,
                                           const LocalCert& local) {
  // The casts are there because gnutls_datum_t holds a non-const data pointer.
  gnutls_datum_t cert{const_cast<unsigned char*>(local.cert_der.data()),
                      static_cast<unsigned>(local.cert_der.size())};
  gnutls_datum_t key{const_cast<unsigned char*>(local.key_der.data()),
                     static_cast<unsigned>(local.key_der.size())};
  int rv = gnutls_certificate_set_x509_key_mem2(cred, &cert, &key, GNUTLS_X509_FMT_DER, nullptr,
                                                GNUTLS_PKCS_PLAIN);
  if (rv < 0) return std::unexpected(gnutls_text(rv));
  return {};
}

}  // namespace

std::expected<std::shared_ptr<const QuicTls>, std::string> QuicTls::build(const TlsPolicy& policy,
                                                                         const LocalCert* local) {
  if (!policy.provider) return std::unexpected(std::string("no crypto provider"));
  // The constructor is private, so make_shared cannot reach it. The object stays mutable while it
  // is filled and is handed out as const at the end; an early error return releases it.
  std::shared_ptr<QuicTls> t(new QuicTls());
  t->ctx_ = std::make_unique<detail::GnutlsContext>();
  t->server_ = policy.role == TlsRole::Server;
  t->require_client_cert_ = policy.require_client_cert;
  t->alpn_ = policy.alpn;
  if (policy.verifier) {
    // The lambda holds its own copy of the verifier pointer, so it does not depend on policy
    // outliving this call.
    auto v = policy.verifier;
    t->verifier_ = [v](std::span<const std::vector<std::uint8_t>> chain)
        -> std::expected<void, std::string> {
      // Intermediate certificates play no part: the end-entity certificate alone is pinned.
      return v->check(chain.front());
    };
  }
  int rv = gnutls_certificate_allocate_credentials(&t->ctx_->cred);
  if (rv < 0) return std::unexpected(gnutls_text(rv));
  if (policy.present_certificate) {
    // A null local is an error only when the policy presents a certificate.
    if (local == nullptr) return std::unexpected(std::string("no local certificate"));
    if (auto r = load_cert(t->ctx_->cred, *local); !r) return std::unexpected(r.error());
  }
  t->priority_text_ = policy.provider->gnutls_priority(policy.server_own_order, true);
  const char* err = nullptr;
  rv = gnutls_priority_init2(&t->ctx_->priority, t->priority_text_.c_str(), &err, 0);
  if (rv < 0) return std::unexpected(gnutls_text(rv));
  return std::shared_ptr<const QuicTls>(std::move(t));
}

std::expected<std::shared_ptr<const QuicTls>, std::string> QuicTls::build_open_server(
    const LocalCert& local, std::vector<std::string> alpn) {
  TlsPolicy p = make_tls_policy(TlsRole::Server, crypto_provider(cipher_pref()), "", "");
  // With the verifier dropped, build leaves verifier_ empty, so users of verifier() must allow for
  // an empty function.
  p.verifier.reset();
  p.require_client_cert = false;
  p.alpn = std::move(alpn);
  return build(p, &local);
}

std::expected<ServerConfig, std::string> quic_server_config(const LocalCert& local,
                                                            std::string_view peer_fp) {
  auto tls = QuicTls::build(tls_server_policy(peer_fp, local.cipher), &local);
  if (!tls) return std::unexpected(tls.error());
  TransportConfig transport = quic_transport_config();
  // Set here because the general transport settings leave silence_limit at 0, which means no
  // check.
  transport.liveness = peer_link_liveness();
  return ServerConfig{std::move(*tls), std::move(transport)};
}

std::expected<ClientConfig, std::string> quic_client_config(const LocalCert& local,
                                                            std::string_view peer_fp) {
  auto tls = QuicTls::build(tls_client_policy(peer_fp, local.cipher), &local);
  if (!tls) return std::unexpected(tls.error());
  TransportConfig transport = quic_transport_config();
  transport.liveness = peer_link_liveness();
  return ClientConfig{std::move(*tls), std::move(transport), "nilvo"};
}

}  // namespace nilvo::transport::quic

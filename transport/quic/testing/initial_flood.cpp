#include "transport/quic/testing/initial_flood.hpp"

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

namespace nilvo::transport::quic::testing {

namespace {

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

void fill_random(std::uint8_t* dest, std::size_t len) { (void)gnutls_rnd(GNUTLS_RND_NONCE, dest, len); }

struct Conn {
  ngtcp2_crypto_conn_ref ref{};
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  ~Conn() {
    if (conn != nullptr) ngtcp2_conn_del(conn);
    if (session != nullptr) gnutls_deinit(session);
  }
};

ngtcp2_callbacks client_callbacks() {
  ngtcp2_callbacks cb{};
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = [](std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { fill_random(dest, len); };
  cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void*) {
    cid->datalen = cidlen;
    fill_random(cid->data, cidlen);
    fill_random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
  };
  return cb;
}

void set_sockaddr(const boost::asio::ip::udp::endpoint& ep, sockaddr_in& out) {
  out = {};
  out.sin_family = AF_INET;
  out.sin_port = htons(ep.port());
  const auto b = ep.address().to_v4().to_bytes();
  std::memcpy(&out.sin_addr, b.data(), 4);
}

}  // namespace

struct InitialMaker::State {
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_priority_t priority = nullptr;
  std::string alpn;
  ~State() {
    if (priority != nullptr) gnutls_priority_deinit(priority);
    if (cred != nullptr) gnutls_certificate_free_credentials(cred);
  }
};

std::expected<InitialMaker, std::string> InitialMaker::create(std::string alpn) {
  InitialMaker m;
  m.state_ = std::make_unique<State>();
  m.state_->alpn = std::move(alpn);
  if (int rv = gnutls_certificate_allocate_credentials(&m.state_->cred); rv < 0) {
    return std::unexpected(std::string(gnutls_strerror(rv)));
  }
  if (int rv = gnutls_priority_init2(&m.state_->priority, "NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr, 0); rv < 0) {
    return std::unexpected(std::string(gnutls_strerror(rv)));
  }
  return m;
}

InitialMaker::~InitialMaker() = default;
InitialMaker::InitialMaker(InitialMaker&&) noexcept = default;
InitialMaker& InitialMaker::operator=(InitialMaker&&) noexcept = default;

std::expected<std::vector<std::uint8_t>, std::string> InitialMaker::next(const boost::asio::ip::udp::endpoint& to) {
  Conn c;
  c.ref.user_data = &c;
  c.ref.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return static_cast<Conn*>(ref->user_data)->conn; };
  if (gnutls_init(&c.session, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA) < 0 ||
      gnutls_priority_set(c.session, state_->priority) < 0 ||
      ngtcp2_crypto_gnutls_configure_client_session(c.session) != 0 ||
      gnutls_credentials_set(c.session, GNUTLS_CRD_CERTIFICATE, state_->cred) < 0) {
    return std::unexpected(std::string("cannot set up the TLS session"));
  }
  gnutls_session_set_ptr(c.session, &c.ref);
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(state_->alpn.data()),
                       static_cast<unsigned>(state_->alpn.size())};
  gnutls_alpn_set_protocols(c.session, &proto, 1, GNUTLS_ALPN_MANDATORY);

  ngtcp2_cid dcid, scid;
  dcid.datalen = 18;
  fill_random(dcid.data, dcid.datalen);
  scid.datalen = 8;
  fill_random(scid.data, scid.datalen);
  sockaddr_in local{}, remote{};
  set_sockaddr(boost::asio::ip::udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 9), local);
  set_sockaddr(to, remote);
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local);
  path.local.addrlen = sizeof local;
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote);
  path.remote.addrlen = sizeof remote;
  const ngtcp2_tstamp ts = now_ts();
  ngtcp2_settings s;
  ngtcp2_settings_default(&s);
  s.initial_ts = ts;
  ngtcp2_transport_params p;
  ngtcp2_transport_params_default(&p);
  p.initial_max_streams_bidi = 16;
  p.initial_max_data = 1 << 20;
  p.initial_max_stream_data_bidi_local = 1 << 20;
  const ngtcp2_callbacks cb = client_callbacks();
  if (int rv = ngtcp2_conn_client_new(&c.conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &s, &p, nullptr, &c);
      rv != 0) {
    return std::unexpected(std::string(ngtcp2_strerror(rv)));
  }
  ngtcp2_conn_set_tls_native_handle(c.conn, c.session);
  std::vector<std::uint8_t> out(1452);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const auto n = ngtcp2_conn_write_pkt(c.conn, &ps.path, &pi, out.data(), out.size(), ts);
  if (n <= 0) return std::unexpected(std::string("no Initial packet: ") + ngtcp2_strerror(static_cast<int>(n)));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::expected<RawUdpSender, std::string> RawUdpSender::open() {
  const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  if (fd < 0) return std::unexpected(std::string("raw socket: ") + std::strerror(errno));
  return RawUdpSender(fd);
}

RawUdpSender::~RawUdpSender() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawUdpSender::send(const boost::asio::ip::udp::endpoint& from, const boost::asio::ip::udp::endpoint& to,
                        std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> pkt(sizeof(iphdr) + sizeof(udphdr) + payload.size());
  auto* ip = reinterpret_cast<iphdr*>(pkt.data());
  ip->version = 4;
  ip->ihl = 5;
  ip->ttl = 64;
  ip->protocol = IPPROTO_UDP;
  ip->tot_len = htons(static_cast<std::uint16_t>(pkt.size()));  // the kernel fills id and checksum
  sockaddr_in src{}, dst{};
  set_sockaddr(from, src);
  set_sockaddr(to, dst);
  ip->saddr = src.sin_addr.s_addr;
  ip->daddr = dst.sin_addr.s_addr;
  auto* udp = reinterpret_cast<udphdr*>(pkt.data() + sizeof(iphdr));
  udp->source = src.sin_port;
  udp->dest = dst.sin_port;
  udp->len = htons(static_cast<std::uint16_t>(sizeof(udphdr) + payload.size()));
  udp->check = 0;  // none (IPv4)
  std::memcpy(pkt.data() + sizeof(iphdr) + sizeof(udphdr), payload.data(), payload.size());
  return ::sendto(fd_, pkt.data(), pkt.size(), 0, reinterpret_cast<const sockaddr*>(&dst), sizeof dst) ==
         static_cast<ssize_t>(pkt.size());
}

}  // namespace nilvo::transport::quic::testing

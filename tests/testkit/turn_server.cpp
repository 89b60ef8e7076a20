#include "tests/testkit/turn_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <tuple>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "core/crypto.hpp"

namespace nilvo::testkit {

namespace {

constexpr std::uint32_t kMagicCookie = 0x2112A442;
constexpr std::uint8_t kCookie[4] = {0x21, 0x12, 0xA4, 0x42};
constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingSuccess = 0x0101;
constexpr std::uint16_t kAllocateRequest = 0x0003;
constexpr std::uint16_t kAllocateSuccess = 0x0103;
constexpr std::uint16_t kAllocateError = 0x0113;
constexpr std::uint16_t kAttrUsername = 0x0006;
constexpr std::uint16_t kAttrIntegrity = 0x0008;
constexpr std::uint16_t kAttrErrorCode = 0x0009;
constexpr std::uint16_t kAttrRealm = 0x0014;
constexpr std::uint16_t kAttrNonce = 0x0015;
constexpr std::uint16_t kAttrXorRelayed = 0x0016;
constexpr std::uint16_t kAttrTransport = 0x0019;
constexpr std::uint16_t kAttrXorMapped = 0x0020;

// A socket address for host:port (IPv4 or IPv6 text).
std::optional<std::pair<sockaddr_storage, socklen_t>> socket_address(const std::string& host,
                                                                     std::uint16_t port) {
  sockaddr_storage ss{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    return std::pair{ss, static_cast<socklen_t>(sizeof(sockaddr_in))};
  }
  ss = {};
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    return std::pair{ss, static_cast<socklen_t>(sizeof(sockaddr_in6))};
  }
  return std::nullopt;
}

// A socket made in `ns` (or here); -1 with errno on failure.
int socket_in(const std::string& ns, int family, int type) {
  if (ns.empty()) return ::socket(family, type | SOCK_CLOEXEC, 0);
  auto fd = in_netns(ns, [&] { return ::socket(family, type | SOCK_CLOEXEC, 0); });
  return fd ? *fd : -1;
}

struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v & 0xff));
}

// A request under construction: header with a fresh transaction id, then attributes.
struct StunRequest {
  std::vector<std::uint8_t> bytes;

  explicit StunRequest(std::uint16_t type) {
    bytes.reserve(20);  // the header's size: GCC 12 misreads the growing inserts (-Wstringop-overread)
    put16(bytes, type);
    put16(bytes, 0);
    bytes.insert(bytes.end(), kCookie, kCookie + 4);
    bytes.resize(20);
    core::random_bytes(std::span<std::uint8_t>(bytes.data() + 8, 12));
  }
  std::span<const std::uint8_t> txid() const { return std::span(bytes.data() + 8, 12); }
  void set_length(std::size_t body) {
    bytes[2] = static_cast<std::uint8_t>(body >> 8);
    bytes[3] = static_cast<std::uint8_t>(body & 0xff);
  }
  void add(std::uint16_t type, std::span<const std::uint8_t> value) {
    put16(bytes, type);
    put16(bytes, static_cast<std::uint16_t>(value.size()));
    bytes.insert(bytes.end(), value.begin(), value.end());
    while (bytes.size() % 4) bytes.push_back(0);
    set_length(bytes.size() - 20);
  }
  void add(std::uint16_t type, std::string_view text) { add(type, core::as_bytes(text)); }
  // MESSAGE-INTEGRITY with the long-term key MD5(username ":" realm ":" password).
  void add_integrity(std::string_view username, std::string_view realm, std::string_view password) {
    const std::string k = std::string(username) + ":" + std::string(realm) + ":" + std::string(password);
    unsigned char key[EVP_MAX_MD_SIZE];
    unsigned int key_len = 0;
    EVP_Digest(k.data(), k.size(), key, &key_len, EVP_md5(), nullptr);
    set_length(bytes.size() - 20 + 24);  // the length counts the integrity attribute itself
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_len = 0;
    HMAC(EVP_sha1(), key, static_cast<int>(key_len), bytes.data(), bytes.size(), mac, &mac_len);
    add(kAttrIntegrity, std::span<const std::uint8_t>(mac, mac_len));
  }
};

// A response for one transaction: its type and attributes (bounds checked).
struct StunResponse {
  std::uint16_t type = 0;
  std::vector<std::pair<std::uint16_t, std::span<const std::uint8_t>>> attrs;

  std::optional<std::span<const std::uint8_t>> find(std::uint16_t t) const {
    for (const auto& [k, v] : attrs)
      if (k == t) return v;
    return std::nullopt;
  }
  std::string text(std::uint16_t t) const {
    auto v = find(t);
    return v ? std::string(reinterpret_cast<const char*>(v->data()), v->size()) : std::string();
  }
};

const std::string kMalformed = "malformed response";

std::expected<StunResponse, std::string> parse_response(std::span<const std::uint8_t> msg,
                                                        std::span<const std::uint8_t> txid) {
  if (msg.size() < 20) return std::unexpected(kMalformed);
  const std::size_t len = be16(msg.data() + 2);
  if (len + 20 != msg.size() || !std::equal(kCookie, kCookie + 4, msg.begin() + 4) ||
      !std::equal(txid.begin(), txid.end(), msg.begin() + 8))
    return std::unexpected(kMalformed);
  StunResponse r;
  r.type = be16(msg.data());
  std::size_t pos = 20;
  while (pos + 4 <= msg.size()) {
    const std::uint16_t type = be16(msg.data() + pos);
    const std::size_t alen = be16(msg.data() + pos + 2);
    if (pos + 4 + alen > msg.size()) return std::unexpected(kMalformed);
    r.attrs.emplace_back(type, msg.subspan(pos + 4, alen));
    pos += 4 + ((alen + 3) & ~std::size_t{3});
  }
  return r;
}

// An XOR-MAPPED-ADDRESS-style value as "ip:port" ("[ip]:port" for IPv6).
std::expected<std::string, std::string> xor_address(std::span<const std::uint8_t> v,
                                                    std::span<const std::uint8_t> txid) {
  if (v.size() < 8) return std::unexpected(kMalformed);
  const std::uint16_t port = be16(v.data() + 2) ^ static_cast<std::uint16_t>(kMagicCookie >> 16);
  char text[INET6_ADDRSTRLEN] = {};
  if (v[1] == 0x01 && v.size() == 8) {
    std::uint8_t a[4];
    for (int i = 0; i < 4; ++i) a[i] = v[4 + i] ^ kCookie[i];
    inet_ntop(AF_INET, a, text, sizeof text);
    return std::string(text) + ":" + std::to_string(port);
  }
  if (v[1] == 0x02 && v.size() == 20) {
    std::uint8_t a[16];
    for (int i = 0; i < 16; ++i) a[i] = v[4 + i] ^ (i < 4 ? kCookie[i] : txid[i - 4]);
    inet_ntop(AF_INET6, a, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(port);
  }
  return std::unexpected(kMalformed);
}

// A UDP socket (in `ns`) aimed at host:port for request/response exchanges.
struct StunClient {
  FdGuard sock{-1};
  sockaddr_storage to{};
  socklen_t to_len = 0;

  std::expected<void, std::string> open(const std::string& host, std::uint16_t port, const std::string& ns) {
    auto sa = socket_address(host, port);
    if (!sa) return std::unexpected("bad address " + host);
    std::tie(to, to_len) = *sa;
    sock.fd = socket_in(ns, to.ss_family, SOCK_DGRAM);
    if (sock.fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
    return {};
  }

  // Sends `req` (again every 200 ms) until a response of its transaction arrives.
  std::expected<StunResponse, std::string> exchange(const StunRequest& req,
                                                    std::chrono::steady_clock::time_point deadline,
                                                    std::vector<std::uint8_t>& buf) {
    buf.assign(1500, 0);
    while (std::chrono::steady_clock::now() < deadline) {
      if (::sendto(sock.fd, req.bytes.data(), req.bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                   to_len) != static_cast<ssize_t>(req.bytes.size()))
        return std::unexpected(std::string("sendto: ") + std::strerror(errno));
      pollfd p{sock.fd, POLLIN, 0};
      if (::poll(&p, 1, 200) == 1) {
        const ssize_t n = ::recv(sock.fd, buf.data(), buf.size(), 0);
        if (n > 0) {
          buf.resize(static_cast<std::size_t>(n));
          return parse_response(buf, req.txid());
        }
      }
    }
    return std::unexpected(std::string("no response"));
  }
};

// A port free for both UDP and TCP on `address` (in `ns`).
std::expected<std::uint16_t, std::string> free_port(const std::string& ns, const std::string& address) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto sa = socket_address(address, 0);
    if (!sa) return std::unexpected("bad address " + address);
    FdGuard u{socket_in(ns, sa->first.ss_family, SOCK_DGRAM)};
    if (u.fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
    if (::bind(u.fd, reinterpret_cast<sockaddr*>(&sa->first), sa->second) != 0)
      return std::unexpected("bind " + address + ": " + std::strerror(errno));
    sockaddr_storage got{};
    socklen_t len = sizeof got;
    ::getsockname(u.fd, reinterpret_cast<sockaddr*>(&got), &len);
    const std::uint16_t port = ntohs(got.ss_family == AF_INET
                                         ? reinterpret_cast<sockaddr_in*>(&got)->sin_port
                                         : reinterpret_cast<sockaddr_in6*>(&got)->sin6_port);
    auto st = socket_address(address, port);
    FdGuard t{socket_in(ns, st->first.ss_family, SOCK_STREAM)};
    if (t.fd >= 0 && ::bind(t.fd, reinterpret_cast<sockaddr*>(&st->first), st->second) == 0)
      return port;
  }
  return std::unexpected(std::string("no free port"));
}

}  // namespace

std::expected<std::string, std::string> stun_binding(const std::string& host, std::uint16_t port,
                                                     const std::string& ns,
                                                     std::chrono::milliseconds limit) {
  StunClient c;
  if (auto ok = c.open(host, port, ns); !ok) return std::unexpected(ok.error());
  const StunRequest req(kBindingRequest);
  std::vector<std::uint8_t> buf;
  auto r = c.exchange(req, std::chrono::steady_clock::now() + limit, buf);
  if (!r) return std::unexpected(r.error());
  auto mapped = r->find(kAttrXorMapped);
  if (r->type != kBindingSuccess || !mapped) return std::unexpected(kMalformed);
  return xor_address(*mapped, req.txid());
}

std::expected<std::string, std::string> turn_allocate(const std::string& host, std::uint16_t port,
                                                      const std::string& username,
                                                      const std::string& password,
                                                      const std::string& ns,
                                                      std::chrono::milliseconds limit) {
  StunClient c;
  if (auto ok = c.open(host, port, ns); !ok) return std::unexpected(ok.error());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  static constexpr std::uint8_t kUdp[4] = {17, 0, 0, 0};
  std::vector<std::uint8_t> buf1, buf2;

  // The first request has no credentials: the server answers with its realm and a nonce.
  StunRequest first(kAllocateRequest);
  first.add(kAttrTransport, kUdp);
  auto challenge = c.exchange(first, deadline, buf1);
  if (!challenge) return std::unexpected(challenge.error());
  const auto realm = challenge->text(kAttrRealm);
  const auto nonce = challenge->text(kAttrNonce);
  if (challenge->type != kAllocateError || realm.empty() || nonce.empty())
    return std::unexpected(std::string("no authentication challenge"));

  StunRequest second(kAllocateRequest);
  second.add(kAttrTransport, kUdp);
  second.add(kAttrUsername, username);
  second.add(kAttrRealm, realm);
  second.add(kAttrNonce, nonce);
  second.add_integrity(username, realm, password);
  auto r = c.exchange(second, deadline, buf2);
  if (!r) return std::unexpected(r.error());
  if (r->type == kAllocateError) {
    auto e = r->find(kAttrErrorCode);
    if (!e || e->size() < 4) return std::unexpected(kMalformed);
    const int code = ((*e)[2] & 0x7) * 100 + (*e)[3];
    return std::unexpected("error " + std::to_string(code) + " " +
                           std::string(reinterpret_cast<const char*>(e->data() + 4), e->size() - 4));
  }
  auto relayed = r->find(kAttrXorRelayed);
  if (r->type != kAllocateSuccess || !relayed) return std::unexpected(kMalformed);
  return xor_address(*relayed, second.txid());
}

std::expected<std::unique_ptr<TurnServer>, std::string> TurnServer::start(TurnServerOptions options) {
  std::unique_ptr<TurnServer> t(new TurnServer());
  t->options_ = std::move(options);
  const auto& o = t->options_;

  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/nilvo-turn-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return std::unexpected(std::string("mkdtemp: ") + std::strerror(errno));
  t->dir_ = tmpl;  // 0700, removed by the destructor
  t->secret_ = core::hex_encode(core::random_bytes(24));

  std::string last_error;
  for (int attempt = 0; attempt < 3; ++attempt) {
    last_error.clear();
    auto port = free_port(o.ns, o.address);
    if (!port) return std::unexpected("turn: " + port.error());
    t->port_ = *port;
    const std::string conf = t->dir_ + "/turnserver.conf";
    {
      // The secret goes into a file of the private folder, not onto the command line.
      std::ofstream f(conf, std::ios::trunc);
      f << "listening-ip=" << o.address << "\n"
        << "relay-ip=" << o.address << "\n"
        << "listening-port=" << t->port_ << "\n"
        << "min-port=" << o.min_relay_port << "\n"
        << "max-port=" << o.max_relay_port << "\n"
        << "use-auth-secret\n"
        << "static-auth-secret=" << t->secret_ << "\n"
        << "realm=" << o.realm << "\n"
        << "no-cli\nno-tls\nno-dtls\nno-software-attribute\nallow-loopback-peers\n"
        << "fingerprint\nsimple-log\nlog-file=stdout\nrelay-threads=1\n"
        << "pidfile=" << t->dir_ << "/turnserver.pid\n"
        << "userdb=" << t->dir_ << "/turndb\n";
      if (!f) return std::unexpected("turn: cannot write " + conf);
    }
    std::filesystem::permissions(conf, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const std::vector<std::string> argv = {"turnserver", "-c", conf};
    auto child = o.ns.empty() ? spawn_child(argv) : run_in(o.ns, argv);
    if (!child) return std::unexpected("turn: " + child.error());
    t->child_ = std::move(*child);

    const auto deadline = std::chrono::steady_clock::now() + o.ready_limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto st = t->child_->wait(std::chrono::milliseconds(0)); st) {
        last_error = "turnserver exited with status " + std::to_string(*st);
        break;
      }
      if (stun_binding(o.address, t->port_, o.ns, std::chrono::milliseconds(200))) return t;
    }
    if (last_error.empty()) last_error = "turnserver did not answer a binding request";
    last_error += "\n" + t->log();
    t->child_.reset();  // killed: another port may do
  }
  return std::unexpected("turn: " + last_error);
}

TurnServer::~TurnServer() {
  if (child_) {
    child_->kill(SIGTERM);
    if (!child_->wait(std::chrono::seconds(5))) child_->kill(SIGKILL);
    child_.reset();
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string TurnServer::turn_url() const {
  const bool v6 = host().find(':') != std::string::npos;
  return "turn:" + (v6 ? "[" + host() + "]" : host()) + ":" + std::to_string(port_);
}

std::string TurnServer::stun_url() const {
  const bool v6 = host().find(':') != std::string::npos;
  return "stun:" + (v6 ? "[" + host() + "]" : host()) + ":" + std::to_string(port_);
}

signal_server::TurnCredential TurnServer::credential(std::uint64_t lifetime) const {
  return signal_server::turn_hmac_credential(secret_, lifetime,
                                             static_cast<std::uint64_t>(std::time(nullptr)));
}

std::string TurnServer::log() const {
  return child_ ? child_->out() + child_->err() : std::string();
}

}  // namespace nilvo::testkit

#include "agent/fec/tests/support/wan_link.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fmt/format.h>

#include "core/env.hpp"
#include "tests/testkit/netns.hpp"
#include "transport/cert.hpp"
#include "transport/quic/config.hpp"
#include "transport/quic/endpoint.hpp"
#include "transport/quic_link.hpp"

namespace nilvo::agent::test {

namespace fs = std::filesystem;
namespace quic = transport::quic;
namespace asio = boost::asio;

namespace {

// The link emulator's script lives in tests/tools/wan (NILVO_WAN_PAIR_SCRIPT overrides).
fs::path script_path() {
  if (auto v = core::env::get_nonempty("NILVO_WAN_PAIR_SCRIPT")) return fs::path(*v);
  return fs::path(NILVO_WAN_PAIR_DEFAULT);
}

int run_shell(const std::string& cmd) { return std::system(cmd.c_str()); }

}  // namespace

std::optional<std::string> wan_unavailable() {
  if (::geteuid() != 0) return std::string("the emulated WAN path needs root (network namespaces, TUN devices)");
  if (auto why = testkit::netns_unavailable()) return why;
  if (!fs::exists("/dev/net/tun")) return std::string("no /dev/net/tun");
  return std::nullopt;
}

std::optional<std::string> wan_tool_broken() {
  const auto script = script_path();
  if (!fs::exists(script)) return "wan-pair.sh not found at " + script.string();
  if (run_shell("command -v cc >/dev/null 2>&1") != 0) return std::string("no C compiler for the link emulator");
  return std::nullopt;
}

std::expected<std::unique_ptr<WanPath>, std::string> WanPath::up(const WanShape& shape) {
  static std::atomic<int> counter{0};
  std::unique_ptr<WanPath> p(new WanPath());
  p->name_ = fmt::format("nvf{}-{}", ::getpid(), counter.fetch_add(1));
  p->a_ = p->name_ + "-a";
  p->b_ = p->name_ + "-b";
  std::string tmpl = (fs::temp_directory_path() / "nilvo-wan-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return std::unexpected(std::string("mkdtemp failed"));
  p->scratch_ = tmpl;
  // The emulator's binary is built into our own folder, so parallel users never share one.
  const std::string cmd = fmt::format(
      "WANEM_BIN='{}' bash '{}' up {} --delay-ms {} --loss {} --rate-mbit {} --queue-ms {} </dev/null >/dev/null "
      "2>'{}'",
      (p->scratch_ / "wanem").string(), script_path().string(), p->name_, shape.delay_ms, shape.loss,
      shape.rate_mbit, shape.queue_ms, (p->scratch_ / "up.log").string());
  if (run_shell(cmd) != 0) {
    auto why = fmt::format("wan-pair.sh up {} failed", p->name_);
    return std::unexpected(why);  // the destructor removes what was made
  }
  return p;
}

WanPath::~WanPath() {
  if (!name_.empty()) {
    run_shell(fmt::format("bash '{}' down {} </dev/null >/dev/null 2>&1", script_path().string(), name_));
    std::error_code ec;
    fs::remove(fs::path("/tmp") / ("wanem-" + name_ + ".log"), ec);
  }
  if (!scratch_.empty()) {
    std::error_code ec;
    fs::remove_all(scratch_, ec);
  }
}

std::expected<testkit::LinkPair, std::string> WanPath::quic_link_pair(runtime::Runtime& rt) const {
  testkit::LinkPair p;
  auto dc = transport::self_signed_cert();
  auto lc = transport::self_signed_cert();
  if (!dc || !lc) return std::unexpected(std::string("certificate"));
  p.dialer_cert = std::move(*dc);
  p.listener_cert = std::move(*lc);
  auto scfg = quic::quic_server_config(p.listener_cert, p.dialer_cert.fingerprint);
  if (!scfg) return std::unexpected("quic server config: " + scfg.error());
  auto ccfg = quic::quic_client_config(p.dialer_cert, p.listener_cert.fingerprint);
  if (!ccfg) return std::unexpected("quic client config: " + ccfg.error());
  auto ex = rt.executor();
  // The sockets are made inside the namespaces; the runtime's threads serve them from here.
  auto server = testkit::in_netns(b_, [&] {
    return quic::Endpoint::bind_udp(ex, quic::UdpEndpoint(asio::ip::make_address(kAddrB), 0), std::move(*scfg));
  });
  if (!server || !*server) return std::unexpected("listener endpoint: " + (server ? server->error() : server.error()));
  auto client = testkit::in_netns(a_, [&] {
    return quic::Endpoint::bind_udp(ex, quic::UdpEndpoint(asio::ip::make_address(kAddrA), 0), std::nullopt);
  });
  if (!client || !*client) {
    (*server)->close();
    return std::unexpected("dialer endpoint: " + (client ? client->error() : client.error()));
  }
  quic::Endpoint sep = **server;
  quic::Endpoint cep = **client;
  p.endpoints = {cep, sep};
  const auto target = sep.local_endpoint();
  auto conn = rt.block_on(cep.connect(target, *ccfg));
  if (!conn) return std::unexpected("quic connect: " + conn.error());
  auto accepted = rt.block_on(sep.accept());
  if (!accepted) return std::unexpected("quic accept: " + accepted.error());
  p.dialer = std::make_shared<transport::QuicLink>(*conn, cep);
  p.listener = std::make_shared<transport::QuicLink>(*accepted, sep);
  return p;
}

}  // namespace nilvo::agent::test

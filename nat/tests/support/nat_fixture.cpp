#include "nat_fixture.hpp"

#include "net/http_server.hpp"
#include "runtime/select.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstdlib>
#include <stdexcept>

namespace nilvo::nat::testing {

ScopedEnv::ScopedEnv(std::initializer_list<std::pair<std::string, std::optional<std::string>>> vars) {
  for (auto& [k, v] : vars) {
    const char* old = std::getenv(k.c_str());
    saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
    if (v) ::setenv(k.c_str(), v->c_str(), 1);
    else ::unsetenv(k.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  for (auto& [k, v] : saved_) {
    if (v) ::setenv(k.c_str(), v->c_str(), 1);
    else ::unsetenv(k.c_str());
  }
}

signal_server::HubConfig LocalHub::default_config() {
  signal_server::HubConfig c;
  c.relay_addr.reset();
  return c;
}

LocalHub::LocalHub(signal_server::HubConfig config, const std::string& host)
    : rt_(runtime::Runtime::Options{2}), host_(host) {
  auto built = signal_server::hub_router(std::move(config), {}, rt_.context().get_executor());
  if (!built) throw std::runtime_error(built.error());
  router_ = std::move(*built);
  asio::ip::tcp::acceptor acceptor(rt_.context(), asio::ip::tcp::endpoint(asio::ip::make_address(host), 0));
  port_ = acceptor.local_endpoint().port();
  rt_.spawn_detached(net::serve_http(std::move(acceptor), router_.router, signal_server::hub_server_options()));
  rt_.start();
}

LocalHub::~LocalHub() {
  rt_.stop();
  rt_.join();
}

std::string LocalHub::url() const { return "ws://" + host_ + ":" + std::to_string(port_) + "/ws"; }

asio::awaitable<bool> wait_peer_joined(signal::SignalClient& client) {
  std::vector<signal::SignalEvent> others;
  bool joined = false;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!joined && std::chrono::steady_clock::now() < deadline) {
    auto next = client.recv();
    auto pause = sleep_for(100ms);
    auto r = co_await runtime::select(runtime::on_await(std::move(next)), runtime::on_await(std::move(pause)));
    if (r.index() != 0) continue;
    auto& event = std::get<0>(r);
    if (!event) break;
    if (std::holds_alternative<signal::event::PeerJoined>(*event)) joined = true;
    else others.push_back(std::move(*event));
  }
  for (auto& e : others) client.requeue_event(std::move(e));
  co_return joined;
}

std::string fingerprint_of(char digit) { return std::string(64, digit); }

}  // namespace nilvo::nat::testing

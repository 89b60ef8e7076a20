#include "agent/https/nat64.hpp"

#include "runtime/blocking_pool.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>

namespace nilvo::agent {

namespace asio = boost::asio;

std::optional<Nat64Prefix> nat64_prefix_from_answers(const std::vector<asio::ip::address>& answers) {
  for (const auto& a : answers) {
    if (!a.is_v6()) continue;
    const auto b = a.to_v6().to_bytes();
    if (b[12] == 192 && b[13] == 0 && b[14] == 0 && (b[15] == 170 || b[15] == 171)) {
      Nat64Prefix p{};
      std::copy_n(b.begin(), p.size(), p.begin());
      return p;
    }
  }
  return std::nullopt;
}

asio::ip::address_v6 nat64_synthesize(const Nat64Prefix& prefix, const asio::ip::address_v4& ip) {
  asio::ip::address_v6::bytes_type b{};
  std::copy(prefix.begin(), prefix.end(), b.begin());
  const auto v4 = ip.to_bytes();
  std::copy(v4.begin(), v4.end(), b.begin() + 12);
  return asio::ip::address_v6(b);
}

struct Nat64Cell::State {
  Nat64Resolver resolver;
  runtime::Mutex single_flight;
  mutable std::mutex mutex;
  std::optional<std::optional<Nat64Prefix>> value;
};

Nat64Cell::Nat64Cell(Nat64Resolver resolver) : state_(std::make_shared<State>()) {
  state_->resolver = std::move(resolver);
}

bool Nat64Cell::filled() const {
  std::lock_guard lock(state_->mutex);
  return state_->value.has_value();
}

void Nat64Cell::preset(std::optional<Nat64Prefix> value) {
  std::lock_guard lock(state_->mutex);
  if (!state_->value) state_->value = value;
}

asio::awaitable<std::optional<Nat64Prefix>> Nat64Cell::get() {
  auto s = state_;
  {
    std::lock_guard lock(s->mutex);
    if (s->value) co_return *s->value;
  }
  auto guard = co_await s->single_flight.lock();
  {
    std::lock_guard lock(s->mutex);
    if (s->value) co_return *s->value;
  }
  auto resolving = s->resolver();
  auto answers = co_await std::move(resolving);
  std::optional<Nat64Prefix> prefix;
  if (answers) prefix = nat64_prefix_from_answers(*answers);
  std::lock_guard lock(s->mutex);
  s->value = prefix;
  co_return prefix;
}

asio::awaitable<std::expected<std::vector<asio::ip::address>, std::string>>
resolve_nat64_discovery_name() {
  // The pool hands back a plain record, made an expected here: GCC 12 at -O2 takes the moved
  // expected<vector, string> for a free of the union's other member (-Wfree-nonheap-object).
  struct Answers {
    int rc = 0;  // getaddrinfo's
    std::vector<asio::ip::address> addresses;
  };
  auto lookup = []() -> Answers {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    Answers out;
    out.rc = ::getaddrinfo(kNat64DiscoveryName, "0", &hints, &res);
    if (out.rc != 0) return out;
    for (addrinfo* p = res; p; p = p->ai_next) {
      if (p->ai_family == AF_INET6) {
        const auto* sa = reinterpret_cast<const sockaddr_in6*>(p->ai_addr);
        asio::ip::address_v6::bytes_type b{};
        std::copy_n(sa->sin6_addr.s6_addr, 16, b.begin());
        out.addresses.emplace_back(asio::ip::address_v6(b));
      } else if (p->ai_family == AF_INET) {
        const auto* sa = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
        out.addresses.emplace_back(asio::ip::address_v4(ntohl(sa->sin_addr.s_addr)));
      }
    }
    ::freeaddrinfo(res);
    return out;
  };
  auto resolving = runtime::run_blocking(std::move(lookup));
  auto answers = co_await std::move(resolving);
  if (answers.rc != 0) co_return std::unexpected(std::string(::gai_strerror(answers.rc)));
  co_return std::move(answers.addresses);
}

Nat64Cell& process_nat64_cell() {
  static Nat64Cell cell([] { return resolve_nat64_discovery_name(); });
  return cell;
}

asio::awaitable<std::optional<Nat64Prefix>> nat64_prefix() {
  auto getting = process_nat64_cell().get();
  co_return co_await std::move(getting);
}

}  // namespace nilvo::agent

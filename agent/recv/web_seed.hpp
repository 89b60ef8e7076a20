#pragma once
// Web seeds on the receiving side: the address of a seed, the rule that keeps a peer-supplied
// seed away from this machine's own addresses, the session's memory of ejected seeds and the two
// environment switches.
//
// A seed is an http or https URL named by the sender. Before anything is fetched from it the
// host is resolved and every address it resolves to is judged by `web_seed_address_blocked`;
// the requests then go only to the addresses that were checked (the client's name resolution is
// pinned to them), so a name that changes its answer after the check cannot redirect them.

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::agent {

// The parts of a seed URL that the checks and the seed key use.
struct SeedUrl {
  std::string scheme;  // lower case
  std::string host;    // as the URL writes it (an IPv6 address in brackets)
  std::string host_address;  // for the resolver: no brackets, percent-escapes decoded
  std::uint16_t port = 0;    // the URL's own port, else 80 / 443
  bool host_is_ipv4 = false;  // written as a dotted-decimal IPv4 address
};

// Parses and checks the URL: "web-seed: unparseable url", "web-seed: scheme not allowed",
// "web-seed: url has no host".
std::expected<SeedUrl, std::string> parse_seed_url(std::string_view url);

// "{scheme}://{host}:{port}"; a text that does not parse is its own key. Path, query and user
// information do not count, so one ejection covers every URL of the same origin.
std::string seed_key(std::string_view url);

// Loopback, unspecified, broadcast, link-local, multicast and shared address space (IPv4
// 0.0.0.0, 255.255.255.255, 127/8, 169.254/16, 224/4, 100.64/10; IPv6 ::, ::1, fe80::/10,
// ff00::/8); an IPv4-mapped IPv6 address is judged as its IPv4 address. Private ranges pass.
bool web_seed_address_blocked(const boost::asio::ip::address& address);

// Resolves host and port to addresses, or fails with the resolver's text. Blocking.
using SeedResolver = std::function<std::expected<std::vector<boost::asio::ip::address>, std::string>(
    const std::string& host, std::uint16_t port)>;
SeedResolver system_seed_resolver();

// What the fetch-time check returns: the host and the addresses its requests must go to, or no
// pinning (a host written as an IPv4 address, already judged when the file was admitted).
struct SeedPin {
  std::string host;
  std::uint16_t port = 0;
  std::vector<boost::asio::ip::address> addresses;
};
// The check made before a web-seed pass. Errors: the parse texts above, "web-seed: cannot
// resolve {host}: {error}", "web-seed: {host} resolves to a disallowed address". A name that
// resolves to no address at all fails as unresolvable, since an empty pin would let the client
// resolve the name again by itself. Blocking.
std::expected<std::optional<SeedPin>, std::string> web_seed_url_check(
    std::string_view url, const SeedResolver& resolve = system_seed_resolver());

// The CURLOPT_RESOLVE entry "host:port:addr[,addr]" of a pin.
std::string seed_resolve_entry(const SeedPin& pin);

// The check made when a file is admitted: true when the switch below is on, or when the URL
// parses as http(s) with a host whose every resolved address (at least one; also for a host
// written as an address) passes `web_seed_address_blocked`. Blocking.
bool web_seed_target_allowed(std::string_view url, const SeedResolver& resolve = system_seed_resolver());

// The seed URL to try for catalog file `index`: the catalog's entry for it, trimmed, when that is
// not empty; else the receiver's own override (as given) when exactly one file is selected;
// else none. No address check is made here.
std::optional<std::string> web_seed_candidate(const std::vector<std::string>& catalog_seeds, std::uint64_t index,
                                              std::size_t selected_count,
                                              const std::optional<std::string>& override_url);

// The command line's receiver seed (`recv --web-seed`): one process-wide optional URL behind a
// read-write lock. A non-empty text replaces it, as given; nullopt or an empty text clears it.
// Readers get a copy. Only the recv command writes it; a receive hands the value it read to its
// sessions (ReceiverSessionInputs), so no other receive of the process ever uses it.
void set_web_seed_override(std::optional<std::string> url);
std::optional<std::string> web_seed_override();


// The seeds ejected during one receive, by seed key; shared by its sessions so that a reconnect
// does not try an ejected seed again. Use seed_ejected / eject_seed.
struct EjectedSeeds {
  mutable std::mutex mutex;
  std::set<std::string, std::less<>> keys;
};
using EjectedSeedsPtr = std::shared_ptr<EjectedSeeds>;

// Whether the URL's seed key is in the set. The key is made outside the lock.
bool seed_ejected(const EjectedSeeds& seeds, std::string_view url);
// Adds the URL's seed key to the set.
void eject_seed(EjectedSeeds& seeds, std::string_view url);

}  // namespace nilvo::agent

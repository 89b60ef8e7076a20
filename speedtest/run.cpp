// The speed-test driver: information, plane, ping, download, upload, report.

#include "speedtest/speedtest.hpp"

#include "agent/session/usable_interfaces.hpp"
#include "core/env.hpp"
#include "core/strict_json.hpp"
#include "core/hub_address.hpp"
#include "core/text.hpp"
#include "net/http_client.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"
#include "speedtest/public_ip.hpp"
#include "speedtest/settings.hpp"
#include "transport/byte_stream.hpp"

#include <array>

namespace nilvo::speedtest {

namespace asio = boost::asio;
namespace quic = transport::quic;

// How long the end of a run waits for the public-address lookup.
constexpr std::chrono::milliseconds kPublicIpWait{300};

// Only `enabled` must be present; an absent optional member leaves its field empty, and
// speedtest_run tests for that before use. A body in array form is refused.
std::expected<Info, std::string> parse_info(std::string_view body) {
  Info i;
  auto read = core::read_struct_text(
      body, {.name = "Info", .allow_array_form = false},
      {core::required_field("enabled", i.enabled), core::optional_field("name", i.name),
       core::optional_field("quic", i.quic), core::optional_field("tcp", i.tcp),
       core::optional_field("quicAlt", i.quic_alt), core::optional_field("tcpAlt", i.tcp_alt),
       core::optional_field("tcpAltSni", i.tcp_alt_sni), core::optional_field("certSha256", i.cert_sha256),
       core::optional_field("clientIp", i.client_ip), core::optional_field("clientCountry", i.client_country),
       core::optional_field("clientCity", i.client_city),
       core::optional_field("serverLocation", i.server_location)});
  if (!read) return std::unexpected(read.error().text());
  return i;
}

namespace {

// The hub's HTTP root: the setting when given, else the server as typed (also in the ws:// form
// of the other commands' --signal).
std::string base_url(const std::string& server) {
  std::string base = server;
  if (auto env = speedtest_url_setting()) {
    const auto trimmed = core::trim_unicode_space(*env);
    // A setting of white space alone counts as not given. The copy is needed because `trimmed` is
    // a view that does not outlive this block.
    if (!trimmed.empty()) base = std::string(trimmed);
  }
  return core::hub_http_root(base);
}

// The run's HTTP limits: 10 seconds to connect, 10 seconds for a whole request.
net::HttpClientOptions run_http_options() {
  net::HttpClientOptions opts;
  opts.timeout = std::chrono::seconds(10);
  opts.connect_timeout = std::chrono::seconds(10);
  return opts;
}

// Fetches and reads the server's information in one request. Failures of the transfer, the status
// and the parse share the prefix "speedtest-info: ", so the error text shows which step of the run
// broke.
asio::awaitable<std::expected<Info, std::string>> fetch_info(std::shared_ptr<net::HttpClient> http, std::string url) {
  net::HttpClientRequest request;
  request.url = url;
  auto fetching = net::async_fetch(std::move(http), std::move(request), run_http_options());
  auto reply = co_await std::move(fetching);
  if (!reply) co_return std::unexpected("speedtest-info: " + reply.error().text);
  if (reply->status < 200 || reply->status > 299)
    co_return std::unexpected("speedtest-info: HTTP " + std::to_string(reply->status));
  auto info = parse_info(reply->body);
  if (!info) co_return std::unexpected("speedtest-info: " + info.error());
  co_return std::move(*info);
}

// Never returns an empty list: without multiconnect, or with no usable interface, it holds one
// entry with no interface set. Later code relies on this when it calls binds.front().
std::vector<EgressChoice> bind_list(const SpeedtestOptions& o) {
  std::vector<EgressChoice> binds;
  if (o.multiconnect) {
    for (const auto& i : agent::usable_interfaces(o.interfaces)) {
      binds.push_back(EgressChoice{transport::EgressInterface{i.name, i.index, i.ip}});
    }
  }
  if (binds.empty()) binds.push_back(EgressChoice{});
  return binds;
}

constexpr std::string_view kBlocked = " \u2014 this network may be blocking the speedtest ports";

// The first TLS-over-TCP candidate that connects and completes the handshake.
asio::awaitable<std::expected<TcpPlane, std::string>> choose_tcp_plane(
    const std::vector<std::pair<std::string, std::string>>& candidates, const Info& info,
    const std::vector<EgressChoice>& binds, std::size_t streams, const SpeedtestControl& control) {
  // Holds the latest candidate's error; if none works, only that one is reported, with kBlocked
  // added.
  std::string last;
  for (const auto& [addr, sni] : candidates) {
    if (control.cancelled()) co_return std::unexpected(std::string(kCancelled));
    auto resolving = resolve_server_addr(addr, binds);
    auto resolved = co_await std::move(resolving);
    if (!resolved) {
      last = resolved.error();
      continue;
    }
    // Proves the candidate through the first bind entry alone; the other entries are not tried
    // here. cert_sha256 can be dereferenced because speedtest_run has already refused information
    // without it.
    auto proving = prove_tcp_plane(*resolved, *info.cert_sha256, sni, binds.front().iface);
    auto proved = co_await std::move(proving);
    if (!proved) {
      last = proved.error();
      continue;
    }
    co_return TcpPlane{sni, *info.cert_sha256, binds, *resolved, streams};
  }
  co_return std::unexpected(last + std::string(kBlocked));
}

// Each attempt opens its own stream, and the clock runs from the stream's sent_at instead of the
// start of the opening. The fastest of up to three replies wins; with no reply the result is
// empty, and there is no fallback as in quic_ping.
asio::awaitable<std::optional<double>> plane_ping(const TcpPlane& plane, const SpeedtestControl& control) {
  std::optional<double> best;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (control.cancelled()) break;
    auto opening = speedtest_tcp_stream(plane.server, plane.pin, plane.server_name, "ping", plane.binds.front().iface, 0);
    auto stream = co_await std::move(opening);
    if (!stream) continue;
    std::array<std::uint8_t, 1> reply{};
    auto reading = runtime::within(transport::read_exact(stream->reader, reply), std::chrono::seconds(10));
    auto got = co_await std::move(reading);
    if (!got || !*got) continue;
    const auto d = runtime::now() - stream->sent_at;
    const double ms = std::chrono::duration<double, std::milli>(d).count();
    if (!best || ms < *best) best = ms;
  }
  co_return best;
}

// One rate pair per bind entry, in bind-list order.
std::vector<LinkRate> link_rates(const std::vector<EgressChoice>& binds, const PhaseResult& down, const PhaseResult& up) {
  std::vector<LinkRate> links;
  for (std::size_t i = 0; i < binds.size(); ++i) {
    // A slot missing from a phase's rates counts as 0, so the list keeps one element per bind
    // entry.
    links.push_back(LinkRate{binds[i].label(), i < down.per_slot_bps.size() ? down.per_slot_bps[i] : 0.0,
                             i < up.per_slot_bps.size() ? up.per_slot_bps[i] : 0.0});
  }
  return links;
}

std::uint64_t unix_ms() {
  const auto now = runtime::wall_now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  // A clock set before 1970 gives 0; cast directly, -1 would become 18446744073709551615.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The first QUIC candidate that resolves and dials.
asio::awaitable<std::expected<QuicPlane, std::string>> choose_quic_plane(const std::vector<std::string>& candidates,
                                                                          const quic::ClientConfig& config,
                                                                          const std::vector<EgressChoice>& binds,
                                                                          const SpeedtestControl& control) {
  std::string last;
  for (const auto& addr : candidates) {
    if (control.cancelled()) co_return std::unexpected(std::string(kCancelled));
    auto resolving = resolve_server_addr(addr, binds);
    auto resolved = co_await std::move(resolving);
    if (!resolved) {
      last = resolved.error();
      continue;
    }
    const asio::ip::udp::endpoint server(resolved->address(), resolved->port());
    // Dials through the entries of the server's address family, and one connection is enough to
    // accept the candidate.
    auto proving = speedtest_udp_probe(server, config, binds, control);
    auto proved = co_await std::move(proving);
    if (!proved) {
      // A cancel is returned as the bare word, without kBlocked, because service_speedtest_task
      // treats that text as a cancelled run and other texts as failures.
      if (proved.error() == kCancelled) co_return std::unexpected(std::string(kCancelled));
      last = proved.error();
      continue;
    }
    // The probe's connections are closed here; quic_ping and each data phase dial again from the
    // address and configuration held in the plane.
    finish_streams(*proved);
    co_return QuicPlane{binds, server, config};
  }
  co_return std::unexpected(last + std::string(kBlocked));
}

// The QUIC plane from the information's candidates.
asio::awaitable<std::expected<QuicPlane, std::string>> quic_plane_of(const Info& info,
                                                                      const std::vector<EgressChoice>& binds,
                                                                      bool force_alt, const SpeedtestControl& control) {
  std::vector<std::string> candidates;
  if (info.quic) candidates.push_back(*info.quic);
  if (info.quic_alt) candidates.push_back(*info.quic_alt);
  // Drops the main address only when the alternative exists too; a server with a single QUIC
  // address keeps it, whichever it is.
  if (force_alt && candidates.size() == 2) candidates.erase(candidates.begin());
  if (candidates.empty()) co_return std::unexpected(std::string("server does not offer a QUIC speedtest plane"));
  auto config = speedtest_quic_client_config(*info.cert_sha256);
  if (!config) co_return std::unexpected(config.error());
  auto choosing = choose_quic_plane(candidates, *config, binds, control);
  co_return co_await std::move(choosing);
}

// Overload that lets measure_plane use one name for both planes. It is no coroutine: it passes on
// quic_ping's awaitable, so the references must stay valid until that has been awaited.
asio::awaitable<std::optional<double>> plane_ping(const QuicPlane& plane, const SpeedtestControl& control) {
  return quic_ping(plane, control);
}

// Ping, download and upload on the chosen plane; the report's measured members.
template <class Plane>
asio::awaitable<std::expected<SpeedtestReport, std::string>> measure_plane(const Plane& plane, std::uint64_t secs,
                                                                            const SpeedtestControl& control) {
  // The flag is tested before each step and again after the upload. quic_ping can return a time
  // even when cancelled, so its result alone would not stop the run, and the last test discards
  // the report when the cancel came during the upload.
  if (control.cancelled()) co_return std::unexpected(std::string(kCancelled));
  set_live_phase(control, 2);
  auto pinging = plane_ping(plane, control);
  // An empty ping is not an error; the run goes on and the report carries none.
  const auto ping = co_await std::move(pinging);

  if (control.cancelled()) co_return std::unexpected(std::string(kCancelled));
  set_live_phase(control, 3);
  auto downloading = speedtest_multi_stream(plane, secs, control, false);
  auto down = co_await std::move(downloading);
  if (!down) co_return std::unexpected(down.error());

  if (control.cancelled()) co_return std::unexpected(std::string(kCancelled));
  set_live_phase(control, 4);
  auto uploading = speedtest_multi_stream(plane, secs, control, true);
  auto up = co_await std::move(uploading);
  if (!up) co_return std::unexpected(up.error());
  if (control.cancelled()) co_return std::unexpected(std::string(kCancelled));

  // Fills in what was measured here; speedtest_run adds the server name, the plane, the stream
  // count, the address and the places.
  SpeedtestReport r;
  r.secs = secs;
  // Judged by the entries in use, not by the option: multiconnect with one usable interface
  // reports false and has no link list.
  r.multiconnect = plane.binds.size() >= 2;
  r.ping_ms = ping;
  r.down_bps = down->rate_bps;
  r.up_bps = up->rate_bps;
  if (plane.binds.size() >= 2) r.links = link_rates(plane.binds, *down, *up);
  r.when_ms = unix_ms();
  co_return r;
}

}  // namespace

// Works without a run: it makes its own client and touches no live record.
asio::awaitable<std::expected<Info, std::string>> speedtest_info(std::string server) {
  auto fetching = fetch_info(net::make_curl_http_client(), base_url(server) + "/storage/speedtest-info");
  co_return co_await std::move(fetching);
}

// Runs the test in order: information, plane, measurement, address. The first fatal error ends it
// and returns as text, with "cancelled" passed through unchanged. Only the stages for ping,
// download and upload are set on the way; the final stage is left to the caller.
asio::awaitable<std::expected<SpeedtestReport, std::string>> speedtest_run(SpeedtestOptions options,
                                                                           SpeedtestControl control) {
  // Out-of-range values are pulled in, not refused: 0 streams become 1 and 40 become 16, and 60
  // seconds become 20.
  const std::size_t streams = std::clamp<std::size_t>(options.streams, 1, 16);
  const std::uint64_t secs = std::clamp<std::uint64_t>(options.secs, 1, 20);
  const std::string base = base_url(options.server);
  auto http = net::make_curl_http_client();
  auto fetching = fetch_info(http, base + "/storage/speedtest-info");
  auto info = co_await std::move(fetching);
  if (!info) co_return std::unexpected(info.error());
  if (!info->enabled) co_return std::unexpected(std::string("this server has no speedtest service"));
  if (!info->cert_sha256) co_return std::unexpected(std::string("speedtest-info: no certificate pin"));
  const std::string name = info->name.value_or(base);
  std::optional<std::string> my_geo;
  // City and country together give a text like "Oslo, NO"; with one of them that one stands alone,
  // and with neither my_geo stays empty.
  if (info->client_city && info->client_country) {
    my_geo = *info->client_city + ", " + *info->client_country;
  } else if (info->client_city || info->client_country) {
    my_geo = info->client_city ? info->client_city : info->client_country;
  }
  {
    // A front end may copy the record from another thread through snapshot(), so this write takes
    // the same lock.
    std::lock_guard g(*control.lock);
    control.live->server_name = name;
  }
  if (control.cancelled()) co_return std::unexpected(std::string(kCancelled));
  // The public address, looked up beside the test; used only when the server did not say.
  auto run_ex = co_await asio::this_coro::executor;
  // Started ahead of the measurement so that the request has the whole test to complete; the end
  // of the run then waits at most 300 ms more.
  auto lookup = runtime::spawn(run_ex, public_ip_lookup(http, run_http_options()));

  const auto binds = bind_list(options);
  const bool force_alt = speedtest_force_alt();
  std::expected<SpeedtestReport, std::string> report;
  if (!options.https) {
    auto choosing = quic_plane_of(*info, binds, force_alt, control);
    auto plane = co_await std::move(choosing);
    if (!plane) co_return std::unexpected(plane.error());
    auto measuring = measure_plane(*plane, secs, control);
    report = co_await std::move(measuring);
    // QUIC runs one stream per connection and at most one connection per entry, so options.streams
    // has no effect here and the entry count is reported.
    if (report) report->streams = std::max<std::size_t>(1, binds.size());
  } else {
    std::vector<std::pair<std::string, std::string>> candidates;
    // Each candidate pairs an address with the TLS server name used for it; the alternative may
    // bring its own name.
    if (info->tcp) candidates.emplace_back(*info->tcp, "nilvo-cloud");
    if (info->tcp_alt) candidates.emplace_back(*info->tcp_alt, info->tcp_alt_sni.value_or("nilvo-cloud"));
    if (force_alt && candidates.size() == 2) candidates.erase(candidates.begin());
    if (candidates.empty()) co_return std::unexpected(std::string("server does not offer an HTTPS speedtest plane"));
    // Raises the stream count to the number of entries, up to 16, so that there is one for each: 4
    // streams with 6 entries become 6, 8 with 3 stay 8, and 8 with 20 become 16.
    const std::size_t plane_streams = std::max(streams, std::min<std::size_t>(binds.size(), 16));
    auto choosing = choose_tcp_plane(candidates, *info, binds, plane_streams, control);
    auto plane = co_await std::move(choosing);
    if (!plane) co_return std::unexpected(plane.error());
    auto measuring = measure_plane(*plane, secs, control);
    report = co_await std::move(measuring);
    if (report) report->streams = plane->streams;
  }
  if (!report) co_return std::unexpected(report.error());
  report->server_name = name;
  report->https = options.https;
  report->my_ip = info->client_ip;
  if (!report->my_ip) {
    auto waiting = runtime::within(lookup.join(), kPublicIpWait);
    auto found = co_await std::move(waiting);
    // Three layers are opened: the wait did not time out, the task delivered, and the lookup found
    // a text. If one of them is empty, my_ip stays unset and the run still succeeds.
    if (found && *found && **found) report->my_ip = std::move(***found);
  }
  report->my_geo = my_geo;
  report->server_geo = info->server_location;
  co_return std::move(*report);
}

}  // namespace nilvo::speedtest

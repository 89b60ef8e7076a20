// The QUIC lane of an upload: the endpoint's address and certificate pin from /quic-info, a
// fresh pinned connection, one stream carrying the header frame and the file, one JSON reply.

#include "cloud/quic_upload.hpp"

#include "cloud/settings.hpp"
#include "core/strict_json.hpp"
#include "runtime/events.hpp"
#include "runtime/timer.hpp"
#include "transport/quic/endpoint.hpp"
#include "transport/tls_policy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

namespace nilvo::cloud {

namespace asio = boost::asio;
namespace quic = transport::quic;
using asio::ip::udp;

namespace {

constexpr std::size_t kBodyPiece = 131072;
constexpr std::size_t kReplyMax = 65536;
constexpr std::string_view kAlpn = "nilvo-cloud/1";

void debug(bool on, std::string text) {
  if (on) runtime::emit("cloud", runtime::EventLevel::notice, std::move(text));
}

struct QuicInfo {
  bool enabled = false;
  std::optional<std::string> addr;
  std::optional<std::string> cert;
};

std::expected<QuicInfo, std::string> parse_quic_info(std::string_view body) {
  QuicInfo info;
  auto read = core::read_struct_text(body, {.name = "QuicInfo", .allow_array_form = false},
                                     {core::required_field("enabled", info.enabled),
                                      core::optional_field("addr", info.addr),
                                      core::optional_field("certSha256", info.cert)});
  if (!read) return std::unexpected(read.error().text());
  return info;
}

// The first address of "host:port" ("[v6]:port" for IPv6 literals); none when it names none.
asio::awaitable<std::optional<udp::endpoint>> resolve_first(std::string addr) {
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) co_return std::nullopt;
  std::string host = addr.substr(0, colon);
  const std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  udp::resolver resolver(co_await asio::this_coro::executor);
  auto resolving = resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  auto [ec, results] = co_await std::move(resolving);
  if (ec || results.empty()) co_return std::nullopt;
  co_return results.begin()->endpoint();
}

// The outcome of a reply that is not "ok".
CloudError refusal_of(const nlohmann::json& reply) {
  std::uint16_t status = 500;
  std::string text = "upload failed";
  if (reply.is_object()) {
    if (auto it = reply.find("status"); it != reply.end() && it->is_number_unsigned())
      status = static_cast<std::uint16_t>(it->get<std::uint64_t>() & 0xFFFF);
    if (auto it = reply.find("error"); it != reply.end() && it->is_string()) text = it->get<std::string>();
  }
  switch (status) {
    case 401: return CloudError::not_signed_in(std::move(text));
    case 429: return CloudError::traffic("traffic", 0, 0);
    case 507: return CloudError::quota(0, 0);
    default: return CloudError::message(std::move(text));
  }
}

// A JSON object whose `ok` is false.
bool is_refusal_text(std::string_view text) {
  auto parsed = core::parse_json(text);
  if (!parsed || !parsed->is_object()) return false;
  auto ok = parsed->find("ok");
  return ok != parsed->end() && ok->is_boolean() && !ok->get<bool>();
}

// Header, body in 128 KiB pieces, the end of the stream, the reply (at most 64 KiB); none on any
// failure of the stream or the file, except that an endpoint that refused the upload while the
// body was still being sent (and so stopped the stream) has its refusal read and returned.
asio::awaitable<std::optional<std::string>> send_file(quic::StreamPair& stream, const std::string& header,
                                                      const UploadSource& source, std::uint64_t size,
                                                      const ProgressFn& progress) {
  std::string frame(4, '\0');
  for (int i = 0; i < 4; ++i) frame[static_cast<std::size_t>(i)] = static_cast<char>(header.size() >> (24 - 8 * i));
  frame += header;
  auto writing = stream.send.write_all({reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()});
  if (!co_await std::move(writing)) co_return std::nullopt;
  std::uint64_t sent = 0;
  bool cut_short = false;  // the endpoint stopped the body: it may have answered already
  while (sent < size) {
    const std::uint64_t n = std::min<std::uint64_t>(size - sent, kBodyPiece);
    auto reading = read_range(source.file, sent, n);
    auto piece = co_await std::move(reading);
    if (!piece) co_return std::nullopt;
    auto sending = stream.send.write_all({reinterpret_cast<const std::uint8_t*>(piece->data()), piece->size()});
    if (!co_await std::move(sending)) {
      cut_short = true;
      break;
    }
    sent += n;
    if (progress) progress(sent, size);
  }
  if (!cut_short && !stream.send.finish()) co_return std::nullopt;
  std::string reply;
  std::vector<std::uint8_t> buf(16384);
  for (;;) {
    auto receiving = stream.recv.read_some(buf);
    auto got = co_await std::move(receiving);
    if (!got) co_return std::nullopt;
    if (*got == 0) break;
    if (reply.size() + *got > kReplyMax) co_return std::nullopt;
    reply.append(reinterpret_cast<const char*>(buf.data()), *got);
  }
  // A refusal written before the whole body was taken counts; anything else there is a failed
  // stream.
  if (cut_short && (reply.empty() || !is_refusal_text(reply))) co_return std::nullopt;
  co_return reply;
}

// Ends once the endpoint has no connection left (its closes sent).
asio::awaitable<bool> idle_of(quic::Endpoint endpoint) {
  auto waiting = endpoint.wait_idle();
  co_await std::move(waiting);
  co_return true;
}

}  // namespace

// The storage endpoint's certificate check: exactly the certificate whose SHA-256 is the pin
// from /quic-info (lower case); no chain, name or validity check.
using PinServer = transport::PinnedVerifier;
constexpr std::string_view kCloudPinMismatch = "cloud QUIC: cert pin mismatch";

std::optional<quic::ClientConfig> cloud_quic_config(std::string_view pin) {
  std::string fp(pin);
  for (auto& c : fp) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto policy = transport::tls_client_pinned_policy(fp, kAlpn);
  policy.verifier = std::make_shared<const PinServer>(PinServer{fp, policy.provider, kCloudPinMismatch});
  auto tls = quic::QuicTls::build(std::move(policy), nullptr);
  if (!tls) return std::nullopt;
  quic::TransportConfig t = quic::quic_transport_config();
  t.stream_receive_window = 16u << 20;
  t.receive_window = 64u << 20;
  t.send_window = 64u << 20;
  t.congestion = quic::CongestionControl::Bbr;
  t.initial_window = 240000;
  t.max_idle_timeout = std::chrono::milliseconds(30000);
  t.keep_alive_interval = std::chrono::milliseconds(0);
  t.max_concurrent_bidi_streams = 100;
  t.max_concurrent_uni_streams = 100;
  t.datagram_receive_buffer.reset();
  return quic::ClientConfig{std::move(*tls), std::move(t), "nilvo-cloud"};
}

namespace {

// The endpoint the storage service offers (/quic-info), or why there is none to use.
asio::awaitable<std::expected<QuicInfo, std::string>> fetch_quic_info(const CloudClient& client) {
  // The pin is trusted only when it came over TLS, or from this machine.
  if (!token_may_travel(client.base_url)) co_return std::unexpected(std::string("not over TLS"));
  auto fetching = cloud_send(client, cloud_request(client, "GET", "/quic-info"));
  auto reply = co_await std::move(fetching);
  if (!reply) co_return std::unexpected(reply.error().text());
  if (!is_success(*reply)) co_return std::unexpected(cloud_error_from_response(*reply).text());
  auto parsed = parse_quic_info(reply->body);
  if (!parsed) co_return std::unexpected("bad response: " + parsed.error());
  if (!parsed->enabled || parsed->addr.value_or("").empty() || parsed->cert.value_or("").empty()) {
    co_return std::unexpected(
        fmt::format("not enabled (enabled={} addr='{}')", parsed->enabled, parsed->addr.value_or("")));
  }
  co_return std::move(*parsed);
}

}  // namespace

asio::awaitable<CloudResult<bool>> quic_plane_offered(const CloudClient& client) {
  auto tokening = bearer_token(client);
  auto token = co_await std::move(tokening);
  if (!token) co_return std::unexpected(std::move(token.error()));
  auto fetching = fetch_quic_info(client);
  auto info = co_await std::move(fetching);
  co_return info.has_value();
}

asio::awaitable<CloudResult<QuicOutcome>> quic_upload(const CloudClient& client, const UploadSource& source,
                                                      const std::string& dest_path, std::uint64_t size,
                                                      const ProgressFn& progress) {
  auto tokening = bearer_token(client);
  auto token = co_await std::move(tokening);
  if (!token) co_return std::unexpected(std::move(token.error()));

  auto fetching = fetch_quic_info(client);
  auto info = co_await std::move(fetching);
  if (!info) {
    debug(quic_debug(), "quic: quic-info fetch: " + info.error());
    co_return QuicOutcome::Unavailable;
  }
  const std::string addr = info->addr.value_or("");
  const std::string pin = info->cert.value_or("");
  auto resolving = resolve_first(addr);
  auto server = co_await std::move(resolving);
  if (!server) co_return QuicOutcome::Unavailable;

  const bool dbg = quic_debug();
  const udp::endpoint local(server->address().is_v6() ? asio::ip::address(asio::ip::address_v6::any())
                                                      : asio::ip::address(asio::ip::address_v4::any()),
                            0);
  auto endpoint = quic::Endpoint::bind_udp(co_await asio::this_coro::executor, local);
  if (!endpoint) {
    debug(dbg, "quic: endpoint bind: " + endpoint.error());
    co_return QuicOutcome::Unavailable;
  }
  auto config = cloud_quic_config(pin);
  if (!config) {
    debug(dbg, "quic: TLS provider config lacks a QUIC initial suite");
    co_return QuicOutcome::Unavailable;
  }
  auto connecting = endpoint->connect(*server, *config);
  auto conn = co_await std::move(connecting);
  if (!conn) {
    debug(dbg, "quic: handshake: " + conn.error());
    co_return QuicOutcome::Unavailable;
  }
  auto opening = conn->open_bi();
  auto stream = co_await std::move(opening);
  if (!stream) co_return QuicOutcome::Unavailable;
  nlohmann::ordered_json header;
  header["path"] = dest_path;
  header["size"] = size;
  header["token"] = *token;
  const std::string header_text = core::json_compact(header);
  auto sending = send_file(*stream, header_text, source, size, progress);
  auto answer = co_await std::move(sending);
  if (!answer) co_return QuicOutcome::Unavailable;
  auto parsed = core::parse_json(*answer);
  const nlohmann::json verdict = parsed ? std::move(*parsed) : nlohmann::json();
  conn->close(0, std::string_view("done"));
  auto idling = runtime::within(idle_of(*endpoint), std::chrono::seconds(2));
  (void)co_await std::move(idling);

  if (verdict.is_object()) {
    if (auto ok = verdict.find("ok"); ok != verdict.end() && ok->is_boolean() && ok->get<bool>()) {
      if (progress) progress(size, size);
      set_protocol_label(client, "QUIC (UDP, BBR)");
      co_return QuicOutcome::Done;
    }
  }
  co_return std::unexpected(refusal_of(verdict));
}

}  // namespace nilvo::cloud

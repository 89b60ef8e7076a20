// Uploads over the storage QUIC endpoint: one stream, one file. The header names the account's
// token, the destination and the size; exactly that many bytes follow; one JSON reply ends the
// stream. Up to 8 MiB the body is stored with one write, above that it streams into a multipart
// write of 5 MiB parts (at most 8 in flight). The reservation, the release of a replaced file and
// the rollback of a failed upload are the HTTPS routes' accounting.

#include "signal-server/storage/cloud_quic.hpp"

#include "signal-server/storage/cloud.hpp"

namespace nilvo::signal_server {

namespace asio = boost::asio;
namespace quic = transport::quic;

namespace {

constexpr std::uint64_t kSinglePutMaxBytes = 8u << 20;
constexpr std::size_t kMultipartReadBytes = 1u << 20;
constexpr std::size_t kMultipartPartBytes = 5u << 20;
constexpr std::size_t kMultipartMaxInFlight = 8;
constexpr std::string_view kBodyShort = "body shorter than the declared size";

// What one data phase took from the stream, and how it ended: on success the body is held whole
// (up to 8 MiB) or in a multipart write still to be finished; nothing is at the key yet.
struct DataPhase {
  std::uint64_t received = 0;
  std::optional<std::string> failure;
  ReceivedBody body;
};

asio::awaitable<DataPhase> receive_whole(quic::RecvStream& recv, std::uint64_t size) {
  DataPhase phase;
  phase.body.whole.assign(static_cast<std::size_t>(size), '\0');
  auto& body = phase.body.whole;
  std::size_t got = 0;
  while (got < body.size()) {
    auto reading = recv.read_some(std::span(reinterpret_cast<std::uint8_t*>(body.data()) + got, body.size() - got));
    auto n = co_await std::move(reading);
    if (!n) {
      phase.failure = "read: " + n.error().message();
      co_return phase;
    }
    if (*n == 0) break;
    got += *n;
  }
  phase.received = got;
  if (got < body.size()) phase.failure = std::string(kBodyShort);
  co_return phase;
}

asio::awaitable<DataPhase> receive_in_parts(CloudState& cloud, quic::RecvStream& recv, const StorePath& key,
                                            std::uint64_t size) {
  DataPhase phase;
  auto starting = cloud.store->start_multipart(key, kMultipartPartBytes, kMultipartMaxInFlight);
  auto writer = co_await std::move(starting);
  if (!writer) {
    phase.failure = "multipart: " + writer.error().text;
    co_return phase;
  }
  std::vector<std::uint8_t> buf(kMultipartReadBytes);
  while (phase.received < size && !phase.failure) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - phase.received));
    auto reading = recv.read_some(std::span(buf.data(), want));
    auto n = co_await std::move(reading);
    if (!n) {
      phase.failure = "read: " + n.error().message();
      break;
    }
    if (*n == 0) {
      phase.failure = std::string(kBodyShort);
      break;
    }
    phase.received += *n;
    auto waiting = (*writer)->wait_in_flight_below(kMultipartMaxInFlight);
    auto room = co_await std::move(waiting);
    if (!room) {
      phase.failure = "part: " + room.error().text;
      break;
    }
    auto writing = (*writer)->write(std::string(reinterpret_cast<const char*>(buf.data()), *n));
    auto written = co_await std::move(writing);
    if (!written) phase.failure = "part: " + written.error().text;
  }
  if (phase.failure) {
    auto aborting = (*writer)->abort();
    co_await std::move(aborting);
  } else {
    phase.body.writer = std::move(*writer);
  }
  co_return phase;
}

// A database failure's own text stays inside the hub, as on the HTTPS routes; the store's
// ("put: ...", "head: ...") is the refusal's.
std::string refusal_text(const StorageError& e) {
  if (e.kind != StorageError::Kind::Internal) return storage_error_text(e);
  if (e.text.starts_with("pg") || e.text.starts_with("cloud schema")) return "storage backend error";
  return e.text;
}

asio::awaitable<std::expected<void, std::string>> refuse(quic::SendStream& send, std::string text) {
  const auto status = upload_error_status(text);
  auto replying = cloud_quic_reply_error(send, status, std::move(text));
  co_return co_await std::move(replying);
}

}  // namespace

std::uint16_t upload_error_status(std::string_view text) {
  if (text.starts_with("quota")) return 507;
  if (text.starts_with("ingress")) return 429;
  if (text.find("path") != std::string_view::npos || text.find("reserved") != std::string_view::npos ||
      text.find("size") != std::string_view::npos)
    return 400;
  return 500;
}

asio::awaitable<std::expected<void, std::string>> cloud_quic_upload(HubHandle hub, quic::SendStream& send,
                                                                    quic::RecvStream& recv,
                                                                    const StreamHeader& header) {
  if (!header.token || !header.path || !header.size) {
    auto replying = cloud_quic_reply_error(send, 400, "missing token/path/size");
    co_return co_await std::move(replying);
  }
  auto verifying = hub->verifier->verify(*header.token);
  auto claims = co_await std::move(verifying);
  if (!claims) {
    auto replying = cloud_quic_reply_error(send, 401, "invalid token: " + claims.error());
    co_return co_await std::move(replying);
  }
  if (claims->sub.empty()) {
    auto replying = cloud_quic_reply_error(send, 401, "token has no subject");
    co_return co_await std::move(replying);
  }
  const std::string subject = claims->sub;
  const Plan plan = parse_plan(claims->plan.value_or(""));
  const std::shared_ptr<CloudState> cloud = hub->cloud;
  if (!cloud) {
    auto replying = cloud_quic_reply_error(send, 503, "cloud storage is not configured");
    co_return co_await std::move(replying);
  }
  auto path = validate_cloud_path(*header.path, false);
  if (!path) {
    auto refusing = refuse(send, path.error());
    co_return co_await std::move(refusing);
  }
  if (plan == Plan::Free) {
    auto refusing = refuse(send, std::string(kCloudFreePlanText));
    co_return co_await std::move(refusing);
  }
  const std::uint64_t size = *header.size;
  if (size == 0) {
    auto refusing = refuse(send, "size must be > 0");
    co_return co_await std::move(refusing);
  }
  const StorePath key = object_key(subject, *path);
  std::optional<std::uint64_t> replaced;
  auto heading = cloud->store->head(key);
  auto head = co_await std::move(heading);
  if (head) {
    replaced = head->size;
  } else if (!head.error().not_found) {
    auto refusing = refuse(send, "head: " + head.error().text);
    co_return co_await std::move(refusing);
  }
  const std::string month = month_key();
  auto reserving = cloud_usage_account(*cloud, subject, month, size, replaced.value_or(0), plan);
  auto reserved = co_await std::move(reserving);
  if (!reserved) {
    auto refusing = refuse(send, refusal_text(reserved.error()));
    co_return co_await std::move(refusing);
  }
  DataPhase phase;
  if (size <= kSinglePutMaxBytes) {
    auto receiving = receive_whole(recv, size);
    phase = co_await std::move(receiving);
  } else {
    auto receiving = receive_in_parts(*cloud, recv, key, size);
    phase = co_await std::move(receiving);
  }
  if (phase.failure) {
    // Nothing reached the key: whatever it holds (the old file, or another upload's) stays.
    auto rolling = cloud_usage_rollback(*cloud, subject, month, size, phase.received);
    co_await std::move(rolling);
    auto refusing = refuse(send, std::move(*phase.failure));
    co_return co_await std::move(refusing);
  }
  auto landing = cloud_land_upload(
      *cloud, UploadLanding{subject, month, key, size, replaced.value_or(0), plan_limits(*cloud, plan), phase.received, {}},
      [&](std::optional<std::uint64_t>) { return store_received_body(*cloud->store, key, phase.body); });
  auto landed = co_await std::move(landing);
  if (!landed) {
    auto refusing = refuse(send, refusal_text(landed.error()));
    co_return co_await std::move(refusing);
  }
  nlohmann::json done;
  done["ok"] = true;
  done["size"] = size;
  auto replying = cloud_quic_send_json(send, done);
  co_return co_await std::move(replying);
}

}  // namespace nilvo::signal_server

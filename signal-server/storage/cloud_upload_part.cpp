// Staging one part of a multipart upload (PUT /storage/upload/part?id=..&n=..).
#include "signal-server/storage/cloud_upload.hpp"
#include "signal-server/storage/cloud_upload_routes.hpp"
#include "signal-server/tags/tag_request.hpp"

#include <span>
#include <vector>

namespace nilvo::signal_server {

namespace http = net::http;

namespace {

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The claim of one part number by one request. Ends exactly once: stored (the number stays in
// `staged`), failed (recorded by record_failed_part), or, when the request ends any other way
// (a refusal, the client gone), unclaimed so the part can be sent again.
class PartClaim {
 public:
  PartClaim(std::shared_ptr<CloudState> cloud, std::string id, std::uint32_t n)
      : cloud_(std::move(cloud)), id_(std::move(id)), n_(n) {}
  PartClaim(const PartClaim&) = delete;
  PartClaim& operator=(const PartClaim&) = delete;
  ~PartClaim() {
    if (open_) end(0, false, false, 0);
  }

  // Under the registry lock: the number leaves `staged` unless `stored`; the counters grow.
  // Returns the session's strikes after the update, or nullopt when the upload is gone.
  std::optional<std::uint32_t> end(std::uint64_t stored_bytes, bool stored, bool strike, std::uint64_t failed) {
    open_ = false;
    return cloud_uploads(*cloud_).with(id_, [&](UploadSession* s) -> std::optional<std::uint32_t> {
      if (!s) return std::nullopt;
      if (s->in_flight > 0) --s->in_flight;
      s->last_active = std::max(s->last_active, unix_now());
      if (stored) {
        s->staged_bytes = add_sat(s->staged_bytes, stored_bytes);
      } else {
        s->staged.erase(n_);
        s->failed_bytes = add_sat(s->failed_bytes, failed);
        if (strike && s->strikes < UINT32_MAX) ++s->strikes;
      }
      return s->strikes;
    });
  }

 private:
  std::shared_ptr<CloudState> cloud_;
  std::string id_;
  std::uint32_t n_;
  bool open_ = true;
};

std::string numbered(std::uint32_t n, std::string_view middle, std::uint64_t got, std::uint64_t expected) {
  return "part " + std::to_string(n) + std::string(middle) + std::to_string(got) + " bytes, expected " +
         std::to_string(expected);
}

// The bookkeeping of a part whose body was malformed; the eighth strike drops the upload.
boost::asio::awaitable<net::HttpResponse> record_failed_part(std::shared_ptr<CloudState> cloud, const std::string& id,
                                                            PartClaim& claim, std::uint64_t received, bool strike,
                                                            net::HttpResponse reply) {
  auto strikes = claim.end(0, false, strike, received);
  if (!strikes) co_return reply;
  if (*strikes < kUploadStrikeLimit) {
    auto saving = upload_record_refresh(*cloud, id);
    co_await std::move(saving);
    co_return reply;
  }
  auto removed = cloud_uploads(*cloud).remove(id);
  if (removed) {
    auto discarding = discard_upload(cloud, id, std::move(*removed));
    co_await std::move(discarding);
  }
  co_return net::json_error(http::status::bad_request, "upload dropped after " + std::to_string(kUploadStrikeLimit) +
                                                           " malformed parts; init again");
}

struct PartQuery {
  std::string id;
  std::uint32_t n = 0;
};

std::expected<PartQuery, net::HttpResponse> read_part_query(std::string_view query) {
  auto parsed = net::parse_query_unique(query);
  if (!parsed) return std::unexpected(net::query_refusal(parsed.error()));
  auto id = parsed->find("id");
  if (id == parsed->end()) return std::unexpected(net::query_refusal("missing field `id`"));
  auto n = parsed->find("n");
  if (n == parsed->end()) return std::unexpected(net::query_refusal("missing field `n`"));
  auto number = net::query_uint32_field(n->second);
  if (!number) return std::unexpected(net::query_refusal(number.error()));
  return PartQuery{id->second, *number};
}

struct PartBody {
  std::string bytes;       // the part, when it arrived whole
  std::uint64_t received = 0;  // bytes that arrived (past `expected` only for a body too long)
  std::string error;       // a read error's reply text
};

// Reads a part's body, never holding more than `expected` bytes: a body that goes on past them
// ends the read at the first byte over (counted with the chunk that brought it).
boost::asio::awaitable<PartBody> read_part_body(net::BodyReader& reader, std::uint64_t expected) {
  PartBody out;
  out.bytes.resize(static_cast<std::size_t>(expected));
  std::vector<char> over(4096);
  for (;;) {
    std::span<char> into = out.received < expected
                               ? std::span<char>(out.bytes).subspan(static_cast<std::size_t>(out.received))
                               : std::span<char>(over);
    auto reading = reader.read(into);
    auto got = co_await std::move(reading);
    if (!got) {
      if (got.error() == net::BodyError::too_large) {
        out.received = expected + 1;  // the server's cap is one byte past the largest part
        co_return out;
      }
      out.error = "body read: " + std::string(net::body_error_text(got.error()));
      co_return out;
    }
    if (*got == 0) co_return out;
    out.received += *got;
    if (out.received > expected) co_return out;
  }
}

}  // namespace

boost::asio::awaitable<net::Reply> storage_upload_part_handler(HubHandle hub, net::RequestContext& ctx) {
  auto query = read_part_query(ctx.query);
  if (!query) co_return std::move(query.error());
  auto calling = upload_caller(hub, ctx.request);
  auto caller = co_await std::move(calling);
  if (!caller) co_return std::move(caller.error());
  auto cloud = caller->cloud;
  const auto* user = &caller->user;
  const auto& id = query->id;
  const auto n = query->n;
  std::uint64_t expected = 0;
  auto refusal = cloud_uploads(*cloud).with(id, [&](UploadSession* s) -> std::optional<net::HttpResponse> {
    if (!s) return net::json_error(http::status::not_found, "no such upload (init first)");
    if (s->owner != user->sub) return net::json_error(http::status::forbidden, "not your upload");
    if (n >= s->part_count) return net::json_error(http::status::bad_request, "part index out of range");
    if (!s->staged.insert(n).second) return net::json_error(http::status::conflict, "that part is already staged");
    ++s->in_flight;
    s->last_active = std::max(s->last_active, unix_now());
    expected = expected_part_len(*s, n);
    return std::nullopt;
  });
  if (refusal) co_return std::move(*refusal);
  PartClaim claim(cloud, id, n);
  if (auto declared = declared_size_header(ctx.request); declared && *declared != expected) {
    co_return net::json_error(http::status::bad_request, numbered(n, " declares ", *declared, expected));
  }
  auto permit = part_staging_permit(cloud, user->sub);
  if (!permit) co_return staging_busy_reply(permit.error());
  // Only now, with the permit held, is the body read: into one buffer of the part's length.
  auto reading = read_part_body(*ctx.body, expected);
  auto body = co_await std::move(reading);
  if (!body.error.empty()) {
    auto recording = record_failed_part(cloud, id, claim, body.received, false,
                                        net::json_error(http::status::bad_request, body.error));
    co_return co_await std::move(recording);
  }
  if (body.received > expected) {
    auto recording = record_failed_part(cloud, id, claim, body.received, true,
                                        net::json_error(http::status::payload_too_large, "part exceeds the part size"));
    co_return co_await std::move(recording);
  }
  if (body.received < expected) {
    auto recording = record_failed_part(cloud, id, claim, body.received, true,
                                        net::json_error(http::status::bad_request, numbered(n, " is ", body.received, expected)));
    co_return co_await std::move(recording);
  }
  // The object is written whole in one step, so the status route never sees half a part.
  auto writing = cloud->store->put(staged_part_key(user->sub, id, n), std::move(body.bytes));
  auto written = co_await std::move(writing);
  if (!written) {
    claim.end(0, false, false, 0);
    co_return cloud_api_error_reply(StorageError::internal("stage part: " + written.error().text));
  }
  claim.end(expected, true, false, 0);
  auto saving = upload_record_refresh(*cloud, id);
  co_await std::move(saving);
  co_return net::json_reply(http::status::ok, nlohmann::json{{"ok", true}});
}

}  // namespace nilvo::signal_server

// Hosted storage: the download of a stored object with egress accounting, and the listing.
#include "signal-server/storage/cloud.hpp"

#include "runtime/task.hpp"
#include "signal-server/storage/cloud_routes.hpp"

#include <boost/asio/this_coro.hpp>

namespace nilvo::signal_server {

namespace http = net::http;

std::string content_disposition(std::string_view name) {
  std::string ascii;
  // One "_" per character (not byte) outside "!" to "~" and for the double quote.
  for (std::size_t i = 0; i < name.size();) {
    auto b = static_cast<unsigned char>(name[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    if (len == 1 && b >= 0x21 && b <= 0x7E && b != '"') {
      ascii += static_cast<char>(b);
    } else {
      ascii += '_';
    }
    i += std::min(len, name.size() - i);
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (char c : name) {
    auto b = static_cast<unsigned char>(c);
    bool keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
                b == '_' || b == '~';
    if (keep) {
      encoded += c;
    } else {
      encoded += '%';
      encoded += kHex[b >> 4];
      encoded += kHex[b & 0x0F];
    }
  }
  return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + encoded;
}

namespace {

// Steps 3 to 6 of a download: the owner's plan and the month's egress check.
boost::asio::awaitable<std::optional<net::HttpResponse>> egress_check(CloudState& cloud, const std::string& owner,
                                                                      std::optional<Plan> plan,
                                                                      const std::string& month, std::uint64_t size) {
  auto connecting = cloud_db_client(cloud);
  auto conn = co_await std::move(connecting);
  if (!conn) co_return storage_error_response(conn.error());
  Plan effective = Plan::Free;
  if (plan) {
    auto recording = cloud_record_plan(*conn, owner, *plan);
    co_await std::move(recording);
    effective = *plan;
  } else {
    auto reading = conn->query("SELECT plan FROM cloud_usage WHERE user_sub = $1", {sql_text(owner)});
    auto row = co_await std::move(reading);
    if (!row) co_return storage_error_response(StorageError::internal("pg: " + row.error()));
    if (row->rows() > 0) effective = parse_plan(row->text(0, 0));
  }
  auto limit = plan_limits(cloud, effective).egress_bytes;
  if (limit == 0) co_return std::nullopt;
  auto reading = conn->query("SELECT egress FROM cloud_traffic WHERE user_sub = $1 AND ym = $2",
                             {sql_text(owner), sql_text(month)});
  auto row = co_await std::move(reading);
  if (!row) co_return storage_error_response(StorageError::internal("pg: " + row.error()));
  std::uint64_t used = 0;
  if (row->rows() > 0) used = static_cast<std::uint64_t>(std::max<std::int64_t>(0, row->int8(0, 0).value_or(0)));
  constexpr std::uint64_t kMax = 9223372036854775807ull;
  auto capped = std::min(size, kMax);
  auto total = used > kMax - capped ? kMax : used + capped;
  if (total > std::min(limit, kMax)) co_return storage_error_response(StorageError::traffic("egress", used, limit));
  co_return std::nullopt;
}

// The body of a download: the object's chunks, and the bytes the server wrote of them added to
// the owner's egress of the month once the body is dropped (finished or cut off).
struct EgressBody {
  std::shared_ptr<CloudState> cloud;
  std::string owner;
  std::string month;
  std::unique_ptr<ObjectStream> stream;
  boost::asio::any_io_executor ex;
  std::uint64_t sent = 0;
  std::uint64_t pending = 0;  // the slice handed out last, counted once the server asks again
  std::string chunk;          // the store's current chunk
  std::size_t offset = 0;     // bytes of it handed out

  EgressBody() = default;
  EgressBody(const EgressBody&) = delete;
  EgressBody& operator=(const EgressBody&) = delete;
  ~EgressBody() {
    if (sent != 0 && ex) runtime::spawn_detached(ex, cloud_add_egress(std::move(cloud), std::move(owner), std::move(month), sent));
  }
};

// Hands the object out in slices of at most kEgressSlice bytes, so that a transfer cut off
// part-way counts what was written to within one slice.
constexpr std::size_t kEgressSlice = 64 * 1024;

boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> egress_next(std::shared_ptr<EgressBody> body) {
  body->sent += std::exchange(body->pending, 0);
  if (body->offset >= body->chunk.size()) {
    auto reading = body->stream->next();
    auto chunk = co_await std::move(reading);
    if (!chunk) co_return std::unexpected(std::move(chunk.error().text));
    if (!*chunk) co_return std::optional<std::string>();
    body->chunk = std::move(**chunk);
    body->offset = 0;
  }
  auto slice = body->chunk.substr(body->offset, kEgressSlice);
  body->offset += slice.size();
  body->pending = slice.size();
  co_return std::optional<std::string>(std::move(slice));
}

}  // namespace

boost::asio::awaitable<net::Reply> cloud_download_object(std::shared_ptr<CloudState> cloud, StorePath key,
                                                         std::string owner, std::optional<Plan> plan,
                                                         std::string download_name) {
  auto month = month_key();
  // The object's metadata comes with the stream of that one version: the size checked and sent
  // as Content-Length is the size of the bytes that follow, whatever is written at the key while
  // they stream.
  auto opening = cloud->store->get(key);
  auto stream = co_await std::move(opening);
  if (!stream) {
    if (stream.error().not_found) co_return net::json_error(http::status::not_found, "no such file");
    co_return storage_error_response(StorageError::internal("head: " + stream.error().text));
  }
  const std::uint64_t size = (*stream)->size();
  auto checking = egress_check(*cloud, owner, plan, month, size);
  auto refused = co_await std::move(checking);
  if (refused) co_return std::move(*refused);
  auto body = std::make_shared<EgressBody>();
  body->cloud = std::move(cloud);
  body->owner = std::move(owner);
  body->month = std::move(month);
  body->stream = std::move(*stream);
  body->ex = co_await boost::asio::this_coro::executor;
  net::StreamedReply reply;
  reply.head = net::HttpResponse{http::status::ok, 11};
  reply.head.set(http::field::content_type, "application/octet-stream");
  reply.head.set(http::field::content_disposition, content_disposition(download_name));
  reply.head.content_length(size);
  reply.next = [body] { return egress_next(body); };
  co_return reply;
}

boost::asio::awaitable<net::Reply> storage_get_file_handler(HubHandle hub, net::RequestContext& ctx) {
  auto checking = file_caller(hub, ctx, false, false);
  auto caller = co_await std::move(checking);
  if (!caller) co_return std::move(caller.error());
  const auto& path = caller->path;
  const auto& user = caller->user;
  auto slash = path.rfind('/');
  auto name = slash == std::string::npos ? path : path.substr(slash + 1);
  auto serving = cloud_download_object(caller->cloud, object_key(user.sub, path), user.sub, user.plan, std::move(name));
  auto reply = co_await std::move(serving);
  co_return reply;
}

boost::asio::awaitable<net::Reply> storage_list_handler(HubHandle hub, net::RequestContext& ctx) {
  auto checking = file_caller(hub, ctx, false, true);
  auto caller = co_await std::move(checking);
  if (!caller) co_return std::move(caller.error());
  auto* valid = &caller->path;
  auto listing = cloud_list_dir(*caller->cloud, caller->user.sub, *valid);
  auto entries = co_await std::move(listing);
  if (!entries) co_return storage_error_response(entries.error());
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& e : *entries) list.push_back(entry_json(e));
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["entries"] = std::move(list);
  body["path"] = *valid;
  co_return net::json_reply(http::status::ok, body);
}

}  // namespace nilvo::signal_server

/*
 * Builds the status, listing, file and share requests and decodes the JSON replies into typed
 * records. The GET calls go through fetch_parsed, which checks transport first, then status, and
 * only then hands the body to a parse function. Calls that need only success or failure go through
 * post_dropping. cloud_create_share is the one write whose reply is read. Inside a reply, errors
 * stay JsonError so that nested readers can pass them up; the functions that take a whole body
 * turn them into CloudError.
 */
#include "cloud/files.hpp"

#include "core/strict_json.hpp"

#include <fmt/format.h>

namespace nilvo::cloud {

namespace {

using core::JsonError;
using core::JsonNode;
using ReadResult = std::expected<void, JsonError>;

// The boundary between the two error types: the decoder's text, with its path, becomes the message
// of a CloudError.
CloudError bad_response(const JsonError& e) { return CloudError::message("bad response: " + e.text_with_path()); }

// A member read by its own decoder into the record's field.
template <class T>
ReadResult member_into(core::JsonResult<T> read, T& field) {
  if (!read) return std::unexpected(std::move(read.error()));
  // Reached only on success, so a failed read leaves the field as it was.
  field = std::move(*read);
  return {};
}

// A listing item must carry name and isDir. The other two are read by the lenient field kinds,
// starting from a size of 0 and no modification time.
core::JsonResult<Entry> read_entry(const JsonNode& v) {
  Entry e;
  auto r = core::read_struct(v, {"Entry"},
                             {core::required_field("name", e.name), core::default_field("size", e.size),
                              core::required_field("isDir", e.is_dir), core::optional_field("modified", e.modified)});
  if (!r) return std::unexpected(std::move(r.error()));
  return e;
}

// Expiry and download limit are the only optional members here. An error is handed up through
// parse_list, so the caller gets either the list or the error and no partial result.
core::JsonResult<ShareInfo> read_share(const JsonNode& v) {
  ShareInfo s;
  auto r = core::read_struct(
      v, {"ShareInfo"},
      {core::required_field("token", s.token), core::required_field("url", s.url), core::required_field("path", s.path),
       core::required_field("isDir", s.is_dir), core::required_field("hasPassword", s.has_password),
       core::optional_field("expiresAt", s.expires_at), core::optional_field("maxDownloads", s.max_downloads),
       core::required_field("downloads", s.downloads), core::required_field("createdAt", s.created_at),
       core::required_field("revoked", s.revoked)});
  if (!r) return std::unexpected(std::move(r.error()));
  return s;
}

// An object with one required list member.
template <class T>
CloudResult<std::vector<T>> parse_list(std::string_view body, std::string_view name, std::string_view member,
                                       core::JsonResult<T> (*item)(const JsonNode&)) {
  // Declared outside the decoder call because read_struct_text reports only success or an error.
  // The member callback fills it by reference while that call runs.
  std::vector<T> out;
  auto r = core::read_struct_text(body, {name},
                                  {core::custom_field(member, true, [&](const JsonNode& v) -> ReadResult {
                                    // `item` decodes one element, so the same wrapper serves
                                    // entries and shares; the callback hands its error on
                                    // unchanged and bad_response converts it below.
                                    auto list = core::json_list<T>(v, item);
                                    if (!list) return std::unexpected(std::move(list.error()));
                                    out = std::move(*list);
                                    return {};
                                  })});
  if (!r) return std::unexpected(bad_response(r.error()));
  return out;
}

// The request steps with the reply body handed to `parse`.
template <class T>
boost::asio::awaitable<CloudResult<T>> fetch_parsed(const CloudClient& client, net::HttpClientRequest request,
                                                    CloudResult<T> (*parse)(std::string_view)) {
  // The client is held by reference throughout, so the caller must keep it alive until the
  // awaitable has finished.
  auto sending = cloud_send(client, std::move(request));
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // The status is tested before the body is parsed: an error reply has its own reader, and passing
  // it to `parse` would replace the server's error with a decoding error.
  if (!is_success(*reply)) co_return std::unexpected(cloud_error_from_response(*reply));
  co_return parse(reply->body);
}

// Keeps the error of cloud_post and discards its value. The HTTP method comes from the request, so
// DELETE and PATCH calls run through here as well as POST.
boost::asio::awaitable<CloudResult<void>> post_dropping(const CloudClient& client, net::HttpClientRequest request) {
  auto posting = cloud_post(client, std::move(request));
  auto r = co_await std::move(posting);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return CloudResult<void>{};
}

// ordered_json writes members in the order they were inserted, where plain nlohmann::json sorts
// them by key. The body is serialized here, and the content type is therefore set by hand.
net::HttpClientRequest ordered_json_request(const CloudClient& client, std::string method, std::string route,
                                            const nlohmann::ordered_json& body) {
  auto request = cloud_request(client, std::move(method), std::move(route));
  request.headers.emplace_back("content-type", "application/json");
  request.body = body.dump();
  return request;
}

}  // namespace

// The field readers write straight into the local record, which is returned only when the whole
// object was read. The other two status records work the same way.
core::JsonResult<CloudLimits> cloud_limits_from_json(const JsonNode& v) {
  CloudLimits l;
  auto r = core::read_struct(v, {"CloudLimits"},
                             {core::required_field("storageBytes", l.storage_bytes),
                              core::required_field("ingressBytes", l.ingress_bytes),
                              core::required_field("egressBytes", l.egress_bytes)});
  if (!r) return std::unexpected(std::move(r.error()));
  return l;
}

core::JsonResult<Usage> usage_from_json(const JsonNode& v) {
  Usage u;
  auto r = core::read_struct(v, {"Usage"}, {core::required_field("bytes", u.bytes), core::required_field("objects", u.objects)});
  if (!r) return std::unexpected(std::move(r.error()));
  return u;
}

core::JsonResult<Traffic> traffic_from_json(const JsonNode& v) {
  Traffic t;
  auto r = core::read_struct(v, {"Traffic"},
                             {core::required_field("month", t.month), core::required_field("ingress", t.ingress),
                              core::required_field("egress", t.egress)});
  if (!r) return std::unexpected(std::move(r.error()));
  return t;
}

// The three nested records have public readers of their own; member_into adapts each result to
// what a custom field must return. All four members are required, so a reply without "traffic"
// fails as a whole.
CloudResult<CloudStatus> parse_status(std::string_view body) {
  CloudStatus s;
  auto r = core::read_struct_text(
      body, {"CloudStatus"},
      {core::required_field("plan", s.plan),
       core::custom_field("limits", true, [&](const JsonNode& v) { return member_into(cloud_limits_from_json(v), s.limits); }),
       core::custom_field("usage", true, [&](const JsonNode& v) { return member_into(usage_from_json(v), s.usage); }),
       core::custom_field("traffic", true, [&](const JsonNode& v) { return member_into(traffic_from_json(v), s.traffic); })});
  if (!r) return std::unexpected(bad_response(r.error()));
  return s;
}

// For example, {"entries":[{"name":"a","size":3,"isDir":false}]} gives one Entry of size 3 without
// a modification time.
CloudResult<std::vector<Entry>> parse_listing(std::string_view body) {
  return parse_list<Entry>(body, "ListReply", "entries", read_entry);
}

CloudResult<std::vector<ShareInfo>> parse_shares(std::string_view body) {
  return parse_list<ShareInfo>(body, "SharesReply", "shares", read_share);
}

CloudResult<ShareCreated> parse_share_created(std::string_view body) {
  ShareCreated s;
  auto r = core::read_struct_text(body, {"ShareCreated"},
                                  {core::required_field("token", s.token), core::required_field("url", s.url)});
  if (!r) return std::unexpected(bad_response(r.error()));
  return s;
}

boost::asio::awaitable<CloudResult<CloudStatus>> fetch_status(const CloudClient& client) {
  auto fetching = fetch_parsed<CloudStatus>(client, cloud_request(client, "GET", "/status"), parse_status);
  co_return co_await std::move(fetching);
}

boost::asio::awaitable<CloudResult<std::vector<Entry>>> cloud_list(const CloudClient& client, std::string path) {
  auto fetching = fetch_parsed<std::vector<Entry>>(
      client, cloud_request(client, "GET", "/list?path=" + cloud_path_encode(path)), parse_listing);
  co_return co_await std::move(fetching);
}

boost::asio::awaitable<CloudResult<void>> cloud_rm(const CloudClient& client, std::string path, bool dir) {
  // The flag is added after the path has been encoded, so it stays a separate parameter: path "a"
  // with `dir` gives "/file?path=a&dir=1". The parentheses are needed because + binds tighter than
  // the conditional operator.
  std::string route = "/file?path=" + cloud_path_encode(path) + (dir ? "&dir=1" : "");
  auto posting = post_dropping(client, cloud_request(client, "DELETE", std::move(route)));
  co_return co_await std::move(posting);
}

boost::asio::awaitable<CloudResult<void>> cloud_mkdir(const CloudClient& client, std::string path) {
  // A braced list holding one pair whose first element is a string becomes a JSON object, here
  // {"path": ...}. With a single member there is no order to keep, so plain json will do.
  nlohmann::json body{{"path", std::move(path)}};
  auto posting = post_dropping(client, cloud_request(client, "POST", "/mkdir", std::move(body)));
  co_return co_await std::move(posting);
}

boost::asio::awaitable<CloudResult<void>> cloud_rename(const CloudClient& client, std::string from, std::string to) {
  // Insertion order is the order sent: "from", then "to".
  nlohmann::ordered_json body;
  body["from"] = std::move(from);
  body["to"] = std::move(to);
  auto posting = post_dropping(client, ordered_json_request(client, "POST", "/rename", body));
  co_return co_await std::move(posting);
}

// With only path "a.txt" set, the body is
// {"path":"a.txt","dir":false,"password":null,"expiresSecs":null,"maxDownloads":null}. Both arms
// of each conditional are ordered_json, which lets an absent option become a JSON null.
nlohmann::ordered_json share_request_body(const ShareRequest& r) {
  nlohmann::ordered_json body;
  body["path"] = r.path;
  body["dir"] = r.dir;
  body["password"] = r.password ? nlohmann::ordered_json(*r.password) : nlohmann::ordered_json(nullptr);
  body["expiresSecs"] = r.expires_secs ? nlohmann::ordered_json(*r.expires_secs) : nlohmann::ordered_json(nullptr);
  body["maxDownloads"] = r.max_downloads ? nlohmann::ordered_json(*r.max_downloads) : nlohmann::ordered_json(nullptr);
  return body;
}

nlohmann::ordered_json share_update_body(const ShareUpdate& u) {
  // Made an object explicitly: a default-constructed value is null and would be sent as "null"
  // when no member is given.
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  // The tests ask whether a value was given, not whether it is nonzero, so an explicit 0 is sent.
  // An expiry of 3600 alone gives {"expiresSecs":3600}.
  if (u.expires_secs) body["expiresSecs"] = *u.expires_secs;
  if (u.max_downloads) body["maxDownloads"] = *u.max_downloads;
  if (u.password) body["password"] = *u.password;
  return body;
}

boost::asio::awaitable<CloudResult<ShareCreated>> cloud_create_share(const CloudClient& client, ShareRequest request) {
  auto posting = cloud_post(client, ordered_json_request(client, "POST", "/share", share_request_body(request)));
  auto value = co_await std::move(posting);
  if (!value) co_return std::unexpected(std::move(value.error()));
  // cloud_post yields a parsed value while the reader takes text, so the value is written out
  // again to pass through the same strict decoding as the other replies.
  co_return parse_share_created(value->dump());
}

boost::asio::awaitable<CloudResult<std::vector<ShareInfo>>> cloud_list_shares(const CloudClient& client) {
  auto fetching = fetch_parsed<std::vector<ShareInfo>>(client, cloud_request(client, "GET", "/share"), parse_shares);
  co_return co_await std::move(fetching);
}

// The token forms a path segment of the route and is encoded like a file path.
boost::asio::awaitable<CloudResult<void>> cloud_revoke_share(const CloudClient& client, std::string token) {
  auto posting = post_dropping(client, cloud_request(client, "DELETE", "/share/" + cloud_path_encode(token)));
  co_return co_await std::move(posting);
}

// Uses the same route as revoking; only the method and the body tell the two apart.
boost::asio::awaitable<CloudResult<void>> cloud_update_share(const CloudClient& client, std::string token,
                                                            ShareUpdate update) {
  auto posting = post_dropping(
      client, ordered_json_request(client, "PATCH", "/share/" + cloud_path_encode(token), share_update_body(update)));
  co_return co_await std::move(posting);
}

}  // namespace nilvo::cloud

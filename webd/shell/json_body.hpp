#pragma once
// Reading the JSON body of a request, one way for every route, before the handler acts (so a
// request with a bad body and no CSRF header gets the body's refusal):
//
//   415 "Expected request with `Content-Type: application/json`"   the first content-type is
//        not application/json or application/<x>+json (parameters allowed, case ignored)
//   413 "Failed to buffer the request body: length limit exceeded"  more than 2,097,152 bytes
//   400 "Failed to buffer the request body: <why>"                  the body did not arrive
//   400 "Failed to parse the request body as JSON: <detail>"        malformed, empty, trailing
//   422 "Failed to deserialize the JSON body into the target type: <detail>"  wrong shape
//
// <detail> is "<member>: " when the fault lies inside a member, the message, and " at line L
// column C". Typed bodies take an object (unknown members skipped, a repeated member refused)
// or the positional array form. Free-form bodies take any JSON value nested at most 127 deep;
// typed bodies are bounded the same way (a deeper skipped member is a syntax fault).
//
// JSON routes are registered as streamed routes (webd/shell/routes.cpp), so the guards answer before
// any of the body is read and the limit here is the only one.

#include "core/strict_json.hpp"
#include "net/router.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace nilvo::webd {

inline constexpr std::size_t kJsonBodyLimit = 2 * 1024 * 1024;

// application/json or application/<x>+json, ASCII case ignored, parameters allowed.
bool is_json_media_type(std::string_view value);

// The refusal texts' replies (text/plain; charset=utf-8).
net::HttpResponse body_rejection(net::http::status status, std::string_view text);

// Content type and size checks, then the whole body.
boost::asio::awaitable<std::expected<std::string, net::HttpResponse>> collect_json_body(
    net::RequestContext& ctx, std::size_t limit = kJsonBodyLimit);

// The parsed value of a free-form body.
boost::asio::awaitable<std::expected<core::JsonNode, net::HttpResponse>> read_json_value(net::RequestContext& ctx);

// A typed body: `Req::read(node)` turns the value into the record.
template <class Req>
boost::asio::awaitable<std::expected<Req, net::HttpResponse>> read_json_body(net::RequestContext& ctx);

// 400 for a syntax fault, 422 for a shape fault, with the detail.
net::HttpResponse json_fault_reply(const core::JsonError& error);

// --- the shared request types ----------------------------------------------------------------
struct PeerReq {  // tag: required
  std::string tag;
  static core::JsonResult<PeerReq> read(const core::JsonNode& v);
};
struct EndReq {  // transferId: required
  std::string transfer_id;
  static core::JsonResult<EndReq> read(const core::JsonNode& v);
};
// The EndReq body of a route that acts on one transfer: its transferId, or the reader's refusal.
inline boost::asio::awaitable<std::expected<std::string, net::HttpResponse>> read_transfer_id_req(
    net::RequestContext& ctx);
struct PathReq {  // path: optional, "" by default
  std::string path;
  static core::JsonResult<PathReq> read(const core::JsonNode& v);
};
struct IdReq {  // id: required
  std::string id;
  static core::JsonResult<IdReq> read(const core::JsonNode& v);
};
struct SaveReq {  // a storage profile as the form sends it
  std::string id;
  std::string name;      // required
  std::string provider;  // required
  std::string endpoint;
  std::string region;
  std::string bucket;    // required (may be empty)
  std::string access_key;
  std::string secret;
  bool path_style = false;
  bool allow_http = false;
  bool checksum = false;
  std::string prefix;
  static core::JsonResult<SaveReq> read(const core::JsonNode& v);
};
struct AnyReq {  // any JSON value, nothing of it read
  static core::JsonResult<AnyReq> read(const core::JsonNode&) { return AnyReq{}; }
};
struct AuthLoginReq {  // both optional, false by default
  bool google = false;
  bool device = false;
  static core::JsonResult<AuthLoginReq> read(const core::JsonNode& v);
};

// --- implementation ------------------------------------------------------------------------
core::JsonParseOptions json_body_parse_options();

template <class Req>
boost::asio::awaitable<std::expected<Req, net::HttpResponse>> read_json_body(net::RequestContext& ctx) {
  auto collecting = collect_json_body(ctx);
  auto bytes = co_await std::move(collecting);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  auto node = core::parse_json_strict(*bytes, json_body_parse_options());
  if (!node) co_return std::unexpected(json_fault_reply(node.error()));
  auto req = Req::read(*node);
  if (!req) co_return std::unexpected(json_fault_reply(req.error()));
  co_return std::move(*req);
}

inline boost::asio::awaitable<std::expected<std::string, net::HttpResponse>> read_transfer_id_req(
    net::RequestContext& ctx) {
  auto reading = read_json_body<EndReq>(ctx);
  auto req = co_await std::move(reading);
  if (!req) co_return std::unexpected(std::move(req.error()));
  co_return std::move(req->transfer_id);
}

}  // namespace nilvo::webd

#include "webd/shell/json_body.hpp"

#include <array>

namespace nilvo::webd {

namespace http = net::http;

namespace {

bool tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool visible_ascii(std::string_view v) {
  for (char c : v) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void skip_ows(std::string_view s, std::size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
}

std::string_view token_at(std::string_view s, std::size_t& i) {
  const std::size_t start = i;
  while (i < s.size() && tchar(s[i])) ++i;
  return s.substr(start, i - start);
}

// `; name=value` pairs after the subtype; value a token or a quoted string.
bool parameters(std::string_view s, std::size_t i) {
  for (;;) {
    skip_ows(s, i);
    if (i == s.size()) return true;
    if (s[i] != ';') return false;
    ++i;
    skip_ows(s, i);
    if (i == s.size()) return true;  // a trailing ";" is tolerated
    if (token_at(s, i).empty() || i == s.size() || s[i] != '=') return false;
    ++i;
    if (i < s.size() && s[i] == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
      if (i >= s.size()) return false;
      ++i;
    } else if (token_at(s, i).empty()) {
      return false;
    }
  }
}

constexpr auto kSyntax = core::JsonError::Kind::Syntax;

}  // namespace

bool is_json_media_type(std::string_view value) {
  if (!visible_ascii(value)) return false;
  std::size_t i = 0;
  skip_ows(value, i);
  const std::string type = lower(token_at(value, i));
  if (type.empty() || i == value.size() || value[i] != '/') return false;
  ++i;
  const std::string subtype = lower(token_at(value, i));
  if (subtype.empty() || !parameters(value, i)) return false;
  if (type != "application") return false;
  if (subtype == "json") return true;
  const auto plus = subtype.rfind('+');
  return plus != std::string::npos && subtype.substr(plus + 1) == "json";
}

net::HttpResponse body_rejection(http::status status, std::string_view text) { return net::text_reply(status, text); }

core::JsonParseOptions json_body_parse_options() { return core::JsonParseOptions{.max_depth = 128}; }

boost::asio::awaitable<std::expected<std::string, net::HttpResponse>> collect_json_body(net::RequestContext& ctx,
                                                                                        std::size_t limit) {
  using Result = std::expected<std::string, net::HttpResponse>;
  auto type = ctx.request.find(http::field::content_type);
  if (type == ctx.request.end() || !is_json_media_type(type->value())) {
    co_return Result(std::unexpect, body_rejection(http::status::unsupported_media_type,
                                                   "Expected request with `Content-Type: application/json`"));
  }
  const auto too_large = [] {
    return body_rejection(http::status::payload_too_large, "Failed to buffer the request body: length limit exceeded");
  };
  if (ctx.body == nullptr) {
    if (ctx.request.body().size() > limit) co_return Result(std::unexpect, too_large());
    co_return Result(ctx.request.body());
  }
  if (auto declared = ctx.body->declared(); declared && *declared > limit) co_return Result(std::unexpect, too_large());
  std::string bytes;
  std::array<char, 64 * 1024> chunk;
  for (;;) {
    auto reading = ctx.body->read(chunk);
    auto got = co_await std::move(reading);
    if (!got) {
      if (got.error() == net::BodyError::too_large) co_return Result(std::unexpect, too_large());
      co_return Result(std::unexpect,
                       body_rejection(http::status::bad_request, "Failed to buffer the request body: " +
                                                                     std::string(net::body_error_text(got.error()))));
    }
    if (*got == 0) break;
    if (bytes.size() + *got > limit) co_return Result(std::unexpect, too_large());
    bytes.append(chunk.data(), *got);
  }
  co_return Result(std::move(bytes));
}

boost::asio::awaitable<std::expected<core::JsonNode, net::HttpResponse>> read_json_value(net::RequestContext& ctx) {
  auto collecting = collect_json_body(ctx);
  auto bytes = co_await std::move(collecting);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  auto node = core::parse_json_strict(*bytes, json_body_parse_options());
  if (!node) co_return std::unexpected(json_fault_reply(node.error()));
  co_return std::move(*node);
}

net::HttpResponse json_fault_reply(const core::JsonError& error) {
  if (error.kind == kSyntax) {
    return body_rejection(http::status::bad_request, "Failed to parse the request body as JSON: " + error.text());
  }
  return body_rejection(http::status::unprocessable_entity,
                        "Failed to deserialize the JSON body into the target type: " + error.text_with_path());
}

core::JsonResult<PeerReq> PeerReq::read(const core::JsonNode& v) {
  PeerReq r;
  auto ok = core::read_struct(v, {"PeerReq"}, {core::required_field("tag", r.tag)});
  if (!ok) return std::unexpected(ok.error());
  return r;
}

core::JsonResult<EndReq> EndReq::read(const core::JsonNode& v) {
  EndReq r;
  auto ok = core::read_struct(v, {"EndReq"}, {core::required_field("transferId", r.transfer_id)});
  if (!ok) return std::unexpected(ok.error());
  return r;
}

core::JsonResult<PathReq> PathReq::read(const core::JsonNode& v) {
  PathReq r;
  auto ok = core::read_struct(v, {"PathReq"}, {core::default_field("path", r.path)});
  if (!ok) return std::unexpected(ok.error());
  return r;
}

core::JsonResult<IdReq> IdReq::read(const core::JsonNode& v) {
  IdReq r;
  auto ok = core::read_struct(v, {"IdReq"}, {core::required_field("id", r.id)});
  if (!ok) return std::unexpected(ok.error());
  return r;
}

core::JsonResult<SaveReq> SaveReq::read(const core::JsonNode& v) {
  SaveReq r;
  auto ok = core::read_struct(
      v, {"SaveReq"},
      {core::default_field("id", r.id), core::required_field("name", r.name),
       core::required_field("provider", r.provider), core::default_field("endpoint", r.endpoint),
       core::default_field("region", r.region), core::required_field("bucket", r.bucket),
       core::default_field("accessKey", r.access_key), core::default_field("secret", r.secret),
       core::default_field("pathStyle", r.path_style), core::default_field("allowHttp", r.allow_http),
       core::default_field("checksum", r.checksum), core::default_field("prefix", r.prefix)});
  if (!ok) return std::unexpected(ok.error());
  return r;
}

core::JsonResult<AuthLoginReq> AuthLoginReq::read(const core::JsonNode& v) {
  AuthLoginReq r;
  auto ok = core::read_struct(v, {"AuthLoginReq"},
                              {core::default_field("google", r.google), core::default_field("device", r.device)});
  if (!ok) return std::unexpected(ok.error());
  return r;
}

}  // namespace nilvo::webd

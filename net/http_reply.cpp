/*
 * Builds ready-to-send Beast responses and turns query strings and their integer values into typed
 * results. The JSON builders meet in one helper that sets the content type and the length, and the
 * two query parsers share one decoder that differs only in how it treats a repeated key. Integer
 * fields strip their sign first, then share one bounded digit loop. Parse failures come back as
 * text in `std::expected`, which a route can hand to `query_refusal` for a 400. No state is kept
 * between calls.
 */
#include "net/http_reply.hpp"

#include "core/strict_json.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace nilvo::net {

HttpResponse empty_reply(http::status status) {
  // 11 means HTTP/1.1; the HTTP/1 server loop overwrites it with the request's version before
  // writing.
  HttpResponse res{status, 11};
  res.prepare_payload();
  return res;
}

HttpResponse text_reply(http::status status, std::string_view text) {
  HttpResponse res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body().assign(text);
  // Must follow the body assignment, since Content-Length is computed from the body as it stands
  // here.
  res.prepare_payload();
  return res;
}

namespace {
HttpResponse json_text_reply(http::status status, std::string body) {
  HttpResponse res{status, 11};
  res.set(http::field::content_type, "application/json");
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}
}  // namespace

HttpResponse json_reply(http::status status, const nlohmann::json& body) {
  return json_text_reply(status, core::json_compact(body));
}

HttpResponse json_reply(http::status status, const nlohmann::ordered_json& body) {
  return json_text_reply(status, core::json_compact(body));
}

HttpResponse json_error(http::status status, std::string_view text) {
  return json_text_reply(status, "{\"error\":" + core::json_quote(text) + "}");
}

namespace {

std::expected<std::map<std::string, std::string>, std::string> decode_query(std::string_view query,
                                                                            bool unique) {
  std::map<std::string, std::string> out;
  if (query.empty()) return out;
  // A request target carries no fragment; the URL library also misreads an empty query that a
  // fragment follows.
  if (query.find('#') != std::string_view::npos) return std::unexpected(std::string("malformed query string"));
  // The leading "?" makes the text parse as a query alone, not as a path. `url` only views `ref`,
  // so `ref` has to outlive the loop below.
  std::string ref = "?";
  ref.append(query);
  auto url = boost::urls::parse_relative_ref(ref);
  if (!url) return std::unexpected(std::string("malformed query string"));
  for (auto p : url->params()) {
    std::string value = p.has_value ? p.value : std::string();
    // `value` is passed as a copy because a repeated key still needs it: for "a=1&a=2" the second
    // insert leaves "1" in place, and the assignment below then stores "2".
    auto [it, fresh] = out.try_emplace(p.key, value);
    if (fresh) continue;
    if (unique) return std::unexpected("duplicate field `" + std::string(p.key) + "`");
    it->second = std::move(value);
  }
  return out;
}

// Decimal digits (the sign already taken off) of a value of at most `limit`.
std::expected<std::uint64_t, std::string> decimal_magnitude(std::string_view digits, std::uint64_t limit,
                                                            bool negative) {
  if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests v * 10 + d against `limit` without overflowing. With limit 4294967295 and v =
    // 429496729, d = 5 gives 429496729 and passes, while d = 6 gives 429496728 and is refused.
    // `limit` must be at least 9, or the subtraction could wrap.
    if (v > (limit - d) / 10) {
      return std::unexpected(std::string(negative ? "number too small to fit in target type"
                                                  : "number too large to fit in target type"));
    }
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::expected<std::map<std::string, std::string>, std::string> parse_query(std::string_view query) {
  return decode_query(query, false);
}

std::expected<std::map<std::string, std::string>, std::string> parse_query_unique(std::string_view query) {
  return decode_query(query, true);
}

HttpResponse query_refusal(std::string_view detail) {
  return text_reply(http::status::bad_request, "Failed to deserialize query string: " + std::string(detail));
}

std::expected<std::int64_t, std::string> query_int_field(std::string_view value) {
  if (value.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  const bool negative = value.front() == '-';
  if (negative || value.front() == '+') value.remove_prefix(1);
  constexpr auto kMax = static_cast<std::uint64_t>(INT64_MAX);
  // The negative side reaches one further: 9223372036854775808 is accepted only after a "-". A
  // lone sign leaves no digits and fails as an invalid digit.
  auto magnitude = decimal_magnitude(value, negative ? kMax + 1 : kMax, negative);
  if (!magnitude) return std::unexpected(std::move(magnitude.error()));
  if (!negative) return static_cast<std::int64_t>(*magnitude);
  // The magnitude 2^63 has no positive int64 counterpart to negate, so it maps to INT64_MIN
  // directly.
  return *magnitude == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(*magnitude);
}

std::expected<std::uint32_t, std::string> query_uint32_field(std::string_view value) {
  if (value.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  // A "-" is left in place, so "-1" fails as an invalid digit, not as too small.
  if (value.front() == '+') value.remove_prefix(1);
  auto magnitude = decimal_magnitude(value, UINT32_MAX, false);
  if (!magnitude) return std::unexpected(std::move(magnitude.error()));
  return static_cast<std::uint32_t>(*magnitude);
}

std::string status_text(long status) {
  std::string reason;
  // Codes outside three digits, such as 0, skip the lookup and get the fallback phrase.
  if (status >= 100 && status <= 999) {
    const auto phrase = http::obsolete_reason(static_cast<http::status>(static_cast<unsigned>(status)));
    if (phrase != "<unknown-status>") reason = std::string(phrase);
  }
  if (reason.empty()) reason = "<unknown status code>";
  return std::to_string(status) + " " + reason;
}

}  // namespace nilvo::net

#pragma once
// Reading the input of a tag route before its own steps: the JSON body and the query
// parameters. Refusals are plain text and come before the caller is authenticated:
//
//   415  the body is not declared application/json
//   400  the body is not JSON, or a query parameter is missing, repeated or badly escaped
//   422  the JSON does not have the route's shape (missing, duplicate or mistyped member)

#include "core/strict_json.hpp"
#include "net/http_reply.hpp"
#include "pg/params.hpp"
#include "pg/pool.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::signal_server {

// The largest body a tag route takes.
inline constexpr std::size_t kTagBodyLimit = 16 * 1024;

// Reads the request's body into `fields`; nullopt on success, else the refusal.
std::optional<net::HttpResponse> read_tag_body(const net::HttpRequest& req, std::string_view name,
                                               std::initializer_list<core::JsonField> fields);

// The one value of `key` in the raw query (percent-decoded, "+" a space): nullopt when absent.
// A repeated key or a bad escape is a refusal (400).
struct QueryValue {
  std::optional<std::string> value;
  std::optional<net::HttpResponse> refused;
};
QueryValue query_value(std::string_view query, std::string_view key);


// One statement of fixed text with its parameters (the text is named before the wait).
boost::asio::awaitable<std::expected<pg::Result, std::string>> tag_query(pg::Conn& conn, const char* sql,
                                                                         std::vector<pg::Param> params = {});

// Unix seconds now for the tag tables' BIGINT columns.
std::int64_t tag_unix_now();

}  // namespace nilvo::signal_server

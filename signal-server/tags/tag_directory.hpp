#pragma once
// The tag directory routes of the hub: owning a tag, finding free ones, publishing and
// resolving tag keys.
//
//   POST /tag/claim        {"tag","pubkey"?}  -> {"claimed","tag","enabled","hasKey"}
//                          409 {"error":"taken","suggestions":[...]} when another account holds it
//   GET  /tag/me                               -> the same profile
//   PUT  /tag/settings     {"enabled"}         -> {"enabled"}
//   GET  /tag/check?tag=                       -> {"available":true} | {"available":false,"suggestions"}
//   GET  /tag/suggest?base=                    -> {"suggestions":[...]}
//   POST /tag/key          {"pubkey"}          -> {}
//   GET  /tag/resolve/{tag}                    -> {"tag","pubkey"}; 404 "not found"
//
// Rate buckets per account: "claim" 10, "lookup" 30 (check, suggest and resolve together).

#include "net/router.hpp"
#include "pg/pool.hpp"
#include "signal-server/hub_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::signal_server {

// 409 of a repeated claim whose key differs from the tag's stored key.
inline constexpr std::string_view kTagOtherKeyText = "tag already has another key";

// The 20 candidates made from `base` (before reserved names and held tags are taken out).
std::vector<std::string> tag_suggestion_candidates(std::string_view base);

// Up to five free tags made from `base`, in candidate order; or the database error.
boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> suggest_free_tags(std::string base,
                                                                                              pg::Conn& conn);

// A tag profile reply (200).
net::HttpResponse tag_profile_json(bool claimed, std::string_view tag, bool enabled, bool has_key);

void mount_tag_directory_routes(net::Router& router, const HubHandle& hub);

}  // namespace nilvo::signal_server

#pragma once
// The machine's own small tools on the local web API:
//
//   GET  /api/gencode[?style=words]  {"code":...}, "no-store": 30 characters of A-Z2-7, or twelve
//                                    BIP-39 words joined by "-" for style "words" (exactly);
//                                    400 "Failed to deserialize query string: duplicate field
//                                    `style`"
//   GET  /api/interfaces             {"interfaces":[{name, ip, index, reachable, virtual}]},
//                                    "no-store", in the shared list's order (agent/lan)
//   GET  /api/diagnostics            the ledger summary, "no-store"
//   POST /api/diagnostics/clear      {"ok":true,"removed":n}; 403 "missing or invalid CSRF
//                                    token"; 500 with the first deletion failure's text

#include "agent/lan/lan_addresses.hpp"
#include "webd/shell/routes.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace nilvo::webd {

// The style the query asks for: true for words; the refusal detail when `style` is given twice.
std::expected<bool, std::string> gencode_style_words(std::string_view query);

// The reply body of GET /api/interfaces for `entries`.
nlohmann::json interfaces_json(const std::vector<agent::LocalInterface>& entries);

void add_machine_routes(RouteSet& routes, std::shared_ptr<const WebdState> state);

}  // namespace nilvo::webd

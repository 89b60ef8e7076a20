#pragma once
// The hub's own strict reading of the two payloads it keeps something of: `join` and `stats`.
// Members by exact name (others skipped), null refused, a member given twice refused, exact
// integer widths, and the positional array form.

#include "signal/message.hpp"

#include "core/strict_json.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::signal_server {

// The `payload` member of an envelope text (object or positional array form); nullptr when
// absent or null. `root` is the strictly parsed envelope.
const core::JsonNode* envelope_payload(const core::JsonNode& root);

std::expected<signal::Role, std::string> decode_role_value(const core::JsonNode& v);
// Fails without a payload; `code` and `role` are required.
std::expected<signal::Join, std::string> decode_join_payload(const core::JsonNode* payload);
std::expected<std::vector<signal::RungOutcome>, std::string> decode_rung_list(const core::JsonNode& v);
std::expected<signal::Stats, std::string> decode_stats_payload(const core::JsonNode* payload);

}  // namespace nilvo::signal_server

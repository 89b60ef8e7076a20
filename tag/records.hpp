#pragma once
// The records the tag client reads from the hub's tag API. Replies are read strictly: members
// matched by exact name, other members ignored, a member given twice or of the wrong JSON type
// refused, required members required.

#include "core/strict_json.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace nilvo::tag {

// The reply of GET /tag/profile-key: the account key as hexadecimal text and its generation.
struct ProfileKeyReply {
  std::string key;
  std::uint32_t gen = 0;
};

std::expected<ProfileKeyReply, core::JsonError> read_profile_key_reply(std::string_view body);

}  // namespace nilvo::tag

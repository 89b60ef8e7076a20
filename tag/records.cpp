#include "tag/records.hpp"

namespace nilvo::tag {

std::expected<ProfileKeyReply, core::JsonError> read_profile_key_reply(std::string_view body) {
  ProfileKeyReply r;
  auto read = core::read_struct_text(body, {.name = "ProfileKeyReply", .allow_array_form = false},
                                     {core::required_field("key", r.key), core::required_field("gen", r.gen)});
  if (!read) return std::unexpected(std::move(read.error()));
  return r;
}

}  // namespace nilvo::tag

// Tag names (users' persistent handles) and redacted identifiers for logs.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace nilvo::core {

inline constexpr std::size_t kTagMinLen = 3;
inline constexpr std::size_t kTagMaxLen = 32;

// The canonical tag of `text` (one leading "@" dropped, A-Z folded to a-z), or one of the
// fixed errors "empty", "invalid character", "too short", "too long", "must start with a
// letter".
std::expected<std::string, std::string> validate_tag(std::string_view text);

// True when `text` equals one of the reserved names, ignoring the case of A to Z.
bool is_reserved_tag(std::string_view text);

// `base` followed by `suffix`; when both exceed 32 bytes the base is cut to 32 - suffix
// length bytes and its trailing underscores are removed.
std::string tag_with_suffix(std::string_view base, std::string_view suffix);

// True for the room token of a tag room (the tag service's rooms): at least two bytes,
// beginning "t#".
bool is_tag_room(std::string_view room);

// 8 lowercase hex digits: the first 4 bytes of the BLAKE3 keyed hash of `text` under a
// random key drawn once per process. Same text, same id within one run; unrelated across runs.
std::string redacted_id(std::string_view text);

}  // namespace nilvo::core

#pragma once
// The daemon's local access token, its CSRF token, the allowed-hosts list, and the token file
// `webd-token` in the configuration root through which other local programs (and a second
// daemon) find the running daemon's token.
//
// The token file holds the token alone, no line end, mode 0600, in the configuration root made
// private (0700, owned by the user, never a symbolic link). It is replaced at every start and
// left in place at exit.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::webd {

inline constexpr std::string_view kTokenFileName = "webd-token";

// 64 lowercase hex digits from the CSPRNG (two 128-bit values, each with its leading zeros).
std::string random_token();
// 128 random bits as 32 lower-case hexadecimal digits (ids of transfers and SAS questions).
std::string new_transfer_id();

inline constexpr std::size_t kMinFixedTokenLength = 32;

// `env_value` (NILVO_WEBD_TOKEN) trimmed of leading and trailing white space when that leaves
// something, else a fresh random_token(). A fixed token shorter than 32 characters or holding
// anything but visible ASCII (0x21 to 0x7E) is refused: the error is the line to end with.
std::expected<std::string, std::string> create_local_token(std::optional<std::string_view> env_value);

// NILVO_WEBD_ALLOWED_HOSTS: split at ",", each piece trimmed, empty pieces dropped, ASCII
// letters lower-cased. Unset gives an empty list.
std::vector<std::string> parse_allowed_hosts(std::optional<std::string_view> env_value);

// Writes `token` to <root>/webd-token. Returns the file's path; the error is the reason of the
// could-not-publish line ("write <path>: <error>", or the root's own error).
std::expected<std::filesystem::path, std::string> publish_token(
    const std::expected<std::filesystem::path, std::string>& root, std::string_view token);

// The published token of <root>/webd-token, trimmed; nothing when the root or the file cannot
// be read or the content is empty.
std::optional<std::string> read_published_token(
    const std::expected<std::filesystem::path, std::string>& root);

}  // namespace nilvo::webd

/*
 * Turns environment text and random bytes into tokens, ids and the host list, and carries the
 * local token through one file under the configuration root. create_local_token falls back to
 * random_token, while publish_token and read_published_token build the same path from
 * kTokenFileName, so what the first writes the second finds. Both take the root as an expected
 * value, so a failed root lookup flows into them and comes out as an error or as nothing. No state
 * is kept here between calls.
 */
#include "webd/shell/tokens.hpp"

#include "core/atomic_file.hpp"
#include "core/crypto.hpp"
#include "core/userdirs.hpp"

#include <algorithm>

namespace nilvo::webd {

namespace fs = std::filesystem;

std::string random_token() {
  return core::hex_encode(core::random_array<32>());
}

std::string new_transfer_id() {
  return core::hex_encode(core::random_array<16>());
}

std::expected<std::string, std::string> create_local_token(std::optional<std::string_view> env_value) {
  if (env_value) {
    auto trimmed = core::trim_unicode_space(*env_value);
    if (!trimmed.empty()) {
      // Works whether char is signed or not: a byte of 0x80 or more is either negative and fails
      // the first test, or above 0x7E and fails the second.
      const bool visible = std::all_of(trimmed.begin(), trimmed.end(), [](char c) { return c > 0x20 && c < 0x7F; });
      if (!visible || trimmed.size() < kMinFixedTokenLength) {
        return std::unexpected(
            "nilvod: NILVO_WEBD_TOKEN must be at least " + std::to_string(kMinFixedTokenLength) +
            " visible ASCII characters without spaces \xE2\x80\x94 use a long random value, or unset it for a fresh token");
      }
      return std::string(trimmed);
    }
  }
  return random_token();
}

std::vector<std::string> parse_allowed_hosts(std::optional<std::string_view> env_value) {
  std::vector<std::string> hosts;
  if (!env_value) return hosts;
  std::string_view rest = *env_value;
  while (true) {
    const auto comma = rest.find(',');
    // Without a further comma, substr(0, npos) takes the whole rest, so the last piece is handled
    // before the loop ends: "A.lan,,b" gives "a.lan" and "b".
    std::string_view piece = core::trim_unicode_space(rest.substr(0, comma));
    if (!piece.empty()) {
      std::string host(piece);
      for (char& c : host) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      hosts.push_back(std::move(host));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return hosts;
}

std::expected<fs::path, std::string> publish_token(const std::expected<fs::path, std::string>& root,
                                                   std::string_view token) {
  if (!root) return std::unexpected(root.error());
  const fs::path path = *root / kTokenFileName;
  // The directory comes first, so when it cannot be made private the token is not written at all.
  if (auto dir = core::ensure_private_dir(*root); !dir) {
    return std::unexpected("write " + path.string() + ": " + dir.error().code.message());
  }
  if (auto written = core::write_file_atomic(path, token, {.mode = 0600}); !written) {
    return std::unexpected("write " + path.string() + ": " + written.error().code.message());
  }
  return path;
}

std::optional<std::string> read_published_token(const std::expected<fs::path, std::string>& root) {
  if (!root) return std::nullopt;
  auto text = core::read_file_text(*root / kTokenFileName, 64 * 1024);
  if (!text) return std::nullopt;
  auto trimmed = core::trim_unicode_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace nilvo::webd

/*
 * Normalises and checks tag names, recognises reserved names and tag rooms, and hashes identifiers
 * for logs. Validation and the reserved lookup share one ASCII case fold but are separate calls:
 * validate_tag does not consult the reserved list, so a caller that must refuse those names also
 * asks is_reserved_tag. The only state is the process-wide key behind redacted_id.
 */
#include "core/tag.hpp"

#include <array>

#include "core/blake3_tree.hpp"
#include "core/crypto.hpp"

namespace nilvo::core {
namespace {

// Names must be lowercase, since only the text compared with them is folded. A size above the
// number of names would leave empty entries, which match an empty text.
constexpr std::array<std::string_view, 28> kReserved{
    "admin",    "root",    "nilvo", "nilvotag", "support",  "help",      "system",
    "official", "security", "staff", "team",    "info",     "abuse",     "api",
    "www",      "mail",    "noreply", "all",    "everyone", "here",      "me",
    "self",     "null",    "void",  "unknown",  "anonymous", "moderator", "bot",
};

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Drawn on first use, exactly once, kept in memory only for the life of the process.
const Hash32& redaction_key() {
  static const Hash32 key = random_array<32>();
  return key;
}

}  // namespace

std::expected<std::string, std::string> validate_tag(std::string_view text) {
  if (text.empty() || text == "@") return std::unexpected(std::string("empty"));
  if (text.front() == '@') text.remove_prefix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    c = fold(c);
    // Reported before any length fault: "a!" gives "invalid character", not "too short". "@@abc"
    // ends here too, as only one "@" is dropped.
    if (!is_lower(c) && !is_digit(c) && c != '_') {
      return std::unexpected(std::string("invalid character"));
    }
    out.push_back(c);
  }
  if (out.size() < kTagMinLen) return std::unexpected(std::string("too short"));
  if (out.size() > kTagMaxLen) return std::unexpected(std::string("too long"));
  if (!is_lower(out.front())) return std::unexpected(std::string("must start with a letter"));
  return out;
}

bool is_reserved_tag(std::string_view text) {
  for (std::string_view name : kReserved) {
    if (name.size() != text.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) same = fold(text[i]) == name[i];
    if (same) return true;
  }
  return false;
}

std::string tag_with_suffix(std::string_view base, std::string_view suffix) {
  if (base.size() + suffix.size() > kTagMaxLen) {
    // A 30-byte base with "_42" makes 33, so 29 bytes of it stay. The condition keeps the unsigned
    // subtraction from wrapping when the suffix is longer than the limit.
    base = base.substr(0, suffix.size() < kTagMaxLen ? kTagMaxLen - suffix.size() : 0);
    while (!base.empty() && base.back() == '_') base.remove_suffix(1);
  }
  std::string out(base);
  out += suffix;
  return out;
}

bool is_tag_room(std::string_view room) { return room.size() >= 2 && room.starts_with("t#"); }

std::string redacted_id(std::string_view text) {
  const Hash32 h = blake3_keyed_hash(redaction_key(), as_bytes(text));
  return hex_encode(std::span<const std::uint8_t>(h.data(), 4));
}

}  // namespace nilvo::core

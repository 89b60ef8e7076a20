/*
 * Replaces characters that could steer or disguise terminal output, and keeps two mutex-guarded
 * process-wide slots: a tag context and one pending alarm text. Sanitising walks the bytes,
 * decoding one UTF-8 sequence at a time and either copying or escaping it. The context must be set
 * before an offer id can be taken or a peer marked verified; without it both calls change nothing.
 * The alarm box takes its tag as given, so untrusted tags need sanitising first.
 */
#include "cli/sanitize.hpp"

#include <cstdint>
#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace nilvo::cli {

namespace {

// Line feed, tab and ESC fall in the first range, so peer text can neither start a new line nor
// begin an escape sequence.
bool must_escape(std::uint32_t cp) {
  return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF;
}

// Decodes one UTF-8 sequence at `i`; returns its length, or 0 for an invalid sequence.
std::size_t decode(std::string_view s, std::size_t i, std::uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Smallest code point allowed for each length, indexed by len, which rejects overlong forms: C0
  // 80 decodes to 0, below 0x80, and is refused, while C3 A9 gives 0xE9 and passes.
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

std::mutex g_tag_mutex;
std::optional<TagPeerContext> g_tag_context;
std::mutex g_alarm_mutex;
std::optional<std::string> g_alarm;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

std::string sanitize_for_terminal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::uint32_t cp = 0;
    const std::size_t len = decode(text, i, cp);
    if (len == 0) {
      out += "\\u{fffd}";
      // Skips one byte, not the length the lead byte announced, so valid text after a broken
      // sequence survives. A truncated E2 82 yields two markers.
      ++i;
      continue;
    }
    if (must_escape(cp)) {
      out += fmt::format("\\u{{{:x}}}", cp);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

void set_tag_peer_context(std::optional<TagPeerContext> context) {
  std::lock_guard lock(g_tag_mutex);
  g_tag_context = std::move(context);
}

std::optional<TagPeerContext> tag_peer_context() {
  std::lock_guard lock(g_tag_mutex);
  return g_tag_context;
}

std::optional<std::string> take_tag_offer_id(bool succeeded) {
  if (!succeeded) return std::nullopt;
  std::lock_guard lock(g_tag_mutex);
  if (!g_tag_context) return std::nullopt;
  // Only the offer is taken: the tag and pin_verified stay in the context, and a second call
  // returns nothing.
  return std::exchange(g_tag_context->offer, std::nullopt);
}

void mark_tag_peer_verified() {
  std::lock_guard lock(g_tag_mutex);
  if (g_tag_context) g_tag_context->pin_verified = true;
}

// There is one slot, so a newer alarm replaces one not yet taken.
void set_pending_alarm(std::string text) {
  std::lock_guard lock(g_alarm_mutex);
  g_alarm = std::move(text);
}

std::optional<std::string> take_pending_slot() {
  std::lock_guard lock(g_alarm_mutex);
  return std::exchange(g_alarm, std::nullopt);
}

std::string format_identity_alarm(std::string_view tag, bool changed) {
  const std::string t(tag);
  std::string s = "\n  ┌─ nilvotag identity alarm " + repeat("─", 28) + "\n";
  if (changed) {
    s += "  │  @" + t + "'s identity key CHANGED since you verified it.\n"
         "  │  Either they reset their key (new device, wiped keyring),\n"
         "  │  or someone is impersonating them.";
  } else {
    s += "  │  @" + t + " presented NO identity key, but you hold a VERIFIED\n"
         "  │  pin for them. A key that vanishes is as loud as one that\n"
         "  │  changes: it is what a tampering hub would look like.";
  }
  s += "\n  │  The transfer was ABORTED. Nothing was sent or saved.\n"
       "  │  Confirm out of band that it really was them, then run:\n"
       "  │      nilvo tag pins forget @" + t + "\n"
       "  │  and try again — the next session pins the new key.\n";
  s += "  └" + repeat("─", 58);
  return s;
}

}  // namespace nilvo::cli

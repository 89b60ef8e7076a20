/*
 * Writes and reads the small JSON error that a peer sends, and turns it into text for display.
 * read_peer_error joins the steps: proto_error_from_json parses the body strictly, then
 * sanitize_peer_text filters and shortens both members.
 */
#include "core/proto.hpp"

#include <cstdint>

#include "core/strict_json.hpp"
#include "core/text.hpp"

namespace nilvo::core {
namespace {

constexpr std::size_t kPeerCodeChars = 64;
constexpr std::size_t kPeerMessageChars = 256;

bool is_removed(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

}  // namespace

std::string write_proto_error(const ProtoError& e) {
  return "{\"code\":" + json_quote(e.code) + ",\"message\":" + json_quote(e.message) + "}";
}

std::expected<ProtoError, std::string> proto_error_from_json(std::string_view body) {
  ProtoError e;
  auto r = read_struct_text(body, JsonStructSpec{"ProtoError", true, UnknownFields::Skip},
                            {required_field("code", e.code), required_field("message", e.message)});
  if (!r) return std::unexpected(r.error().text());
  return e;
}

std::string read_peer_error(std::string_view body) {
  auto e = proto_error_from_json(body);
  // The fixed text carries nothing over from a body that did not parse.
  if (!e) return "peer error";
  return "peer error: " + sanitize_peer_text(e->code, kPeerCodeChars) + " " +
         sanitize_peer_text(e->message, kPeerMessageChars);
}

std::string sanitize_peer_text(std::string_view text, std::size_t max_chars) {
  std::string out;
  std::size_t kept = 0;
  // utf8_next_scalar moves i on, and dropped characters do not count towards the limit: with
  // max_chars 2, the text "a", U+200B, "b", "c" gives "ab".
  for (std::size_t i = 0; i < text.size() && kept < max_chars;) {
    const char32_t c = utf8_next_scalar(text, i);
    if (is_removed(c)) continue;
    append_utf8(out, c);
    ++kept;
  }
  return out;
}

}  // namespace nilvo::core

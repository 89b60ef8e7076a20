#include "core/proto.hpp"

#include <cstdint>

#include "core/strict_json.hpp"

namespace nilvo::core {
namespace {

constexpr std::size_t kPeerCodeChars = 64;
constexpr std::size_t kPeerMessageChars = 256;

bool is_removed(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

// Decodes one UTF-8 scalar value at text[i]; advances i. Invalid sequences (bad lead byte,
// bad or missing continuation, overlong form, surrogate, above U+10FFFF) consume one byte and
// give U+FFFD.
char32_t next_scalar(std::string_view text, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len;
  char32_t c;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  if (i + len > text.size()) {
    ++i;
    return 0xFFFD;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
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
  if (!e) return "peer error";
  return "peer error: " + sanitize_peer_text(e->code, kPeerCodeChars) + " " +
         sanitize_peer_text(e->message, kPeerMessageChars);
}

std::string sanitize_peer_text(std::string_view text, std::size_t max_chars) {
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < text.size() && kept < max_chars;) {
    const char32_t c = next_scalar(text, i);
    if (is_removed(c)) continue;
    append_utf8(out, c);
    ++kept;
  }
  return out;
}

}  // namespace nilvo::core

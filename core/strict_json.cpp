/*
 * Parses JSON text into a tree of nodes that remember their source positions, reads typed values
 * and structs out of that tree, and writes nlohmann values back to text. The parser is a recursive
 * descent over one cursor, and its first error ends the run. The typed readers work on nodes alone
 * and take positions from them, so their errors still point into the text. Repeated keys stay in
 * the tree, which lets the struct reader refuse them; conversion to nlohmann values keeps the last
 * one.
 */
#include "core/strict_json.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace nilvo::core {

// --- errors ----------------------------------------------------------------------------------

std::string JsonError::text() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string JsonError::path_text() const {
  std::string out;
  for (const auto& piece : path) {
    // Index pieces join without a dot: files, [2], name gives files[2].name. The empty test comes
    // first because front() needs a character, and an empty key still gets its dot.
    if (!out.empty() && (piece.empty() || piece.front() != '[')) out += '.';
    out += piece;
  }
  return out;
}

std::string JsonError::text_with_path() const {
  if (path.empty()) return text();
  return path_text() + ": " + text();
}

// For well-formed JSON that does not fit the wanted type. The path starts empty; read_member fills
// it while the error travels outwards.
JsonError json_data_error(std::string message, JsonPos at) {
  return JsonError{JsonError::Kind::Data, std::move(message), {}, at.line, at.column};
}

// --- number texts ----------------------------------------------------------------------------

namespace {

// The two-character escapes of JSON strings: (letter after the backslash, character).
constexpr std::pair<char, char> kEscapes[] = {{'"', '"'},  {'\\', '\\'}, {'/', '/'},  {'b', '\b'},
                                              {'f', '\f'}, {'n', '\n'},   {'r', '\r'}, {'t', '\t'}};

// Character of an escape letter, or 0.
char unescape(char letter) {
  // The letter u is not in the table, so it yields 0 like an unknown letter, and string() tells
  // the two apart. No entry maps to NUL, which leaves 0 free as the mark.
  for (auto [l, c] : kEscapes) {
    if (l == letter) return c;
  }
  return 0;
}

// Shortest round-trip digits and decimal exponent of a finite, non-zero |v|:
// v = 0.d1d2d3... * 10^point  (digits without dot).
void shortest_digits(double v, std::string& digits, int& point) {
  // The shortest scientific form of a double has at most 17 digits, a dot and an exponent such as
  // e-308, so it fits easily.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));  // d.ddde+XX
  auto e = sci.find('e');
  std::string_view mant = sci.substr(0, e);
  int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
  digits.clear();
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  // Scientific form has one digit before the dot and this form has none, hence the + 1: 1500
  // prints as 1.5e+03, which gives digits 15 and point 4.
  point = exp10 + 1;
}

// Positional text without exponent ("18446744073709552000.0", "0.001", "1.5").
std::string positional_float(double v) {
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  std::string digits;
  int point = 0;
  shortest_digits(v, digits, point);
  std::string out = std::signbit(v) ? "-" : "";
  // 0.001 has digits 1 and point -2, so two zeros go between the dot and the digit.
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // 1500 has digits 15 and point 4: two zeros fill the gap, and the .0 marks the number as a
    // float.
    out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string debug_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

std::string json_float(double v) {
  // JSON has no spelling for NaN or infinity.
  if (!std::isfinite(v)) return "null";
  // Zero is handled here because shortest_digits needs a non-zero value; the sign of -0.0 is kept.
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  std::string digits;
  int point = 0;
  shortest_digits(v, digits, point);
  // Positional from 1e-5 up to just below 1e21, exponent form outside: 1e-5 has point -4 and
  // prints as 0.00001, while 1e-6 has point -5 and prints as 1e-6.
  if (point > -5 && point <= 21) return positional_float(v);
  std::string out = std::signbit(v) ? "-" : "";
  out += digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  // The - 1 goes back to one digit before the dot: digits 15 with point 23 print as 1.5e22.
  out += fmt::format("e{}", point - 1);
  return out;
}

// --- the node --------------------------------------------------------------------------------

const JsonNode* JsonNode::find(std::string_view key) const {
  const JsonNode* found = nullptr;
  for (const auto& m : members) {
    // The search does not stop at a match, so the last of several equal keys wins, as it does in
    // to_json.
    if (m.key == key) found = &m.value;
  }
  return found;
}

// Names the value found, for the invalid type and invalid value messages. Containers are named by
// kind alone, so a large one does not flood the message.
std::string JsonNode::unexpected() const {
  switch (type) {
    case Type::Null: return "null";
    case Type::Bool: return boolean ? "boolean `true`" : "boolean `false`";
    case Type::Unsigned: return fmt::format("integer `{}`", unsigned_value);
    case Type::Negative: return fmt::format("integer `{}`", negative_value);
    // Written without an exponent whatever the size, unlike json_float: 1e21 shows as
    // 1000000000000000000000.0.
    case Type::Float: return fmt::format("floating point `{}`", positional_float(float_value));
    case Type::String: return "string " + debug_string(string);
    case Type::Array: return "sequence";
    case Type::Object: return "map";
  }
  return "value";
}

namespace {
// Copies the tree into either nlohmann type, recursing once per nesting level. Unsigned, negative
// and float numbers stay apart, so 1 and 1.0 are still written differently later. Source positions
// are dropped.
template <class J>
J node_to(const JsonNode& n) {
  switch (n.type) {
    case JsonNode::Type::Null: return J(nullptr);
    case JsonNode::Type::Bool: return J(n.boolean);
    case JsonNode::Type::Unsigned: return J(n.unsigned_value);
    case JsonNode::Type::Negative: return J(n.negative_value);
    case JsonNode::Type::Float: return J(n.float_value);
    case JsonNode::Type::String: return J(n.string);
    case JsonNode::Type::Array: {
      J a = J::array();
      for (const auto& item : n.items) a.push_back(node_to<J>(item));
      return a;
    }
    case JsonNode::Type::Object: {
      J o = J::object();
      // Assigning by key lets a repeated key overwrite the earlier value; in an ordered_json the
      // key keeps its first place.
      for (const auto& m : n.members) o[m.key] = node_to<J>(m.value);
      return o;
    }
  }
  return J();
}
}  // namespace

nlohmann::json JsonNode::to_json() const { return node_to<nlohmann::json>(*this); }
nlohmann::ordered_json JsonNode::to_ordered_json() const {
  return node_to<nlohmann::ordered_json>(*this);
}

// --- the parser ------------------------------------------------------------------------------

namespace {

// The cursor i_ only moves forward. Each reader starts on the first byte of its construct and on
// success leaves the cursor just past the last one. Whoever consumes a newline must also update
// line_ and line_start_, or later columns come out wrong. The text is viewed, not copied, so it
// must outlive the parser.
class Parser {
 public:
  Parser(std::string_view text, JsonParseOptions opt) : s_(text), opt_(opt) {}

  JsonResult<JsonNode> run() {
    JsonNode root;
    if (auto r = value(root, 0); !r) return std::unexpected(std::move(r.error()));
    skip_ws();
    // One root value is allowed, so "1 2" fails here with column 3, the place of the 2.
    if (i_ < s_.size()) return std::unexpected(peek_error("trailing characters"));
    return root;
  }

 private:
  std::string_view s_;
  JsonParseOptions opt_;
  std::size_t i_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;

  // The column is the number of bytes consumed on this line, so a two-byte character adds 2.
  JsonPos pos() const { return {line_, i_ - line_start_}; }
  // Blames the byte just consumed: with the cursor one past it, the distance from the line start
  // is its column counted from 1.
  JsonError error(std::string msg) const {
    return JsonError{JsonError::Kind::Syntax, std::move(msg), {}, line_, i_ - line_start_};
  }
  // Position of the byte about to be read (serde's "peek" position: one past it).
  JsonError peek_error(std::string msg) const {
    // The blamed byte is still unread, hence the + 1. At the end of the text no such byte exists,
    // and the column stays on the last one.
    std::size_t col = i_ - line_start_ + (i_ < s_.size() ? 1 : 0);
    return JsonError{JsonError::Kind::Syntax, std::move(msg), {}, line_, col};
  }
  // The cast keeps byte 0xFF at 255, apart from the -1 that means end of text.
  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
  void skip_ws() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      // Only \n starts a line, so \r\n counts once.
      if (c == '\n') {
        ++i_;
        ++line_;
        line_start_ = i_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
      } else {
        break;
      }
    }
  }

  // Needs a fresh node: the false literal sets only the type, and string() appends to what is
  // there. On failure out may be partly filled, and the callers pass the error straight up.
  std::expected<void, JsonError> value(JsonNode& out, std::size_t depth) {
    skip_ws();
    // Taken after the white space and before the first byte, so this column counts from 0;
    // read_struct adds 1 when it reports it.
    out.begin = pos();
    int c = peek();
    std::expected<void, JsonError> r;
    switch (c) {
      case -1: return std::unexpected(peek_error("EOF while parsing a value"));
      case 'n': r = ident("null"); out.type = JsonNode::Type::Null; break;
      case 't': r = ident("true"); out.type = JsonNode::Type::Bool; out.boolean = true; break;
      case 'f': r = ident("false"); out.type = JsonNode::Type::Bool; break;
      case '"': out.type = JsonNode::Type::String; r = string(out.string); break;
      case '[':
      case '{':
        // Bounds the recursion here and in later walks over the tree. With max_depth 3, [[]]
        // parses and [[[]]] fails at its third bracket, which is still unread, hence peek_error.
        if (depth + 1 >= opt_.max_depth) return std::unexpected(peek_error("recursion limit exceeded"));
        r = c == '[' ? array(out, depth + 1) : object(out, depth + 1);
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          r = number(out);
        } else {
          return std::unexpected(peek_error("expected value"));
        }
    }
    if (!r) return r;
    out.end = pos();
    return {};
  }

  // The caller has matched the first letter. Comparing byte by byte puts the error on the first
  // wrong one. What follows the word is not looked at: in nullx the x is refused by whoever reads
  // next.
  std::expected<void, JsonError> ident(std::string_view word) {
    ++i_;
    for (std::size_t k = 1; k < word.size(); ++k) {
      if (i_ >= s_.size()) return std::unexpected(error("EOF while parsing a value"));
      char c = s_[i_++];
      // Counted before the comparison, so a newline inside a word is reported as column 0 of the
      // next line.
      if (c == '\n') {
        ++line_;
        line_start_ = i_;
      }
      if (c != word[k]) return std::unexpected(error("expected ident"));
    }
    return {};
  }

  // Checks the JSON grammar by hand and only then converts, because from_chars is laxer and would
  // take 01. The result is Unsigned, Negative or, for everything else, Float.
  std::expected<void, JsonError> number(JsonNode& out) {
    const std::size_t start = i_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      ++i_;
    }
    int c = peek();
    if (c == -1) return std::unexpected(error("EOF while parsing a value"));
    if (c < '0' || c > '9') return std::unexpected(error("invalid number"));
    bool is_float = false;
    if (c == '0') {
      ++i_;
      int d = peek();
      // A leading zero must stand alone before the dot or exponent: 0 and 0.5 pass, 01 does not.
      if (d >= '0' && d <= '9') return std::unexpected(peek_error("invalid number"));
    } else {
      while (peek() >= '0' && peek() <= '9') ++i_;
    }
    if (peek() == '.') {
      ++i_;
      // At least one digit must follow the dot, so 1. and 1.e5 are refused.
      if (!(peek() >= '0' && peek() <= '9')) {
        if (peek() == -1) return std::unexpected(error("EOF while parsing a value"));
        return std::unexpected(peek_error("invalid number"));
      }
      while (peek() >= '0' && peek() <= '9') ++i_;
      is_float = true;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      if (!(peek() >= '0' && peek() <= '9')) {
        if (peek() == -1) return std::unexpected(error("EOF while parsing a value"));
        return std::unexpected(peek_error("invalid number"));
      }
      while (peek() >= '0' && peek() <= '9') ++i_;
      is_float = true;
    }
    std::string_view lit = s_.substr(start, i_ - start);
    // A fraction or exponent makes the number a Float even when it is whole: 1e2 is a Float, and
    // json_u32 refuses it as a wrong type.
    if (!is_float) {
      std::string_view digits = negative ? lit.substr(1) : lit;
      std::uint64_t u = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
      // Digits beyond 2^64 - 1 fail this test and go on to the double conversion:
      // 18446744073709551616 becomes a Float.
      if (ec == std::errc() && p == digits.data() + digits.size()) {
        if (!negative) {
          out.type = JsonNode::Type::Unsigned;
          out.unsigned_value = u;
          return {};
        }
        // Negative holds -1 down to -9223372036854775808. One below that falls through to Float,
        // and so does -0, which keeps its sign as -0.0.
        if (u != 0 && u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
          out.type = JsonNode::Type::Negative;
          // Negated while unsigned, where wrapping is defined: for u = 2^63 the result is exactly
          // the smallest int64, which a signed negation could not reach without overflow.
          out.negative_value = static_cast<std::int64_t>(0 - u);
          return {};
        }
      }
    }
    double d = 0;
    auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), d);
    if (ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; overflow is refused.
      auto e = lit.find_first_of("eE");
      // from_chars reports both directions with the same code, so the exponent's sign decides:
      // 1e-400 reads as 0.0 and 1e400 is refused. Index e + 1 is in range because the scan above
      // found a digit after the e.
      bool tiny = e != std::string_view::npos && lit[e + 1] == '-';
      if (!tiny) return std::unexpected(error("number out of range"));
      d = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || p != lit.data() + lit.size() || !std::isfinite(d)) {
      return std::unexpected(error("number out of range"));
    }
    out.type = JsonNode::Type::Float;
    out.float_value = d;
    return {};
  }

  static int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Entered just after the u of an escape, left after the fourth digit. Surrogate halves are
  // returned as they are; string() pairs them.
  std::expected<std::uint32_t, JsonError> hex4() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) return std::unexpected(error("EOF while parsing a string"));
      int h = hexval(s_[i_++]);
      if (h < 0) return std::unexpected(error("invalid escape"));
      v = v << 4 | static_cast<std::uint32_t>(h);
    }
    return v;
  }

  // Needs a code point up to 0x10FFFF that is not a surrogate, which string() ensures. 0x20AC
  // falls in the third range and becomes E2 82 AC.
  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | cp >> 12);
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | cp >> 18);
      out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Length of a valid UTF-8 sequence starting at s_[i_] (lead byte >= 0x80), or 0.
  std::size_t utf8_len() const {
    // Past the end this reads 0, which is no continuation byte, so a sequence cut off by the end
    // of the text fails in cont.
    auto at = [&](std::size_t k) -> unsigned {
      return i_ + k < s_.size() ? static_cast<unsigned char>(s_[i_ + k]) : 0u;
    };
    auto cont = [&](std::size_t k) { return (at(k) & 0xC0) == 0x80; };
    unsigned b0 = at(0);
    // C0 and C1 are left out because they could only begin overlong forms of ASCII characters.
    if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
      unsigned b1 = at(1);
      // A smaller second byte would be an overlong form of a code point below 0x800.
      if (b0 == 0xE0 && b1 < 0xA0) return 0;
      // ED A0 80 would be the surrogate 0xD800, which UTF-8 does not allow.
      if (b0 == 0xED && b1 > 0x9F) return 0;
      return cont(1) && cont(2) ? 3 : 0;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
      unsigned b1 = at(1);
      // A smaller second byte would be an overlong form of a code point below 0x10000.
      if (b0 == 0xF0 && b1 < 0x90) return 0;
      // F4 90 80 80 would be 0x110000, one past the last code point.
      if (b0 == 0xF4 && b1 > 0x8F) return 0;
      return cont(1) && cont(2) && cont(3) ? 4 : 0;
    }
    return 0;
  }

  // Reads string values and object keys alike, appending the decoded text to out. What is appended
  // is valid UTF-8: raw bytes pass utf8_len and escapes are checked as code points. After an error
  // out holds the part read so far.
  std::expected<void, JsonError> string(std::string& out) {
    ++i_;  // opening quote
    for (;;) {
      if (i_ >= s_.size()) return std::unexpected(error("EOF while parsing a string"));
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return {};
      }
      // A raw newline is refused here too, so no accepted string spans lines and line_ needs no
      // update in this method.
      if (c < 0x20) {
        // Consumed first, because error() blames the byte before the cursor.
        ++i_;
        return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
      }
      if (c == '\\') {
        ++i_;
        if (i_ >= s_.size()) return std::unexpected(error("EOF while parsing a string"));
        char e = s_[i_++];
        if (char plain = unescape(e); plain != 0) {
          out += plain;
          continue;
        }
        switch (e) {
          case 'u': {
            auto cp = hex4();
            if (!cp) return std::unexpected(std::move(cp.error()));
            std::uint32_t v = *cp;
            // A low half cannot come first.
            if (v >= 0xDC00 && v <= 0xDFFF) return std::unexpected(error("invalid unicode code point"));
            if (v >= 0xD800 && v <= 0xDBFF) {
              if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
                if (i_ >= s_.size()) return std::unexpected(error("EOF while parsing a string"));
                return std::unexpected(error("lone leading surrogate in hex escape"));
              }
              i_ += 2;
              auto lo = hex4();
              if (!lo) return std::unexpected(std::move(lo.error()));
              if (*lo < 0xDC00 || *lo > 0xDFFF) return std::unexpected(error("invalid unicode code point"));
              // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
              // 0x1F600.
              v = 0x10000 + ((v - 0xD800) << 10) + (*lo - 0xDC00);
            }
            append_utf8(out, v);
            break;
          }
          default: return std::unexpected(error("invalid escape"));
        }
        continue;
      }
      if (c < 0x80) {
        // The whole run of plain characters at once: one growth of `out`, not one per character.
        std::size_t end = i_ + 1;
        // Stops at whatever the outer loop treats specially: a quote, a backslash, a control byte
        // or the start of a multi-byte character. The byte at i_ has passed these tests already.
        for (; end < s_.size(); ++end) {
          const auto d = static_cast<unsigned char>(s_[end]);
          if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\') break;
        }
        out.append(s_.substr(i_, end - i_));
        i_ = end;
        continue;
      }
      // Only bytes from 0x80 up get this far, as utf8_len requires.
      std::size_t n = utf8_len();
      if (n == 0) {
        ++i_;
        return std::unexpected(error("invalid unicode code point"));
      }
      out.append(s_.substr(i_, n));
      i_ += n;
    }
  }

  // Steps to the next element of an array or object: false at the closing bracket (not
  // consumed), true before the next element.
  std::expected<bool, JsonError> next_element(bool first, char close, const char* eof_text,
                                              const char* separator_text) {
    skip_ws();
    int c = peek();
    if (c == close) return false;
    if (c == -1) return std::unexpected(peek_error(eof_text));
    // No comma is due before the first element. A stray one, as in [,1], is therefore left in
    // place, and the caller refuses it as a bad value or key.
    if (!first) {
      if (c != ',') return std::unexpected(peek_error(separator_text));
      ++i_;
      // object() tests for the quote of a key right after this call, so the white space must be
      // gone by then.
      skip_ws();
      if (peek() == close) return std::unexpected(peek_error("trailing comma"));
      if (peek() == -1) return std::unexpected(peek_error("EOF while parsing a value"));
    }
    return true;
  }

  // Elements an array or object makes room for at its first: most of our messages' objects
  // hold no more (a Hello, an Ack, a manifest's entry).
  static constexpr std::size_t kFirstRoom = 8;

  std::expected<void, JsonError> array(JsonNode& out, std::size_t depth) {
    out.type = JsonNode::Type::Array;
    ++i_;
    for (bool first = true;; first = false) {
      auto more = next_element(first, ']', "EOF while parsing a list", "expected `,` or `]`");
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      // Room for a few at the first: growing one by one reallocated at every doubling.
      if (first) out.items.reserve(kFirstRoom);
      // Parsed in place: value() only grows lists inside this element, so the reference to it
      // stays valid.
      out.items.emplace_back();
      if (auto r = value(out.items.back(), depth); !r) return r;
    }
    // Taken before the bracket is consumed, while end is taken after it; read_struct points here
    // when something is missing.
    out.close = pos();
    ++i_;
    return {};
  }

  std::expected<void, JsonError> object(JsonNode& out, std::size_t depth) {
    out.type = JsonNode::Type::Object;
    ++i_;
    for (bool first = true;; first = false) {
      auto more = next_element(first, '}', "EOF while parsing an object", "expected `,` or `}`");
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      if (peek() != '"') return std::unexpected(peek_error("key must be a string"));
      if (first) out.members.reserve(kFirstRoom);
      JsonNode::Member m;
      if (auto r = string(m.key); !r) return r;
      // Just past the closing quote; read_struct blames unknown and duplicate keys on this place
      // rather than on the value.
      m.key_end = pos();
      skip_ws();
      if (peek() == -1) return std::unexpected(peek_error("EOF while parsing an object"));
      if (peek() != ':') return std::unexpected(peek_error("expected `:`"));
      ++i_;
      if (auto r = value(m.value, depth); !r) return r;
      // Members keep their source order, and equal keys are all stored, since only read_struct
      // refuses duplicates.
      out.members.push_back(std::move(m));
    }
    out.close = pos();
    ++i_;
    return {};
  }
};

}  // namespace

// The tree owns its strings, so the text may be freed once this returns.
JsonResult<JsonNode> parse_json_strict(std::string_view text, JsonParseOptions options) {
  return Parser(text, options).run();
}

// Accepts the same texts as parse_json_strict, but repeated keys collapse to the last value and
// the object's keys come out sorted.
JsonResult<nlohmann::json> parse_json(std::string_view text, JsonParseOptions options) {
  auto n = parse_json_strict(text, options);
  if (!n) return std::unexpected(std::move(n.error()));
  return n->to_json();
}

JsonResult<nlohmann::ordered_json> parse_ordered_json(std::string_view text,
                                                      JsonParseOptions options) {
  // Differs from parse_json only in the result type, which keeps the keys in source order.
  auto n = parse_json_strict(text, options);
  if (!n) return std::unexpected(std::move(n.error()));
  return n->to_ordered_json();
}

// --- typed values ----------------------------------------------------------------------------

JsonError json_invalid_type(const JsonNode& v, std::string_view expected) {
  // The value has the wrong kind, such as a string where u8 is wanted. The position is just past
  // the value.
  return json_data_error(fmt::format("invalid type: {}, expected {}", v.unexpected(), expected), v.end);
}

JsonError json_invalid_value(const JsonNode& v, std::string_view expected) {
  // The value is a number of a usable kind but does not fit, such as 300 for u8.
  return json_data_error(fmt::format("invalid value: {}, expected {}", v.unexpected(), expected),
                         v.end);
}

JsonResult<std::string> json_string(const JsonNode& v) {
  if (!v.is_string()) return std::unexpected(json_invalid_type(v, "a string"));
  return v.string;
}

JsonResult<bool> json_bool(const JsonNode& v) {
  if (v.type != JsonNode::Type::Bool) return std::unexpected(json_invalid_type(v, "a boolean"));
  return v.boolean;
}

namespace {
// For u8, 255 passes, 256 and -1 are invalid values, and 1.0 or a string is an invalid type. The
// limit is tested before the cast, which would otherwise cut 256 down to 0.
template <class U>
JsonResult<U> unsigned_of(const JsonNode& v, std::string_view name) {
  if (v.type == JsonNode::Type::Negative) return std::unexpected(json_invalid_value(v, name));
  if (v.type != JsonNode::Type::Unsigned) return std::unexpected(json_invalid_type(v, name));
  if (v.unsigned_value > std::numeric_limits<U>::max()) {
    return std::unexpected(json_invalid_value(v, name));
  }
  return static_cast<U>(v.unsigned_value);
}
}  // namespace

JsonResult<std::uint8_t> json_u8(const JsonNode& v) { return unsigned_of<std::uint8_t>(v, "u8"); }
JsonResult<std::uint16_t> json_u16(const JsonNode& v) { return unsigned_of<std::uint16_t>(v, "u16"); }
JsonResult<std::uint32_t> json_u32(const JsonNode& v) { return unsigned_of<std::uint32_t>(v, "u32"); }
JsonResult<std::uint64_t> json_u64(const JsonNode& v) { return unsigned_of<std::uint64_t>(v, "u64"); }

JsonResult<std::int64_t> json_i64(const JsonNode& v) {
  // The parser makes Negative only from values that fit int64, so no range test is needed.
  if (v.type == JsonNode::Type::Negative) return v.negative_value;
  if (v.type != JsonNode::Type::Unsigned) return std::unexpected(json_invalid_type(v, "i64"));
  // Unsigned reaches 2^64 - 1, twice as far as i64, so 9223372036854775808 is refused here.
  if (v.unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(json_invalid_value(v, "i64"));
  }
  return static_cast<std::int64_t>(v.unsigned_value);
}

// Integers are accepted too and may lose precision above 2^53: 9007199254740993 becomes
// 9007199254740992.
JsonResult<double> json_f64(const JsonNode& v) {
  switch (v.type) {
    case JsonNode::Type::Unsigned: return static_cast<double>(v.unsigned_value);
    case JsonNode::Type::Negative: return static_cast<double>(v.negative_value);
    case JsonNode::Type::Float: return v.float_value;
    default: return std::unexpected(json_invalid_type(v, "f64"));
  }
}

JsonResult<std::vector<std::string>> json_string_list(const JsonNode& v) {
  return json_list<std::string>(v, [](const JsonNode& item) { return json_string(item); });
}

// Takes a value of any kind, so it has no error of its own.
JsonResult<nlohmann::json> json_any(const JsonNode& v) { return v.to_json(); }

// --- structs ---------------------------------------------------------------------------------

namespace {
std::string one_of(std::span<const JsonField> fields) {
  // An empty table gets its own wording, so the unknown field message does not end in an empty
  // list.
  if (fields.empty()) return "there are no fields";
  if (fields.size() == 1) return fmt::format("expected `{}`", fields[0].key);
  if (fields.size() == 2) return fmt::format("expected `{}` or `{}`", fields[0].key, fields[1].key);
  std::string out = "expected one of ";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", fields[i].key);
  }
  return out;
}

std::expected<void, JsonError> read_member(const JsonField& f, const JsonNode& v, std::string piece) {
  auto r = f.read(v);
  if (!r) {
    JsonError e = std::move(r.error());
    // Put in front because the innermost reader fails first: an error at name inside files gets
    // name, then files before it, and path_text prints files.name.
    e.path.insert(e.path.begin(), std::move(piece));
    return std::unexpected(std::move(e));
  }
  return {};
}
}  // namespace

// Runs the fields' readers over an object in source order or over an array in table order, and
// stops at the first error. Readers that ran before it have done their work already, so after a
// failure the target may be partly filled.
std::expected<void, JsonError> read_struct(const JsonNode& v, const JsonStructSpec& spec,
                                           std::span<const JsonField> fields) {
  const std::string type_name = fmt::format("struct {}", spec.name);
  // Element i belongs to fields[i], so with the array form the order of the table is part of the
  // format. Without it an array fails below as an invalid type.
  if (v.is_array() && spec.allow_array_form) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i < v.items.size()) {
        if (auto r = read_member(fields[i], v.items[i], fmt::format("[{}]", i)); !r) return r;
      } else if (fields[i].required) {
        return std::unexpected(json_data_error(
            fmt::format("invalid length {}, expected {} with {} element{}", i, type_name,
                        fields.size(), fields.size() == 1 ? "" : "s"),
            v.close));
      }
    }
    // Tested after the fitting elements are read, so an error in one of those is reported first.
    if (v.items.size() > fields.size()) {
      JsonPos at = v.items[fields.size()].begin;
      // begin counts columns from 0, hence the + 1: for one field, [1,2] is blamed at column 4, on
      // the 2. Unlike the other errors built here, this one has kind Syntax.
      return std::unexpected(
          JsonError{JsonError::Kind::Syntax, "trailing characters", {}, at.line, at.column + 1});
    }
    return {};
  }
  if (!v.is_object()) return std::unexpected(json_invalid_type(v, type_name));
  std::vector<bool> seen(fields.size(), false);
  for (const auto& m : v.members) {
    // Ends as the index of the matching field, or as fields.size() for an unknown key.
    std::size_t k = 0;
    while (k < fields.size() && fields[k].key != m.key) ++k;
    if (k == fields.size()) {
      if (spec.unknown == UnknownFields::Refuse) {
        return std::unexpected(json_data_error(
            fmt::format("unknown field `{}`, {}", m.key, one_of(fields)), m.key_end));
      }
      // The value is skipped unread, but it has passed the parser, so it must still be valid JSON.
      continue;
    }
    // Tested before reading, so a second value cannot overwrite the first.
    if (seen[k]) {
      return std::unexpected(json_data_error(fmt::format("duplicate field `{}`", m.key), m.key_end));
    }
    seen[k] = true;
    if (auto r = read_member(fields[k], m.value, m.key); !r) return r;
  }
  for (std::size_t k = 0; k < fields.size(); ++k) {
    // Runs only after all members were seen, since they may come in any order. The first missing
    // field in table order is reported, at the closing brace because no member can be blamed.
    if (fields[k].required && !seen[k]) {
      return std::unexpected(
          json_data_error(fmt::format("missing field `{}`", fields[k].key), v.close));
    }
  }
  return {};
}

std::expected<void, JsonError> read_struct(const JsonNode& v, const JsonStructSpec& spec,
                                           std::initializer_list<JsonField> fields) {
  return read_struct(v, spec, std::span<const JsonField>(fields.begin(), fields.size()));
}

JsonField custom_field(std::string_view key, bool required,
                       std::function<std::expected<void, JsonError>(const JsonNode&)> read) {
  // The reader returns only success or an error, so it has to store the value itself.
  return JsonField{key, required, std::move(read)};
}

std::expected<void, JsonError> read_struct_text(std::string_view text, const JsonStructSpec& spec,
                                                std::initializer_list<JsonField> fields,
                                                JsonParseOptions options) {
  // The whole text is parsed before any field is read, so a syntax error anywhere leaves the
  // targets untouched.
  auto node = parse_json_strict(text, options);
  if (!node) return std::unexpected(std::move(node.error()));
  return read_struct(*node, spec, fields);
}

// --- writers ---------------------------------------------------------------------------------

namespace {
// Appends one value to out and recurses for containers. An indent of 0 means compact output
// without line breaks; otherwise level counts the open containers and sets how far each line moves
// in.
template <class J>
void write_value(std::string& out, const J& v, int indent, int level) {
  auto newline = [&](int lvl) {
    out += '\n';
    out.append(static_cast<std::size_t>(indent * lvl), ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: out += "null"; break;
    case nlohmann::json::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; break;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<std::int64_t>());
      break;
    // NaN and infinity become null through json_float, so they do not read back as numbers.
    case nlohmann::json::value_t::number_float: out += json_float(v.template get<double>()); break;
    case nlohmann::json::value_t::string: out += json_quote(v.template get_ref<const std::string&>()); break;
    // Binary values have no JSON form.
    case nlohmann::json::value_t::binary: out += "null"; break;
    case nlohmann::json::value_t::array: {
      // Empty containers stay on one line, even in pretty output.
      if (v.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        // The comma goes before each element but the first, so none trails the last one.
        if (!first) out += ',';
        first = false;
        if (indent) newline(level + 1);
        write_value(out, item, indent, level + 1);
      }
      if (indent) newline(level);
      out += ']';
      break;
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      // Members come in the container's own order: sorted by key for nlohmann::json, in order of
      // insertion for ordered_json.
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (indent) newline(level + 1);
        out += json_quote(it.key());
        out += indent ? ": " : ":";
        write_value(out, it.value(), indent, level + 1);
      }
      if (indent) newline(level);
      out += '}';
      break;
    }
  }
}

template <class J>
std::string write(const J& v, int indent) {
  std::string out;
  write_value(out, v, indent, 0);
  return out;
}
}  // namespace

// Keys come out sorted, so equal values give equal text however they were built.
std::string json_compact(const nlohmann::json& v) { return write(v, 0); }
std::string json_pretty(const nlohmann::json& v) { return write(v, 2); }
// Two equal sets of members inserted in different orders give different texts here.
std::string json_compact(const nlohmann::ordered_json& v) { return write(v, 0); }
std::string json_pretty(const nlohmann::ordered_json& v) { return write(v, 2); }

}  // namespace nilvo::core

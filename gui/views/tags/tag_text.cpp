/*
 * Turns message text into what the chat shows or sends: a reply's quote and body, a one-line
 * preview, a time label and a forwarded message. Quotes are plain text, leading lines that start
 * with "> ", so forward_text writes the form that split_reply_quote reads.
 */
#include "gui/views/tags/tag_text.hpp"

#include "core/text.hpp"

#include <ctime>
#include <vector>

namespace nilvo::gui {

namespace {

// `text` without Unicode white space at its end.
std::string_view trim_end(std::string_view text) {
  const std::string_view both = core::trim_unicode_space(text);
  // An empty result returns early, because the offset below needs a view that points into `text`.
  if (both.empty()) return {};
  return text.substr(0, static_cast<std::size_t>(both.data() - text.data()) + both.size());
}

// Lines split at "\n", one "\r" before it dropped, no empty last line after a final "\n".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

}  // namespace

// "> a\n> b\nhi" gives the quote "a\nb" and the body "hi". The first line without the prefix ends
// the quote, and later "> " lines stay in the body. A line of just "> " trims to ">" and ends it
// too.
std::pair<std::optional<std::string>, std::string> split_reply_quote(std::string_view body) {
  std::optional<std::string> quote;
  std::size_t pos = 0;
  while (pos < body.size()) {
    const std::size_t nl = body.find('\n', pos);
    const std::size_t next = nl == std::string_view::npos ? body.size() : nl + 1;
    const std::string_view line = trim_end(body.substr(pos, next - pos));
    if (line.size() < 2 || !line.starts_with("> ")) break;
    if (quote) {
      *quote += '\n';
    } else {
      quote.emplace();
    }
    *quote += line.substr(2);
    pos = next;
  }
  if (!quote) return {std::nullopt, std::string(body)};
  return {std::move(quote), std::string(body.substr(pos))};
}

// Takes the first non-blank line and counts `n` in Unicode scalars, not bytes, so no character is
// cut inside its encoding. "hello" with n = 3 gives "hel…", and "hi\nyou" gives "hi…" because
// another line exists.
std::string message_preview(std::string_view text, std::size_t n) {
  const auto lines = lines_of(text);
  std::string_view line;
  for (const auto l : lines) {
    if (!core::trim_unicode_space(l).empty()) {
      line = l;
      break;
    }
  }
  std::string out;
  std::size_t i = 0, count = 0;
  while (i < line.size() && count < n) {
    const std::size_t start = i;
    (void)core::utf8_next_scalar(line, i);
    out.append(line.substr(start, i - start));
    ++count;
  }
  if (i < line.size() || lines.size() > 1) out += "…";
  return out;
}

std::string message_time_label(std::int64_t ts, std::int64_t now) {
  if (ts <= 0) return {};
  const std::time_t at = static_cast<std::time_t>(ts), today = static_cast<std::time_t>(now);
  std::tm local{}, current{};
  if (::localtime_r(&at, &local) == nullptr || ::localtime_r(&today, &current) == nullptr) return {};
  const char* format = "%d.%m.%y %H:%M";
  // Calendar fields are compared, not elapsed time: a message from 23:59 yesterday already shows
  // its date at 00:01, and one from 31 December shows its year on 1 January.
  if (local.tm_year == current.tm_year) format = local.tm_yday == current.tm_yday ? "%H:%M" : "%d.%m %H:%M";
  char out[32];
  const std::size_t n = std::strftime(out, sizeof out, format, &local);
  return std::string(out, n);
}

// The body's own leading quote is dropped, so only the author line is quoted: "> a\nhi" from bob
// becomes "> ↪ @bob\nhi".
std::string forward_text(std::string_view author, std::string_view body) {
  return "> ↪ @" + std::string(author) + "\n" + split_reply_quote(body).second;
}

}  // namespace nilvo::gui

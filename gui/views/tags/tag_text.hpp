#pragma once
// The chat's text functions: the reply quote at the start of a message, and the one-line
// preview of a message for replies and the pinned message. Pure; UTF-8 in and out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace nilvo::gui {

// The quote lines ("> " and the text, one per line, up to the first line that is not one) joined
// with "\n", and the rest of the body unchanged; (none, the whole body) without a quote.
std::pair<std::optional<std::string>, std::string> split_reply_quote(std::string_view body);

// The first line that is not blank, its first `n` characters (code points), followed by "…" when
// it is longer or the text has more lines.
std::string message_preview(std::string_view text, std::size_t n);

// A message's time as its bubble shows it, in the local time zone: "%H:%M" on today's date,
// "%d.%m %H:%M" on another date of this year, "%d.%m.%y %H:%M" in another year (`now` gives
// today). Empty for a time of 0 or less, or one the calendar cannot place.
std::string message_time_label(std::int64_t ts, std::int64_t now);

// A message as forwarded: "> ↪ @" and the author's tag on the first line, then the message
// without its own reply quote.
std::string forward_text(std::string_view author, std::string_view body);

}  // namespace nilvo::gui

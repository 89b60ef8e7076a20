// What the admin routes read from a request: the query string (first line of the input) with
// its integer and transport members, and the body (the rest) as an erasure request and as an
// archive row. Accepted values must keep the forms the routes rely on.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "signal-server/admin/admin.hpp"

using namespace nilvo;

namespace {

bool label_byte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

void check_integer(const std::string& value) {
  auto v = net::query_int_field(value);
  if (!v) return;
  // An accepted value is an optional sign and digits, and reads back to the same number.
  std::string_view digits = value;
  if (digits.front() == '+') digits.remove_prefix(1);
  std::int64_t back = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), back);
  if (ec != std::errc() || end != digits.data() + digits.size() || back != *v) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto nl = text.find('\n');
  const std::string_view query = text.substr(0, nl);
  const std::string_view body = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);

  if (auto q = net::parse_query_unique(query)) {
    for (const auto& [key, value] : *q) {
      check_integer(value);
      if (auto u = net::query_uint32_field(value); u && value.front() == '-') std::abort();
      auto labels = signal_server::parse_transport_labels(value);
      if (!labels || !*labels) continue;
      if ((*labels)->empty() || (*labels)->size() > 32) std::abort();
      for (std::size_t i = 0; i < (*labels)->size(); ++i) {
        const auto& l = (**labels)[i];
        if (l.empty() || l.size() > 32) std::abort();
        for (char c : l) if (!label_byte(c)) std::abort();
        for (std::size_t j = 0; j < i; ++j) if ((**labels)[j] == l) std::abort();
      }
    }
  }

  net::HttpRequest req{net::http::verb::post, "/admin/forget", 11};
  req.set(net::http::field::content_type, "application/json");
  req.body() = std::string(body);
  if (auto forget = signal_server::read_forget_request(req)) {
    (void)forget->hard;
  } else {
    const auto status = forget.error().result_int();
    if (status != 400 && status != 422) std::abort();
  }

  auto row = nlohmann::json::parse(body, nullptr, false);
  if (row.is_discarded()) return 0;
  const bool dropped = signal_server::clear_archive_filter(row, 0, INT64_MAX, std::nullopt);
  if (dropped && !row.is_object()) std::abort();
  for (bool hard : {false, true}) {
    auto edit = signal_server::forget_row_filter(row, "alice", hard);
    if (edit.kind == signal_server::ArchiveEdit::Kind::Replace) {
      auto replaced = nlohmann::json::parse(edit.text, nullptr, false);
      if (hard || !replaced.is_object() || !replaced["user_sub"].is_null()) std::abort();
    }
  }
  return 0;
}

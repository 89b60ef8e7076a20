// The strict JSON reader on arbitrary bytes: it must answer with a value or an error, never
// crash. Checked against nlohmann-json on the same text: both accept the same documents (below
// the reader's depth limit) with the same value, and what the reader accepted reads back the
// same after the compact and pretty writers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/fuzz/fuzz_check.hpp"
#include "core/strict_json.hpp"

namespace {

using nilvo::fuzz::check;

using nilvo::core::JsonNode;

// Deepest nesting of arrays and objects outside strings (1 for "[]").
std::size_t nesting(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
    else if ((c == ']' || c == '}') && depth > 0) --depth;
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto node = nilvo::core::parse_json_strict(text);

  // nlohmann skips a leading byte order mark and stops at a zero byte; the strict reader does
  // neither.
  const bool lenient = text.starts_with("\xEF\xBB\xBF") || text.find('\0') != text.npos;
  nlohmann::json other;
  bool other_ok = true;
  try {
    other = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception&) {
    other_ok = false;
  }
  if (node) {
    check(other_ok);
    const nlohmann::json value = node->to_json();
    check(value == other);
    // Writers: the compact and the pretty text read back to the same value.
    for (const std::string& written : {nilvo::core::json_compact(value),
                                       nilvo::core::json_pretty(value)}) {
      auto again = nilvo::core::parse_json(written);
      check(again.has_value() && *again == value);
    }
    auto ordered = nilvo::core::parse_ordered_json(text);
    check(ordered.has_value());
    check(nlohmann::json(*ordered) == value);
  } else if (other_ok && !lenient && nesting(text) < nilvo::core::JsonParseOptions{}.max_depth) {
    std::abort();  // a document nlohmann reads that the strict reader refused
  }
  return 0;
}

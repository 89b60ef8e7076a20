// The peer error message, the JSON body of a ProtoError control frame: the strict reader, the
// writer on what it read, and the cleaning of the peer's texts before they are shown. Cleaned
// text is valid UTF-8 without control characters, within its character limit, and cleaning it
// again changes nothing.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/fuzz/fuzz_check.hpp"
#include "core/proto.hpp"
#include "core/strict_json.hpp"

namespace {

using nilvo::fuzz::check;
using namespace nilvo::core;

std::size_t scalars(std::string_view utf8) {
  std::size_t n = 0;
  for (char c : utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

void check_clean(const std::string& clean, std::size_t max_chars) {
  // The strict reader refuses invalid UTF-8 and raw control characters inside a string.
  std::string literal = clean;
  for (char& c : literal)
    if (c == '"' || c == '\\') c = '_';
  auto as_string = parse_json_strict("\"" + literal + "\"");
  check(as_string && as_string->string == literal);
  check(scalars(clean) <= max_chars);
  check(sanitize_peer_text(clean, max_chars) == clean);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const auto max_chars = in.ConsumeIntegralInRange<std::size_t>(0, 300);
  const std::string body = in.ConsumeRemainingBytesAsString();
  check_clean(sanitize_peer_text(body, max_chars), max_chars);
  const std::string shown = read_peer_error(body);
  check(shown == "peer error" || shown.starts_with("peer error: "));
  auto e = proto_error_from_json(body);
  if (!e) return 0;
  auto back = proto_error_from_json(write_proto_error(*e));
  check(back && back->code == e->code && back->message == e->message);
  return 0;
}

// The strict JSON reader on arbitrary bytes: it must answer with a value or an error, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/strict_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)nilvo::core::parse_json_strict(text);
  return 0;
}

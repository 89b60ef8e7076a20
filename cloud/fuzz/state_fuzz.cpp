// The client state file as found on disk: an accepted file writes back to text that reads as
// the same store.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cloud/state.hpp"
#include "core/fuzz/fuzz_check.hpp"

using nilvo::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nilvo::cloud;
  auto store = parse_cloud_state(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!store) return 0;
  const auto text = serialize_cloud_state(*store);
  auto back = parse_cloud_state(text);
  check(back.has_value() && serialize_cloud_state(*back) == text);
  return 0;
}

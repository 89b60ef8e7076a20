// The storage profiles file (s3_profiles.json) on arbitrary bytes: an accepted document
// writes back to the same profiles.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/fuzz/fuzz_check.hpp"
#include "s3/profiles.hpp"
#include "s3/sigv4.hpp"

using nilvo::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nilvo::s3;
  auto profiles = parse_profiles(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!profiles) return 0;
  auto back = parse_profiles(profiles_to_json(*profiles));
  check(back.has_value() && *back == *profiles);
  for (const auto& p : *profiles) {
    (void)endpoint_url(p);
    (void)bucket_name_error(p.bucket);
  }
  return 0;
}

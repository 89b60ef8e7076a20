// Replies of the hosted storage as the client reads them: status, listings, shares and upload
// plans never crash the readers, and an accepted plan that passes the check tiles its size.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cloud/files.hpp"
#include "cloud/multipart.hpp"
#include "core/fuzz/fuzz_check.hpp"

using nilvo::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nilvo::cloud;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parse_status(text);
  (void)parse_listing(text);
  (void)parse_shares(text);
  (void)parse_share_created(text);
  if (auto plan = parse_upload_plan(text)) {
    const std::uint64_t file = plan->part_size * static_cast<std::uint64_t>(plan->part_count);
    if (plan->part_count != 0 && file / plan->part_count == plan->part_size && validate_upload_plan(file, plan->part_size, plan->part_count)) {
      const auto held = held_parts(*plan);
      check(held.size() <= plan->part_count);
      check(held_bytes(*plan, held, file) <= file);
    }
  }
  return 0;
}

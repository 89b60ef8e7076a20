// S3 reply bodies as a server may send them: the XML reader and every reply decoder on
// arbitrary bytes. Decoders either fail with a text or give entries that hold together.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/fuzz/fuzz_check.hpp"
#include "s3/xml.hpp"

using nilvo::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nilvo::s3;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto doc = parse_xml(body); !doc) check(!doc.error().empty());
  (void)parse_error_reply(body);
  if (auto page = parse_list_objects(body)) {
    for (const auto& o : page->objects) check(!o.key.empty());
    check(!page->truncated || !page->next_token.empty());
  }
  if (auto parts = parse_list_parts(body))
    for (const auto& p : parts->parts) check(p.number >= 1 && p.number <= 10000);
  if (auto id = parse_upload_id(body)) check(!id->empty());
  (void)parse_bucket_list(body);
  return 0;
}

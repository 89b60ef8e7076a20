// Tag texts from users and peers: the validator, the reserved-name test and the suffix builder.
// A canonical tag is a fixed point of the validator; the suffix builder keeps the length limit.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/fuzz/fuzz_check.hpp"
#include "core/tag.hpp"

namespace {

using nilvo::fuzz::check;

bool canonical(std::string_view tag) {
  if (tag.size() < nilvo::core::kTagMinLen || tag.size() > nilvo::core::kTagMaxLen) return false;
  if (!(tag[0] >= 'a' && tag[0] <= 'z')) return false;
  for (char c : tag)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string suffix = in.ConsumeRandomLengthString(31);
  const std::string text = in.ConsumeRemainingBytesAsString();
  auto tag = nilvo::core::validate_tag(text);
  (void)nilvo::core::is_reserved_tag(text);
  if (!tag) return 0;
  check(canonical(*tag));
  check(nilvo::core::validate_tag(*tag) == tag);
  check(nilvo::core::validate_tag("@" + *tag) == tag);
  (void)nilvo::core::is_reserved_tag(*tag);
  const std::string joined = nilvo::core::tag_with_suffix(*tag, suffix);
  check(joined.ends_with(suffix));
  check(joined.size() <= std::max(nilvo::core::kTagMaxLen, tag->size() + suffix.size()));
  if (tag->size() + suffix.size() > nilvo::core::kTagMaxLen) check(joined.size() <= nilvo::core::kTagMaxLen);
  else check(joined == *tag + suffix);
  return 0;
}

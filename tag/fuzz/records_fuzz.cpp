// Replies of the hub's tag API as the client reads them: the profile-key reply, the key's hex
// text and the error body of a refused request. None may crash, and what reads must hold.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/crypto.hpp"
#include "core/fuzz/fuzz_check.hpp"
#include "tag/client.hpp"
#include "tag/profile_key_fetch.hpp"
#include "tag/records.hpp"

using nilvo::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto reply = nilvo::tag::read_profile_key_reply(text)) {
    if (auto key = nilvo::tag::decode_profile_key(reply->key)) {
      // A key that decodes is 32 bytes written as 64 digits: it encodes back to the same digits.
      auto again = nilvo::tag::decode_profile_key(nilvo::core::hex_encode(*key));
      check(again && *again == *key);
    }
  }
  (void)nilvo::tag::decode_profile_key(text);
  for (long status : {400L, 409L, 500L}) {
    auto e = nilvo::tag::tag_error_for(status, text);
    (void)e.text();
    if (status == 500) check(e.kind == nilvo::tag::TagError::Kind::Other && e.text().starts_with("500: "));
  }
  return 0;
}

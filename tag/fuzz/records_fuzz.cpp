// Replies of the hub's tag API as the client reads them (every record), the key's hex text, the
// error body of a refused request, and the pins file. None may crash, and what reads must hold:
// a pins file that parses writes back to bytes that parse to the same pins.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/crypto.hpp"
#include "core/fuzz/fuzz_check.hpp"
#include "tag/client.hpp"
#include "tag/profile_key_fetch.hpp"
#include "tag/pins.hpp"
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
  (void)nilvo::tag::read_tag_profile(text);
  (void)nilvo::tag::read_availability(text);
  (void)nilvo::tag::read_suggestions(text);
  (void)nilvo::tag::read_enabled(text);
  (void)nilvo::tag::read_resolve(text);
  (void)nilvo::tag::read_contacts(text);
  (void)nilvo::tag::read_offer_list(text);
  (void)nilvo::tag::read_created(text);
  (void)nilvo::tag::read_accept_result(text);
  (void)nilvo::tag::read_sent_message(text);
  (void)nilvo::tag::read_chat_messages(text);
  if (auto pins = nilvo::tag::parse_pins(text)) {
    auto again = nilvo::tag::parse_pins(nilvo::tag::serialize_pins(*pins));
    check(again && again->version == pins->version && again->pins == pins->pins);
  }
  (void)nilvo::tag::escape_url_piece(text);
  for (long status : {400L, 409L, 500L}) {
    auto e = nilvo::tag::tag_error_for(status, text);
    (void)e.text();
    if (status == 500) check(e.kind == nilvo::tag::TagError::Kind::Other && e.text().starts_with("500: "));
  }
  return 0;
}

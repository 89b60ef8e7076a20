// Texts a sender's catalog and Hello give the receiver: web-seed URLs (checked before anything is
// fetched from them), the file nonce and the codec name. A seed URL that reads has a host, a
// port and the origin key of its scheme and port; a nonce that reads is the number the text writes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/recv/hello_admission.hpp"
#include "agent/recv/web_seed.hpp"

using namespace nilvo::agent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string key = seed_key(text);
  if (auto u = parse_seed_url(text)) {
    if (u->host.empty() || u->port == 0) std::abort();
    if (!key.starts_with(u->scheme + "://") || !key.ends_with(":" + std::to_string(u->port))) std::abort();
  }
  if (auto nonce = parse_file_nonce(text)) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (auto b : *nonce) {
      hex += kHex[b >> 4];
      hex += kHex[b & 15];
    }
    auto again = parse_file_nonce(hex);
    if (!again || *again != *nonce) std::abort();
  }
  (void)parse_codec_name(text);
  return 0;
}

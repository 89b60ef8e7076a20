// Tokens and key sets from outside: the compact-token splitter and header reader, the key-set
// reader, the key builder on every key of a set, and the claim checks of a token whose header
// and payload texts come from the input (signed here with a fixed key so that the checks after
// the signature are reached). Also: base64url reads back what it wrote.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/crypto.hpp"
#include "core/fuzz/fuzz_check.hpp"
#include "core/jwt.hpp"
#include "core/tests/jwt_mint.hpp"

namespace {

using nilvo::fuzz::check;

using namespace nilvo::core;

const nilvo::test::MintKey& signer() {
  static const nilvo::test::MintKey key("fuzz", 1024);  // small: signing runs on every input
  return key;
}

const JwkKey& verifier() {
  static const JwkKey key = JwkKey::from_jwk(signer().jwk()).value();
  return key;
}

void split_and_check(const std::string& token, const JwtRules& rules, std::int64_t now) {
  auto parts = split_jwt(token);
  if (!parts) return;
  check(parts->header.is_object());
  check(token.starts_with(parts->signing_input));
  (void)check_jwt(*parts, verifier(), rules, now);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::uint8_t mode = in.ConsumeIntegral<std::uint8_t>() % 4;
  JwtRules rules{"https://issuer.test", std::string("nilvo"), TOKEN_LEEWAY, (mode & 1) != 0};
  const auto now = in.ConsumeIntegralInRange<std::int64_t>(0, 4'000'000'000);
  switch (mode) {
    case 0: {  // a whole token as text
      split_and_check(in.ConsumeRemainingBytesAsString(), rules, now);
      break;
    }
    case 1: {  // a token with our signature over the input's header and payload texts
      const std::string header = in.ConsumeRandomLengthString(512);
      const std::string payload = in.ConsumeRemainingBytesAsString();
      const std::string input = nilvo::test::MintKey::b64(header) + "." +
                                nilvo::test::MintKey::b64(payload);
      const std::string sig = signer().raw_signature(input);
      split_and_check(input + "." + base64url_encode(as_bytes(sig)), rules, now);
      break;
    }
    case 2: {  // a key set
      auto keys = parse_jwks(in.ConsumeRemainingBytesAsString());
      if (!keys) break;
      for (const auto& jwk : *keys) {
        check(jwk.is_object() && jwk.at("kty").is_string());
        auto key = JwkKey::from_jwk(jwk);
        if (key && key->is_rsa()) (void)key->verify_rs256("input", "signature");
      }
      break;
    }
    default: {  // base64url both ways
      const std::string bytes = in.ConsumeRemainingBytesAsString();
      const std::string text = base64url_encode(as_bytes(bytes));
      auto back = base64url_decode(text);
      check(back && to_string(*back) == bytes);
      (void)base64url_decode(bytes);
      break;
    }
  }
  return 0;
}

// What the identity provider and the keychain hand the sign-in client: the discovery document,
// token and device answers, OAuth error bodies, the stored record, and tokens' claims. The first
// byte picks the reader; none may crash, and what reads must keep its invariants (a stored
// record written again reads back the same).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "auth/claims.hpp"
#include "auth/oidc.hpp"
#include "auth/signin.hpp"
#include "auth/signin_http.hpp"
#include "auth/token_store.hpp"
#include "core/fuzz/fuzz_check.hpp"

using nilvo::fuzz::check;
namespace auth = nilvo::auth;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 7) {
    case 0:
      (void)auth::parse_discovery(text);
      break;
    case 1: {
      auto t = auth::parse_token_response(text);
      if (t) (void)auth::account_from_tokens(*t);
      break;
    }
    case 2: {
      auto e = auth::token_error_body(text);
      if (e) check(!e->empty() || text.find("\"error\"") != std::string_view::npos);
      break;
    }
    case 3:
      (void)auth::parse_device_auth(text);
      break;
    case 4: {
      auto s = auth::read_stored(text);
      if (s) {
        auto again = auth::read_stored(auth::write_stored(*s));
        check(again.has_value());
        check(again->refresh_token == s->refresh_token && again->subject == s->subject &&
              again->username == s->username && again->email == s->email && again->picture == s->picture &&
              again->plan == s->plan && again->issuer == s->issuer && again->client_id == s->client_id);
      }
      break;
    }
    case 5: {
      auto info = auth::decode_id_token(text);
      if (info && !info->subject.empty() && info->username.empty()) check(info->email.has_value());
      break;
    }
    default: {
      auto form = auth::decode_form(text);
      for (const auto& [name, value] : form) check(auth::decode_form(auth::encode_form({{name, value}}))[name] == value);
      break;
    }
  }
  return 0;
}

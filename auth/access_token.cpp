#include "auth/access_token.hpp"

#include "auth/token_store.hpp"
#include "core/crypto.hpp"
#include "core/identity.hpp"
#include "core/userdirs.hpp"
#include "platform/named_mutex.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/mutex.hpp"

namespace nilvo::auth {

namespace {

std::string unreachable_text(std::string_view why) {
  std::string text(core::kSignInUnreachableText);
  text.append(": ").append(why);
  return text;
}

runtime::Mutex& refresh_lock() {
  static runtime::Mutex m;
  return m;
}

// The processes of one profile refresh one at a time: the identity provider may replace the
// refresh token at every use and take a second use of a spent one for a stolen token, ending
// the whole sign-in (a `nilvo tag offers` started while a `nilvo tag send` refreshed signed the
// user out). A process that waited reads the token the one before it saved. Without the lock
// file (no configuration folder) the refresh goes on alone.
std::optional<platform::FileLock> refresh_file_lock() {
  auto root = core::config_root();
  if (!root) return std::nullopt;
  auto lock = platform::FileLock::wait(*root / "auth-refresh.lock");
  if (!lock) return std::nullopt;
  return std::move(*lock);
}

boost::asio::awaitable<std::expected<std::string, std::string>> refresh() {
  using Result = std::expected<std::string, std::string>;
  auto locking = runtime::run_blocking([] { return refresh_file_lock(); });
  const auto held = co_await std::move(locking);
  auto loaded = load_tokens();
  if (!loaded) co_return Result(std::unexpected(loaded.error()));
  if (!*loaded) co_return Result(std::unexpected(std::string("not signed in \xE2\x80\x94 run `nilvo login`")));
  Stored record = std::move(**loaded);
  const OidcConfig config{record.issuer, record.client_id};
  auto http = signin_http_client();
  if (!http) co_return Result(std::unexpected(http.error()));
  // An issuer that cannot be reached says nothing of the sign-in: it is still there, only no
  // token can be had now.
  bool unreachable = false;
  auto discovering = fetch_discovery(config, *http, &unreachable);
  auto discovery = co_await std::move(discovering);
  if (!discovery && unreachable) co_return Result(std::unexpected(unreachable_text(discovery.error())));
  if (!discovery) co_return Result(std::unexpected(discovery.error()));
  const Form form{{"grant_type", "refresh_token"}, {"refresh_token", record.refresh_token},
                  {"client_id", record.client_id}};
  auto posting = post_token_request(discovery->token_endpoint, form, *http, &unreachable);
  auto answer = co_await std::move(posting);
  if (!answer) {
    core::secure_zero(record.refresh_token);
    if (unreachable) co_return Result(std::unexpected(unreachable_text(answer.error())));
    co_return Result(
        std::unexpected("session expired (" + answer.error() + ") \xE2\x80\x94 run `nilvo login`"));
  }
  auto saved = save_tokens(*answer, config, std::move(record.refresh_token));
  core::secure_zero(answer->access_token);
  if (!saved) co_return Result(std::unexpected(saved.error()));
  if (auto token = cached_access_token()) co_return Result(std::move(*token));
  co_return Result(std::unexpected(std::string("internal: access token not cached")));
}

}  // namespace

boost::asio::awaitable<std::expected<std::string, std::string>> access_token() {
  if (auto token = cached_access_token()) co_return std::move(*token);
  // One refresh at a time: a caller that waited looks at the cache again first.
  auto locking = refresh_lock().lock();
  auto guard = co_await std::move(locking);
  if (auto token = cached_access_token()) co_return std::move(*token);
  auto refreshing = refresh();
  co_return co_await std::move(refreshing);
}

boost::asio::awaitable<std::optional<std::string>> access_token_or_none() {
  auto refreshing = access_token();
  auto token = co_await std::move(refreshing);
  if (!token) co_return std::nullopt;
  co_return std::move(*token);
}

}  // namespace nilvo::auth

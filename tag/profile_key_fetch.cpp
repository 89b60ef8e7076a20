#include "tag/profile_key_fetch.hpp"

#include "core/account_key_memory.hpp"
#include "core/crypto.hpp"
#include "core/sealed.hpp"
#include "core/text.hpp"
#include "core/userdirs.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/events.hpp"

#include <exception>

namespace nilvo::tag {

namespace {

int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte as the character of that code point, in UTF-8 (so a stray byte shows as one letter).
std::string byte_char(unsigned char c) {
  if (c < 0x80) return std::string(1, static_cast<char>(c));
  return {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
}

ProfileKeyOutcome failed(std::string text) { return {ProfileKeyOutcome::Kind::Failed, std::move(text)}; }

}  // namespace

std::expected<core::KeyBytes, std::string> decode_profile_key(std::string_view key) {
  key = core::trim_unicode_space(key);
  if (key.size() % 2 != 0) return std::unexpected(std::string("bad profile key encoding: Odd number of digits"));
  for (std::size_t i = 0; i < key.size(); ++i) {
    auto c = static_cast<unsigned char>(key[i]);
    if (hex_digit(c) < 0) {
      return std::unexpected("bad profile key encoding: Invalid character '" + byte_char(c) + "' at position " +
                             std::to_string(i));
    }
  }
  if (key.size() != 64) return std::unexpected("bad profile key length (" + std::to_string(key.size() / 2) + ")");
  core::KeyBytes out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(hex_digit(static_cast<unsigned char>(key[2 * i])) * 16 +
                                       hex_digit(static_cast<unsigned char>(key[2 * i + 1])));
  }
  return out;
}

boost::asio::awaitable<ProfileKeyOutcome> fetch_profile_key(std::string signal_url, AccessTokenSource access_token,
                                                            core::UnlockServices unlock,
                                                            std::shared_ptr<net::HttpClient> http,
                                                            std::optional<std::chrono::milliseconds> request_limit) {
  // A profile sealed with one hub's key always asks that hub.
  if (auto sealed_with = core::read_seal_marker()) signal_url = std::move(*sealed_with);
  auto account = core::active_account();
  if (!account) co_return ProfileKeyOutcome{};

  auto client = tag_client(signal_url, std::move(access_token), std::move(http));
  if (request_limit) client.options.timeout = *request_limit;
  // The key this profile fetched from this service a short while ago (by this program or
  // another of the session) opens it without a request. A kept key that does not open the
  // profile (stale, or put there by another program) is dropped at once and the hub asked.
  auto finding = runtime::run_blocking([account = *account, service = client.base]() -> std::optional<core::AccountKey> {
    auto key = core::kept_account_key(account, service);
    if (key && !core::account_key_opens_profile(*key)) {
      core::drop_account_key(account);
      key.reset();
    }
    return key;
  });
  std::optional<core::AccountKey> kept = co_await std::move(finding);
  if (!kept) {
    auto asking = tag_profile_key(client);
    auto reply = co_await std::move(asking);
    if (!reply) {
      if (reply.error().kind == TagError::Kind::Unsupported) co_return ProfileKeyOutcome{ProfileKeyOutcome::Kind::NotOffered, {}};
      co_return failed(reply.error().text());
    }
    auto key = decode_profile_key(reply->key);
    core::secure_zero(reply->key);
    if (!key) co_return failed(key.error());
    kept.emplace(*key, reply->gen, *account);
    core::secure_zero(*key);
    auto keeping = runtime::run_blocking([key = *kept, service = client.base] { return core::keep_account_key(key, service); });
    // Where the keyring could not keep it, one line says where it went (or that it went nowhere).
    if (auto note = co_await std::move(keeping)) {
      runtime::emit("profile", runtime::EventLevel::notice, unlock.prefix + "note: " + *note);
    }
  }

  core::UnlockInput input{std::move(*kept), signal_url};
  std::expected<void, std::string> done;
  try {
    auto sealing = core::unlock_profile(std::move(input), std::move(unlock));
    done = co_await std::move(sealing);
  } catch (const std::exception& e) {
    co_return failed(std::string("seal task: ") + e.what());
  }
  if (!done) co_return failed(done.error());
  co_return ProfileKeyOutcome{};
}

}  // namespace nilvo::tag

#pragma once
// Share links of the hosted storage: the share record as the public routes read it, the
// password hash that creation and update store, the password-attempt limiter and the access
// gate every public content request passes.
//
// The password hash is BLAKE3 in key-derivation mode, context "nilvo cloud share password v1",
// key material salt || password (16 random bytes of salt per share). One derivation is cheap,
// so guessing is held back online: a share's wrong passwords are counted per client address
// (an IPv6 client by its /64), at most 20 per 900-second window reach the comparison, and
// correct passwords are never counted. Across all addresses a share's wrong passwords are
// counted too: the twentieth locks the share for a minute, and each further one after a lock
// doubles the lock up to an hour, until the share has gone 900 seconds without a wrong
// password. A locked share refuses every password with its own text (429, Retry-After), so
// many addresses guess no faster than one; the share's owner, signed in, is never limited.

#include "core/blake3_tree.hpp"
#include "core/crypto.hpp"
#include "net/http_reply.hpp"
#include "signal-server/failure_backoff.hpp"
#include "runtime/clock.hpp"

#include <boost/asio/ip/address.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace nilvo::signal_server {

// One row of `cloud_shares` as the public routes read it (the token is the caller's).
struct ShareRecord {
  std::string owner_sub;
  std::string path;
  bool is_dir = false;
  std::optional<core::Bytes> pass_salt;
  std::optional<core::Bytes> pass_hash;
  std::optional<std::int64_t> expires_at;
  std::optional<std::int64_t> max_downloads;
  std::int64_t downloads = 0;
  bool revoked = false;
};

inline constexpr std::string_view kSharePasswordContext = "nilvo cloud share password v1";
inline constexpr std::size_t kShareSaltLen = 16;

// BLAKE3 derive-key of (salt || password) under kSharePasswordContext.
core::Hash32 share_password_hash(core::ByteView salt, core::ByteView password);
// A fresh share token: 32 lowercase hex digits of 16 bytes from the OS generator.
std::string new_share_token();
// A fresh 16-byte salt.
std::array<std::uint8_t, kShareSaltLen> new_share_salt();

// The password a request offers: header "x-nilvo-share-pass" when present and made only of
// visible ASCII and tab (taken exactly, maybe empty), else the query's `p`, else none.
std::optional<std::string> share_password_candidate(const net::HttpRequest& req,
                                                    const std::optional<std::string>& query_password);

// The limiter's name for a client: an IPv4 address as written, an IPv6 address by its /64.
std::string share_client_key(const boost::asio::ip::address& addr);

// Password attempts per (share token, client) in fixed 900-second windows.
struct ShareAttempts {
  using Clock = std::chrono::steady_clock;
  static constexpr std::uint32_t kLimit = 20;
  static constexpr std::chrono::seconds kWindow{900};

  // Takes one attempt: false when this client used up the window's attempts (nothing changes
  // then). Entries whose window has passed are dropped first.
  bool take(std::string_view token, std::string_view client, Clock::time_point now);
  // Gives an attempt back (the password was right).
  void give_back(std::string_view token, std::string_view client);
  // Attempts counted for (token, client) in its window; 0 without an entry.
  std::uint32_t count(std::string_view token, std::string_view client);
  std::size_t entries();

  // Wrong passwords per share token, from every address.
  FailureBackoff share_failures{{.free_failures = 19,
                                 .first_delay = std::chrono::minutes(1),
                                 .max_delay = std::chrono::hours(1),
                                 .forget_after = kWindow}};

 private:
  struct Entry {
    std::uint32_t attempts = 0;
    Clock::time_point window_start;
  };
  static std::string key(std::string_view token, std::string_view client);
  std::mutex lock_;
  std::unordered_map<std::string, Entry> map_;
};

// What the gate needs of a request besides the share.
struct ShareAccessRequest {
  std::string_view token{};
  std::optional<std::string> candidate = std::nullopt;  // share_password_candidate
  std::string client{};                                 // share_client_key of the client address
  bool owner_signed_in = false;          // a valid token of the share's owner came along
  std::int64_t now = 0;                  // Unix seconds
  ShareAttempts::Clock::time_point steady_now = runtime::now();
};

// The gate: nullopt when the request may be served, else the finished refusal (410 revoked /
// expired / download limit, 401 password required / wrong password, 429 share locked / too many
// attempts).
std::optional<net::HttpResponse> share_access_check(ShareAttempts& attempts, const ShareRecord& record,
                                                    const ShareAccessRequest& req);

}  // namespace nilvo::signal_server

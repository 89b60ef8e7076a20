#include "signal-server/storage/cloud_share.hpp"

#include "signal-server/client_ip.hpp"

#include "signal-server/rendezvous/session_frames.hpp"

namespace nilvo::signal_server {

namespace http = net::http;

core::Hash32 share_password_hash(core::ByteView salt, core::ByteView password) {
  blake3_hasher h;
  blake3_hasher_init_derive_key_raw(&h, kSharePasswordContext.data(), kSharePasswordContext.size());
  blake3_hasher_update(&h, salt.data(), salt.size());
  blake3_hasher_update(&h, password.data(), password.size());
  core::Hash32 out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

std::string new_share_token() { return random_hex_id(); }

std::array<std::uint8_t, kShareSaltLen> new_share_salt() { return core::random_array<kShareSaltLen>(); }

std::optional<std::string> share_password_candidate(const net::HttpRequest& req,
                                                    const std::optional<std::string>& query_password) {
  auto it = req.find("x-nilvo-share-pass");
  if (it != req.end()) {
    auto value = it->value();
    bool visible = true;
    for (unsigned char c : value) {
      if (c != '\t' && (c < 0x20 || c > 0x7e)) {
        visible = false;
        break;
      }
    }
    if (visible) return std::string(value);
  }
  return query_password;
}

std::string share_client_key(const boost::asio::ip::address& addr) { return address_group_key(addr); }

std::string ShareAttempts::key(std::string_view token, std::string_view client) {
  std::string k(token);
  k += '\n';  // never inside a client key
  k += client;
  return k;
}

bool ShareAttempts::take(std::string_view token, std::string_view client, Clock::time_point now) {
  std::lock_guard guard(lock_);
  std::erase_if(map_, [&](const auto& kv) { return kv.second.window_start <= now && now - kv.second.window_start >= kWindow; });
  auto [it, fresh] = map_.try_emplace(key(token, client));
  if (fresh) it->second.window_start = now;
  if (it->second.attempts >= kLimit) return false;
  ++it->second.attempts;
  return true;
}

void ShareAttempts::give_back(std::string_view token, std::string_view client) {
  std::lock_guard guard(lock_);
  auto it = map_.find(key(token, client));
  if (it != map_.end() && it->second.attempts > 0) --it->second.attempts;
}

std::uint32_t ShareAttempts::count(std::string_view token, std::string_view client) {
  std::lock_guard guard(lock_);
  auto it = map_.find(key(token, client));
  return it == map_.end() ? 0 : it->second.attempts;
}

std::size_t ShareAttempts::entries() {
  std::lock_guard guard(lock_);
  return map_.size();
}

namespace {

net::HttpResponse password_refusal(std::string_view text) {
  nlohmann::json body;
  body["error"] = std::string(text);
  body["passwordRequired"] = true;
  return net::json_reply(http::status::unauthorized, body);
}

}  // namespace

std::optional<net::HttpResponse> share_access_check(ShareAttempts& attempts, const ShareRecord& record,
                                                    const ShareAccessRequest& req) {
  if (record.revoked) return net::json_error(http::status::gone, "this share was revoked");
  if (record.expires_at && req.now >= *record.expires_at) return net::json_error(http::status::gone, "this share has expired");
  if (record.max_downloads && record.downloads >= *record.max_downloads) {
    return net::json_error(http::status::gone, "this share reached its download limit");
  }
  if (!record.pass_salt || !record.pass_hash) return std::nullopt;
  if (!req.candidate) return password_refusal("password required");
  // A slot is taken before the comparison, so racing requests never pass the limit; a right
  // password hands its slot back and so is never counted.
  const bool limited = !req.owner_signed_in;
  if (limited) {
    if (auto wait = attempts.share_failures.locked_for(req.token, req.steady_now); wait > wait.zero()) {
      auto reply = net::json_error(http::status::too_many_requests,
                                   "this share is locked after too many wrong passwords; try again later");
      reply.set(http::field::retry_after, std::to_string(FailureBackoff::retry_after_seconds(wait)));
      return reply;
    }
  }
  if (limited && !attempts.take(req.token, req.client, req.steady_now)) {
    return net::json_error(http::status::too_many_requests, "too many password attempts; try again later");
  }
  bool right = false;
  if (record.pass_hash->size() == 32) {
    auto hash = share_password_hash(*record.pass_salt, core::as_bytes(*req.candidate));
    right = core::constant_time_equal(hash, *record.pass_hash);
  }
  if (right) {
    if (limited) attempts.give_back(req.token, req.client);
    return std::nullopt;
  }
  if (limited) attempts.share_failures.fail(req.token, req.steady_now);
  return password_refusal("wrong password");
}

}  // namespace nilvo::signal_server

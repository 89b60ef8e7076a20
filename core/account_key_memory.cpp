#include "core/account_key_memory.hpp"

#include "core/crypto.hpp"
#include "core/userdirs.hpp"
#include "platform/user_keyring.hpp"

#include <string>
#include <vector>

namespace nilvo::core {

namespace {

// Payload: the 32 key bytes, the generation (4 bytes, little-endian), then the service URL.
constexpr std::size_t kHead = 32 + 4;

// "nilvo:account-key:" and 32 hex digits naming the profile (root and account), so that two
// profiles of one user never share an entry and the keyring does not show the account.
std::optional<std::string> entry_name(std::string_view account) {
  auto root = config_root();
  if (!root || account.empty()) return std::nullopt;
  std::string named = root->string();
  named.push_back('\0');
  named.append(account);
  const auto digest = sha256(named);
  return "nilvo:account-key:" + hex_encode(ByteView(digest.data(), 16));
}

}  // namespace

std::optional<AccountKey> kept_account_key(std::string_view account, std::string_view service) {
  auto name = entry_name(account);
  if (!name) return std::nullopt;
  auto payload = platform::keyring_get(*name);
  if (!payload) return std::nullopt;
  std::optional<AccountKey> out;
  if (payload->size() == kHead + service.size() && std::string_view(*payload).substr(kHead) == service) {
    KeyBytes key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>((*payload)[i]);
    std::uint32_t gen = 0;
    for (std::size_t i = 0; i < 4; ++i) gen |= static_cast<std::uint32_t>(static_cast<std::uint8_t>((*payload)[32 + i])) << (8 * i);
    out.emplace(key, gen, std::string(account));
    secure_zero(key);
  }
  secure_zero(*payload);
  return out;
}

void keep_account_key(const AccountKey& key, std::string_view service) {
  if (!key.account) return;
  auto name = entry_name(*key.account);
  if (!name) return;
  std::vector<std::uint8_t> payload(key.key.begin(), key.key.end());
  for (std::size_t i = 0; i < 4; ++i) payload.push_back(static_cast<std::uint8_t>(key.gen >> (8 * i)));
  payload.insert(payload.end(), service.begin(), service.end());
  // Without a keyring the next program simply asks the hub again.
  (void)platform::keyring_put(*name, payload, kAccountKeyLifetime);
  secure_zero(payload);
}

void drop_account_key(std::string_view account) {
  if (auto name = entry_name(account)) platform::keyring_drop(*name);
}

}  // namespace nilvo::core

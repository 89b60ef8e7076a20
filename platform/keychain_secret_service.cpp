// Secret Service keychain through libsecret's synchronous calls (run on the blocking pool).
#include <libsecret/secret.h>

#include <string>

#include "platform/keychain.hpp"

namespace nilvo::platform {

namespace {

// The schema is static so the returned pointer stays valid for the whole run. Its attribute names
// and types must agree with the name and value pairs that read, write and remove pass, and the
// entry with the null name ends the list.
const SecretSchema* nilvo_schema() {
  static const SecretSchema schema = {
      "org.nilvo.Secret",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"item", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Takes ownership of the error and frees it, so callers must not touch it afterwards. A null error
// is allowed and gives the text "failed"; write needs that when the store reports failure without
// an error.
KeychainError take_error(GError* error, const char* what) {
  std::string text = std::string("secret service ") + what + ": " +
                     (error != nullptr && error->message != nullptr ? error->message : "failed");
  if (error != nullptr) g_error_free(error);
  return KeychainError::other(std::move(text));
}

}  // namespace

std::expected<std::string, KeychainError> SecretServiceKeychain::read(std::string_view service,
                                                                      std::string_view item) {
  // The C calls need null-terminated strings, which a string_view does not promise. The last
  // nullptr in the call ends the attribute list.
  const std::string s(service), i(item);
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(nilvo_schema(), nullptr, &error, "service",
                                              s.c_str(), "item", i.c_str(), nullptr);
  // A null secret comes back both for a failure and for a missing item, so the error has to be
  // tested first for not_found to mean just the latter.
  if (error != nullptr) return std::unexpected(take_error(error, "read"));
  if (secret == nullptr) return std::unexpected(KeychainError::not_found());
  std::string out(secret);
  secret_password_free(secret);  // wipes the library's copy
  return out;
}

std::expected<void, KeychainError> SecretServiceKeychain::write(std::string_view service,
                                                                std::string_view item,
                                                                std::string_view secret) {
  // The label is display text for keyring tools; lookups go by the two attributes, so its "/" need
  // not be unambiguous.
  const std::string s(service), i(item), label = s + "/" + i;
  std::string value(secret);
  GError* error = nullptr;
  // Storing under attributes that already exist in the collection updates that item instead of
  // adding a second one.
  const gboolean ok = secret_password_store_sync(
      nilvo_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr, &error,
      "service", s.c_str(), "item", i.c_str(), nullptr);
  std::fill(value.begin(), value.end(), '\0');
  if (error != nullptr || !ok) return std::unexpected(take_error(error, "write"));
  return {};
}

std::expected<void, KeychainError> SecretServiceKeychain::remove(std::string_view service,
                                                                 std::string_view item) {
  const std::string s(service), i(item);
  GError* error = nullptr;
  const gboolean removed = secret_password_clear_sync(nilvo_schema(), nullptr, &error, "service",
                                                      s.c_str(), "item", i.c_str(), nullptr);
  if (error != nullptr) return std::unexpected(take_error(error, "delete"));
  // FALSE without an error means that nothing matched the attributes.
  if (!removed) return std::unexpected(KeychainError::not_found());
  return {};
}

}  // namespace nilvo::platform

#pragma once
// OS keychain binding: one secret text per (service, item name).
//
// Backends (all behind KeychainBackend):
//   - SecretServiceKeychain: the desktop Secret Service through libsecret (the default);
//   - FileKeychain: 0600 files in a 0700 folder, used only when NILVO_KEYCHAIN_DIR is set and
//     not empty (tests, and headless machines whose user opts in);
//   - MemoryKeychain: an in-memory fake with fault injection, for tests.
//
// Process-wide state (the only keychain state of the process): the installed backend override.
//   keychain_backend() returns, in this order: the backend installed with
//   set_keychain_backend(); else a FileKeychain over NILVO_KEYCHAIN_DIR (the variable is read at
//   every call); else the process's SecretServiceKeychain.
//
// A missing item is always reported as KeychainError::Kind::NotFound; every other failure is
// Kind::Other with a text.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace nilvo::platform {

struct KeychainError {
  enum class Kind { NotFound, Other };
  Kind kind = Kind::Other;
  std::string text;

  [[nodiscard]] bool missing() const { return kind == Kind::NotFound; }
  static KeychainError not_found();
  static KeychainError other(std::string text);
};

// The text shown for a missing item.
inline constexpr std::string_view kKeychainNoEntryText = "no matching keychain item";

class KeychainBackend {
 public:
  virtual ~KeychainBackend() = default;
  // Checks that (service, item) can be addressed; no secret is touched.
  virtual std::expected<void, KeychainError> open(std::string_view service, std::string_view item);
  virtual std::expected<std::string, KeychainError> read(std::string_view service,
                                                         std::string_view item) = 0;
  virtual std::expected<void, KeychainError> write(std::string_view service,
                                                   std::string_view item,
                                                   std::string_view secret) = 0;
  virtual std::expected<void, KeychainError> remove(std::string_view service,
                                                    std::string_view item) = 0;
};

// A handle for one item, bound to the backend that was current when it was opened.
class KeychainEntry {
 public:
  static std::expected<KeychainEntry, KeychainError> open(std::string_view service,
                                                          std::string_view item);
  static std::expected<KeychainEntry, KeychainError> open(std::shared_ptr<KeychainBackend> backend,
                                                          std::string_view service,
                                                          std::string_view item);

  std::expected<std::string, KeychainError> get_secret() const;
  std::expected<void, KeychainError> set_secret(std::string_view secret) const;
  std::expected<void, KeychainError> delete_credential() const;

  const std::string& service() const { return service_; }
  const std::string& item() const { return item_; }

 private:
  KeychainEntry(std::shared_ptr<KeychainBackend> backend, std::string service, std::string item)
      : backend_(std::move(backend)), service_(std::move(service)), item_(std::move(item)) {}
  std::shared_ptr<KeychainBackend> backend_;
  std::string service_;
  std::string item_;
};

// The backend in use (see the header comment for the order of choice).
std::shared_ptr<KeychainBackend> keychain_backend();
// Installs (or, with nullptr, removes) the process-wide override.
void set_keychain_backend(std::shared_ptr<KeychainBackend> backend);

// Installs a backend for the lifetime of the guard and restores the previous override after.
class ScopedKeychainBackend {
 public:
  explicit ScopedKeychainBackend(std::shared_ptr<KeychainBackend> backend);
  ~ScopedKeychainBackend();
  ScopedKeychainBackend(const ScopedKeychainBackend&) = delete;
  ScopedKeychainBackend& operator=(const ScopedKeychainBackend&) = delete;

 private:
  std::shared_ptr<KeychainBackend> previous_;
};

// Secret Service (libsecret): items of the default collection with the attributes
// "service" and "item" under the schema "org.nilvo.Secret".
class SecretServiceKeychain final : public KeychainBackend {
 public:
  std::expected<std::string, KeychainError> read(std::string_view service,
                                                 std::string_view item) override;
  std::expected<void, KeychainError> write(std::string_view service, std::string_view item,
                                           std::string_view secret) override;
  std::expected<void, KeychainError> remove(std::string_view service,
                                            std::string_view item) override;
};

// One file per item in `dir`; the folder is created 0700 and must not be a symbolic link,
// item files are 0600, replaced whole (temporary file, fsync, rename) and never followed
// through symbolic links.
class FileKeychain final : public KeychainBackend {
 public:
  explicit FileKeychain(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::expected<void, KeychainError> open(std::string_view service,
                                          std::string_view item) override;
  std::expected<std::string, KeychainError> read(std::string_view service,
                                                 std::string_view item) override;
  std::expected<void, KeychainError> write(std::string_view service, std::string_view item,
                                           std::string_view secret) override;
  std::expected<void, KeychainError> remove(std::string_view service,
                                            std::string_view item) override;

  // The file name that holds (service, item): each part with the bytes outside
  // [A-Za-z0-9._-] (and a leading '.') written as %XX, joined by '@'.
  static std::string file_name(std::string_view service, std::string_view item);

 private:
  std::expected<std::filesystem::path, KeychainError> folder() const;
  std::filesystem::path dir_;
};

// In-memory fake. Faults make one operation fail with Kind::Other and the given text, either
// for every item or only for one (service, item).
class MemoryKeychain final : public KeychainBackend {
 public:
  enum class Op { Open, Read, Write, Remove };

  std::expected<void, KeychainError> open(std::string_view service,
                                          std::string_view item) override;
  std::expected<std::string, KeychainError> read(std::string_view service,
                                                 std::string_view item) override;
  std::expected<void, KeychainError> write(std::string_view service, std::string_view item,
                                           std::string_view secret) override;
  std::expected<void, KeychainError> remove(std::string_view service,
                                            std::string_view item) override;

  void set_fault(Op op, std::string text, std::optional<std::pair<std::string, std::string>> only = {});
  void clear_faults();
  // Direct access to the contents, bypassing faults and counters.
  std::optional<std::string> peek(std::string_view service, std::string_view item) const;
  void put(std::string_view service, std::string_view item, std::string_view secret);
  std::size_t count(Op op) const;

 private:
  std::optional<KeychainError> fault(Op op, std::string_view service, std::string_view item);

  struct Fault {
    std::string text;
    std::optional<std::pair<std::string, std::string>> only;
  };
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  std::map<Op, Fault> faults_;
  std::map<Op, std::size_t> counts_;
};

}  // namespace nilvo::platform

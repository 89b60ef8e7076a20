/*
 * Secrets are reached through a handle that fixes a backend, a service and an item name when it is
 * opened and passes later reads, writes and deletions to that backend. Unless the caller supplies
 * a backend, the process-wide choice is consulted at opening, so replacing the override affects
 * only handles opened afterwards. The override lives in one cell behind a shared mutex, and a
 * scoped guard swaps it and puts it back. The in-memory fake has a separate mutex and sends its
 * four backend operations through one fault check first.
 */
#include "platform/keychain.hpp"

#include "platform/settings.hpp"

#include <cstdlib>
#include <shared_mutex>

namespace nilvo::platform {

KeychainError KeychainError::not_found() {
  return KeychainError{Kind::NotFound, std::string(kKeychainNoEntryText)};
}

KeychainError KeychainError::other(std::string text) {
  return KeychainError{Kind::Other, std::move(text)};
}

std::expected<void, KeychainError> KeychainBackend::open(std::string_view service,
                                                         std::string_view item) {
  // The base check asks only for two non-empty names. MemoryKeychain::open calls it after its own
  // fault test.
  if (service.empty() || item.empty()) {
    return std::unexpected(KeychainError::other("invalid keychain item name"));
  }
  return {};
}

// ---- handle ----

std::expected<KeychainEntry, KeychainError> KeychainEntry::open(std::string_view service,
                                                                std::string_view item) {
  return open(keychain_backend(), service, item);
}

std::expected<KeychainEntry, KeychainError> KeychainEntry::open(
    std::shared_ptr<KeychainBackend> backend, std::string_view service, std::string_view item) {
  // The check runs before a handle exists, so a KeychainEntry obtained here has names its backend
  // accepted. The backend must not be null, as it is dereferenced at once.
  if (auto ok = backend->open(service, item); !ok) return std::unexpected(ok.error());
  return KeychainEntry(std::move(backend), std::string(service), std::string(item));
}

std::expected<std::string, KeychainError> KeychainEntry::get_secret() const {
  return backend_->read(service_, item_);
}

std::expected<void, KeychainError> KeychainEntry::set_secret(std::string_view secret) const {
  return backend_->write(service_, item_, secret);
}

std::expected<void, KeychainError> KeychainEntry::delete_credential() const {
  return backend_->remove(service_, item_);
}

// ---- process-wide choice of backend ----

namespace {

struct BackendCell {
  std::shared_mutex mu;
  std::shared_ptr<KeychainBackend> override_backend;
};

BackendCell& backend_cell() {
  // A local static is built at the first call, in a thread-safe way, so the cell is ready even for
  // code that runs during static initialization.
  static BackendCell cell;
  return cell;
}

}  // namespace

std::shared_ptr<KeychainBackend> keychain_backend() {
  {
    auto& cell = backend_cell();
    std::shared_lock lock(cell.mu);
    // The caller receives its own shared_ptr, made under the lock, so the backend stays alive even
    // if the override is replaced right after.
    if (cell.override_backend) return cell.override_backend;
  }
  if (auto dir = keychain_dir_setting()) return std::make_shared<FileKeychain>(*dir);
  // Built only when a call first gets this far, then shared by later ones, whereas the line above
  // makes a new FileKeychain at each call.
  static const auto secret_service = std::make_shared<SecretServiceKeychain>();
  return secret_service;
}

void set_keychain_backend(std::shared_ptr<KeychainBackend> backend) {
  auto& cell = backend_cell();
  std::unique_lock lock(cell.mu);
  // The previous backend may be destroyed here while the lock is held, so the destructor of a
  // backend must not call keychain_backend or set_keychain_backend.
  cell.override_backend = std::move(backend);
}

ScopedKeychainBackend::ScopedKeychainBackend(std::shared_ptr<KeychainBackend> backend) {
  auto& cell = backend_cell();
  std::unique_lock lock(cell.mu);
  // Saving and replacing happen under one lock, so no other installation can slip in between.
  // Nested guards must end in reverse order: if the outer ended first, the inner would later
  // reinstall the outer's backend.
  previous_ = std::exchange(cell.override_backend, std::move(backend));
}

ScopedKeychainBackend::~ScopedKeychainBackend() { set_keychain_backend(std::move(previous_)); }

// ---- in-memory fake ----

std::optional<KeychainError> MemoryKeychain::fault(Op op, std::string_view service,
                                                   std::string_view item) {
  // Counted before the fault is looked up, so failed calls count too. The caller must already hold
  // mu_, which guards the counters and is not recursive.
  ++counts_[op];
  auto it = faults_.find(op);
  if (it == faults_.end()) return std::nullopt;
  // A fault limited to one item applies only when both service and item match; without the limit
  // it hits each call of the operation.
  if (it->second.only &&
      (it->second.only->first != service || it->second.only->second != item)) {
    return std::nullopt;
  }
  return KeychainError::other(it->second.text);
}

std::expected<void, KeychainError> MemoryKeychain::open(std::string_view service,
                                                        std::string_view item) {
  {
    std::lock_guard lock(mu_);
    if (auto f = fault(Op::Open, service, item)) return std::unexpected(*f);
  }
  // An injected fault wins over an invalid name. The base check uses no members, so it runs after
  // the lock is released.
  return KeychainBackend::open(service, item);
}

std::expected<std::string, KeychainError> MemoryKeychain::read(std::string_view service,
                                                               std::string_view item) {
  std::lock_guard lock(mu_);
  if (auto f = fault(Op::Read, service, item)) return std::unexpected(*f);
  auto it = items_.find({std::string(service), std::string(item)});
  if (it == items_.end()) return std::unexpected(KeychainError::not_found());
  return it->second;
}

std::expected<void, KeychainError> MemoryKeychain::write(std::string_view service,
                                                         std::string_view item,
                                                         std::string_view secret) {
  std::lock_guard lock(mu_);
  if (auto f = fault(Op::Write, service, item)) return std::unexpected(*f);
  items_[{std::string(service), std::string(item)}] = std::string(secret);
  return {};
}

std::expected<void, KeychainError> MemoryKeychain::remove(std::string_view service,
                                                          std::string_view item) {
  std::lock_guard lock(mu_);
  if (auto f = fault(Op::Remove, service, item)) return std::unexpected(*f);
  // erase returns the number of removed items, so deleting the same item twice reports it as
  // missing the second time.
  if (items_.erase({std::string(service), std::string(item)}) == 0) {
    return std::unexpected(KeychainError::not_found());
  }
  return {};
}

void MemoryKeychain::set_fault(Op op, std::string text,
                               std::optional<std::pair<std::string, std::string>> only) {
  std::lock_guard lock(mu_);
  // There is one fault per operation: a second call replaces the first, so two single items cannot
  // be made to fail the same operation together. It lasts until clear_faults, which leaves the
  // counters as they are.
  faults_[op] = Fault{std::move(text), std::move(only)};
}

void MemoryKeychain::clear_faults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

std::optional<std::string> MemoryKeychain::peek(std::string_view service,
                                                std::string_view item) const {
  std::lock_guard lock(mu_);
  auto it = items_.find({std::string(service), std::string(item)});
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

void MemoryKeychain::put(std::string_view service, std::string_view item,
                         std::string_view secret) {
  std::lock_guard lock(mu_);
  items_[{std::string(service), std::string(item)}] = std::string(secret);
}

std::size_t MemoryKeychain::count(Op op) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(op);
  // An operation that was never called has no entry and counts as 0.
  return it == counts_.end() ? 0 : it->second;
}

}  // namespace nilvo::platform

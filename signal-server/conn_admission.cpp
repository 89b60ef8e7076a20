/*
 * Admits a connection in two steps, first a global permit and then a count under its address, and
 * refuses with nullopt when either is used up. The counts sit in one map under one mutex, and an
 * address keeps an entry only while it holds a slot.
 */
#include "signal-server/conn_admission.hpp"

namespace nilvo::signal_server {

AddressSlot::~AddressSlot() {
  // A moved-from slot has a null owner, so only the last holder gives the count back.
  if (owner_) owner_->release(ip_);
}

std::optional<runtime::Semaphore::Permit> ConnAdmission::try_permit() {
  auto permit = permits_.try_acquire(1);
  if (!permit) return std::nullopt;
  return std::move(*permit);
}

std::optional<AddressSlot> ConnAdmission::try_slot(const boost::asio::ip::address& ip) {
  std::lock_guard lock(lock_);
  auto& n = counts_[ip];
  if (n >= per_address_) {
    // With a limit of 0 the lookup above has just made an entry, which must not stay behind.
    if (n == 0) counts_.erase(ip);
    return std::nullopt;
  }
  ++n;
  return AddressSlot(shared_from_this(), ip);
}

std::optional<ConnSlot> ConnAdmission::admit(const boost::asio::ip::address& ip) {
  auto permit = try_permit();
  if (!permit) return std::nullopt;
  auto slot = try_slot(ip);
  if (!slot) return std::nullopt;  // the permit goes back here
  return ConnSlot{std::move(*permit), std::move(*slot)};
}

std::uint64_t ConnAdmission::count_of(const boost::asio::ip::address& ip) const {
  std::lock_guard lock(lock_);
  auto it = counts_.find(ip);
  return it == counts_.end() ? 0 : it->second;
}

std::size_t ConnAdmission::address_entries() const {
  std::lock_guard lock(lock_);
  return counts_.size();
}

void ConnAdmission::release(const boost::asio::ip::address& ip) {
  std::lock_guard lock(lock_);
  auto it = counts_.find(ip);
  if (it == counts_.end()) return;
  if (it->second <= 1) {
    counts_.erase(it);
  } else {
    --it->second;
  }
}

}  // namespace nilvo::signal_server

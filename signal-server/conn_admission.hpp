#pragma once
// Connection admission of the hub's speed-test and storage ports: a global number of permits
// and a per-client-address count, both taken without waiting. A connection holds one permit and
// one address slot while it runs; dropping its `ConnSlot` gives back the address count
// first (removing the address at 0), then the permit.
//
//   auto admission = std::make_shared<ConnAdmission>(1024, 64);
//   auto slot = admission->admit(ip);   // nullopt: all permits taken, or the address is full

#include "runtime/semaphore.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace nilvo::signal_server {

class ConnAdmission;

// One counted connection of one address.
class AddressSlot {
 public:
  AddressSlot(std::shared_ptr<ConnAdmission> owner, boost::asio::ip::address ip)
      : owner_(std::move(owner)), ip_(ip) {}
  AddressSlot(AddressSlot&&) noexcept = default;
  AddressSlot& operator=(AddressSlot&&) = delete;
  AddressSlot(const AddressSlot&) = delete;
  ~AddressSlot();

 private:
  std::shared_ptr<ConnAdmission> owner_;
  boost::asio::ip::address ip_;
};

// A permit and the address slot of one admitted connection (the slot goes back first).
struct ConnSlot {
  runtime::Semaphore::Permit permit;
  AddressSlot slot;
};
// The same, held by a connection of the storage QUIC endpoint.
using QuicConnSlot = ConnSlot;

class ConnAdmission : public std::enable_shared_from_this<ConnAdmission> {
 public:
  ConnAdmission(std::size_t max_conns, std::uint64_t per_address)
      : permits_(max_conns), per_address_(per_address) {}

  // A permit when one is free.
  std::optional<runtime::Semaphore::Permit> try_permit();
  // An address slot unless the address already holds `per_address` connections.
  std::optional<AddressSlot> try_slot(const boost::asio::ip::address& ip);
  // Both, or nothing (a permit taken for a full address goes back at once).
  std::optional<ConnSlot> admit(const boost::asio::ip::address& ip);

  std::size_t free_permits() const { return permits_.available(); }
  std::uint64_t count_of(const boost::asio::ip::address& ip) const;
  std::size_t address_entries() const;

 private:
  friend class AddressSlot;
  void release(const boost::asio::ip::address& ip);

  runtime::Semaphore permits_;
  std::uint64_t per_address_;
  mutable std::mutex lock_;
  std::map<boost::asio::ip::address, std::uint64_t> counts_;
};

}  // namespace nilvo::signal_server

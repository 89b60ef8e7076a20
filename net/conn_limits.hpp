#pragma once
// Admission of HTTP connections that are not (yet) WebSocket sessions: at most so many per peer
// address and in total, so that one address cannot take the descriptors and memory that every
// other client needs. A connection that finds no room is closed before anything is read.
//
//   auto gate = std::make_shared<PendingConnections>(PendingLimits{.per_address = 64, .total = 4096});
//   auto permit = gate->try_admit(peer.address());  // nullopt: close the connection unread
//   ...
//   permit.reset();                                 // the connection became a WebSocket session
//
// The gate also counts every connection for the whole of its life, WebSocket sessions
// included (`enter`). When a burst has drained (that count fell to a quarter of a peak of at
// least `trim_after` connections), the heap's free memory is handed back to the system
// (malloc_trim on the blocking pool), so that the process's size follows the load back down.

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace nilvo::net {

// IPv4-mapped IPv6 (::ffff:a.b.c.d) becomes the IPv4 address; anything else is itself.
boost::asio::ip::address canonical_address(const boost::asio::ip::address& addr);

struct PendingLimits {
  std::size_t per_address = 0;  // 0 = unlimited
  std::size_t total = 0;        // 0 = unlimited
  // Peers whose connections are not capped per address (proxies that carry many clients);
  // they still count in the total.
  std::function<bool(const boost::asio::ip::address&)> exempt;
  std::size_t trim_after = 512;  // 0 = never trim
};

class PendingConnections : public std::enable_shared_from_this<PendingConnections> {
 public:
  // One admitted connection; gives its place back when released or destroyed.
  class Permit {
   public:
    Permit(Permit&& o) noexcept : gate_(std::move(o.gate_)), addr_(o.addr_), counted_(o.counted_) {}
    Permit& operator=(Permit&&) = delete;
    Permit(const Permit&) = delete;
    ~Permit();

   private:
    friend class PendingConnections;
    Permit(std::shared_ptr<PendingConnections> gate, boost::asio::ip::address addr, bool counted)
        : gate_(std::move(gate)), addr_(addr), counted_(counted) {}
    std::shared_ptr<PendingConnections> gate_;
    boost::asio::ip::address addr_;
    bool counted_ = false;  // counted per address
  };

  // One connection counted for its whole life.
  class Live {
   public:
    Live(Live&& o) noexcept : gate_(std::move(o.gate_)) {}
    Live& operator=(Live&&) = delete;
    Live(const Live&) = delete;
    ~Live();

   private:
    friend class PendingConnections;
    explicit Live(std::shared_ptr<PendingConnections> gate) : gate_(std::move(gate)) {}
    std::shared_ptr<PendingConnections> gate_;
  };

  explicit PendingConnections(PendingLimits limits) : limits_(std::move(limits)) {}

  std::optional<Permit> try_admit(const boost::asio::ip::address& peer);
  Live enter();

  std::size_t open() const;
  std::size_t open_from(const boost::asio::ip::address& peer) const;

 private:
  void release(const boost::asio::ip::address& addr, bool counted);
  void leave();

  PendingLimits limits_;
  mutable std::mutex mutex_;  // short sections only
  std::map<boost::asio::ip::address, std::size_t> per_address_;
  std::size_t total_ = 0;
  std::size_t live_ = 0;
  std::size_t peak_ = 0;  // highest live count since the last trim
};

}  // namespace nilvo::net

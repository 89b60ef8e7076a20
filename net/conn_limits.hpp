#pragma once
// Admission of HTTP connections that are not (yet) WebSocket sessions: at most so many per peer
// address (IPv6 by /64) and in total, so that one address cannot take the descriptors and memory that every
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

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace nilvo::net {

// IPv4-mapped IPv6 (::ffff:a.b.c.d) becomes the IPv4 address; anything else is itself.
boost::asio::ip::address canonical_address(const boost::asio::ip::address& addr);
// The address as per-address limits count it: the canonical IPv4 address, or an IPv6 address
// by its /64 (the interface half zeroed), since one host is handed a whole /64.
boost::asio::ip::address address_group(const boost::asio::ip::address& addr);

struct PendingLimits {
  std::size_t per_address = 0;  // 0 = unlimited
  std::size_t total = 0;        // 0 = unlimited
  // Peers whose connections are not capped per address (proxies that carry many clients);
  // they still count in the total.
  std::function<bool(const boost::asio::ip::address&)> exempt;
  std::size_t trim_after = 512;  // 0 = never trim
  // A connection idle for less than this is never closed to make room: in a burst of new
  // clients every one is idle for the moment between its accept and its request. A newcomer
  // that finds no connection idle long enough waits for room (`Refused::full`).
  std::chrono::milliseconds shed_after{0};
  // The same for a newcomer whose address already holds its share of the full total (see
  // Refused::share); the longer of the two counts.
  std::chrono::milliseconds shed_after_share{0};
  // Connections held unread (by the server that uses the gate) while they wait for a place of a
  // full total; 0 = as many as the total.
  std::size_t waiting = 0;
};

class PendingConnections : public std::enable_shared_from_this<PendingConnections> {
  struct Slot;

 public:
  // One admitted connection; gives its place back when released or destroyed. While the
  // connection waits for a request or holds an unfinished one it is idle (`idle(true)`, the
  // state it starts in): when the total is full, a new connection takes the place of the one
  // idle longest (for at least `shed_after`), which is closed through its `on_shed` callback.
  // Connections that are answering a request, and WebSocket sessions (whose permits are gone),
  // are never shed.
  class Permit {
   public:
    Permit(Permit&& o) noexcept = default;
    Permit& operator=(Permit&&) = delete;
    Permit(const Permit&) = delete;
    ~Permit();

    // How the gate closes this connection to make room (any thread, at most once; the
    // connection's own code must make it safe after the connection has ended).
    void on_shed(std::function<void()> shed);
    void idle(bool idle);
    // The connection has been answered for good and only gives the client a moment to read the
    // answer (a refused request): it is the first to make room, however short its wait so far.
    void lingering();

   private:
    friend class PendingConnections;
    explicit Permit(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
    std::shared_ptr<Slot> slot_;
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

  // A newcomer to a full total makes room with the connection idle longest once that one has been
  // idle for `shed_after`; a newcomer whose address already holds half an equal share of the
  // total among the addresses that hold places (total / those addresses) only once it has been
  // idle for `shed_after_share`. A flood from many addresses then cannot keep turning the places
  // over (every connection it closes comes back), while a newcomer from another address still
  // finds room at once.
  enum class Refused {
    per_address,  // the address has its share: close the connection
    full,         // the total is reached and no connection can make room yet: try again soon
    share,        // the same, for an address that holds its share of the total
  };
  std::expected<Permit, Refused> admit(const boost::asio::ip::address& peer);
  // admit, without the reason.
  std::optional<Permit> try_admit(const boost::asio::ip::address& peer);
  Live enter();

  std::size_t open() const;
  std::size_t open_from(const boost::asio::ip::address& peer) const;
  // Connections closed so far to make room for new ones.
  std::size_t shed_count() const;

 private:
  struct Slot {
    std::shared_ptr<PendingConnections> gate;
    boost::asio::ip::address addr;
    bool counted = false;  // counted per address
    bool released = false;
    std::function<void()> shed;
    std::uint64_t idle_key = 0;  // its place among the idle ones (0: busy)
    std::chrono::steady_clock::time_point idle_since;
  };
  void release_locked(Slot& slot);
  void set_idle_locked(const std::shared_ptr<Slot>& slot, bool idle);
  void set_lingering_locked(const std::shared_ptr<Slot>& slot);
  void leave();

  PendingLimits limits_;
  mutable std::mutex mutex_;  // short sections only
  std::map<boost::asio::ip::address, std::size_t> per_address_;
  std::size_t total_ = 0;
  // Lingering connections first, then the idle ones, each in the order they got there.
  std::map<std::uint64_t, std::weak_ptr<Slot>> idle_;
  static constexpr std::uint64_t kIdleKeys = 1ull << 62;  // below: lingering connections
  std::uint64_t next_idle_key_ = kIdleKeys;
  std::uint64_t next_linger_key_ = 1;
  std::size_t shed_ = 0;
  std::size_t live_ = 0;
  std::size_t peak_ = 0;  // highest live count since the last trim
};

}  // namespace nilvo::net

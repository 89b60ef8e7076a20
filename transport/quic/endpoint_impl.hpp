#pragma once
// The state of one QUIC endpoint (internal to the engine): the packet socket, the routing of
// connection IDs to connections, the accept queue, and the receive loop.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "transport/quic/conn_impl.hpp"

namespace nilvo::transport::quic::detail {

class EndpointImpl : public std::enable_shared_from_this<EndpointImpl> {
 public:
  // `gate`: shared by the members of a group; made here when serving without one.
  EndpointImpl(std::shared_ptr<PacketSocket> socket, std::optional<ServerConfig> server,
               std::shared_ptr<HandshakeGate> gate = nullptr);
  ~EndpointImpl();

  void start();
  asio::awaitable<std::expected<std::shared_ptr<ConnImpl>, std::string>> connect(
      UdpEndpoint remote, ClientConfig config);
  asio::awaitable<std::expected<std::shared_ptr<ConnImpl>, std::string>> accept();
  void set_server(std::optional<ServerConfig> server);

  void add_handle();
  void release_handle();
  void close();
  bool is_closed();
  UdpEndpoint local_endpoint() const { return socket_->local_endpoint(); }
  const std::shared_ptr<PacketSocket>& socket() const { return socket_; }
  // The endpoint's engine strand: the receive loop and the senders of all its connections run on
  // it, so acknowledgements go out without a thread hand-off.
  const asio::any_io_executor& strand() const { return strand_; }
  // Waits until every connection has ended (closing and draining periods included).
  asio::awaitable<void> wait_idle();
  std::size_t connection_count();
  HandshakeStats handshake_stats();

  // From connections (their mu may be held).
  void register_cid(const std::string& cid, const std::shared_ptr<ConnImpl>& conn);
  void unregister_cid(const std::string& cid);
  void remove_conn(const std::shared_ptr<ConnImpl>& conn, const std::vector<std::string>& cids);
  void push_accept(std::shared_ptr<ConnImpl> conn);
  void stateless_reset_token(std::uint8_t* token, const std::uint8_t* cid, std::size_t cidlen) const;

  // Endpoints on sockets that share one address and port (SO_REUSEPORT), each on an engine
  // thread of its own: the kernel spreads the peers' flows over the sockets. A packet whose
  // connection lives on another member (its peer's address changed, so the flow hashes
  // elsewhere) is handed to that member; connections accepted on any member queue at the first
  // one, `acceptor`. Set once, before start(); `members` includes this endpoint.
  void join_group(std::vector<std::weak_ptr<EndpointImpl>> members, std::weak_ptr<EndpointImpl> acceptor);

 private:
  // Consecutive packets of one connection (same source, same destination connection ID) are
  // handed over under one hold of its lock, without a new look-up (receive loop only).
  struct Run {
    std::shared_ptr<ConnImpl> conn;
    std::unique_lock<std::mutex> lock;
    std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> dcid{};
    std::size_t dcidlen = 0;
    UdpEndpoint from;
    bool matches(const UdpEndpoint& f, const ngtcp2_version_cid& vc) const;
    void end();
  };

  asio::awaitable<void> recv_loop();
  // The socket ran dry: wakes the readers due (conn_impl.hpp, kDryReaderWake), and every other
  // one once the socket has stayed quiet for kDryReaderDelay (strand only).
  void flush_on_dry();
  void flush_all_readers();  // strand only
  // `forwarded`: handed over by another member of the group (never handed on again).
  void handle_datagram(const UdpEndpoint& from, const std::uint8_t* data, std::size_t len,
                       ngtcp2_tstamp ts, std::vector<std::shared_ptr<ConnImpl>>& touched,
                       Run& run, bool forwarded = false);
  // Group: hands the packet to the member that routes its connection ID; false when none does.
  bool forward_to_member(const UdpEndpoint& from, const std::uint8_t* data, std::size_t len,
                         const std::string& cid);
  bool routes_cid(const std::string& cid);
  void receive_forwarded(const UdpEndpoint& from, const std::vector<std::uint8_t>& packet);  // strand only
  void drop_accept(const std::shared_ptr<ConnImpl>& conn);
  // A connection just made for an incoming Initial: queued when accept hands out connections
  // before their handshake.
  void push_incoming(std::shared_ptr<ConnImpl> conn);
  // Queues an accepted connection for accept() (mu_ held).
  void queue_accept_locked(std::shared_ptr<ConnImpl> conn);
  // A new server connection for an Initial packet, within the handshake limits: answered with a
  // Retry, dropped, or made (nullptr unless made; the caller starts it).
  std::shared_ptr<ConnImpl> start_server_conn(const UdpEndpoint& from, const ngtcp2_pkt_hd& hd,
                                              const ServerConfig& server);
  void send_retry(const UdpEndpoint& to, const ngtcp2_pkt_hd& hd);
  void send_invalid_token(const UdpEndpoint& to, const ngtcp2_pkt_hd& hd);
  void send_one(const UdpEndpoint& to, std::span<const std::uint8_t> packet);
  void send_version_negotiation(const UdpEndpoint& to, const ngtcp2_version_cid& vc);
  void send_stateless_reset(const UdpEndpoint& to, const std::uint8_t* dcid, std::size_t dcidlen,
                            std::size_t received_len);
  void shutdown_locked(std::unique_lock<std::mutex>& lock);

  std::shared_ptr<PacketSocket> socket_;
  asio::any_io_executor strand_;  // runtime::make_strand_of the socket's executor
  std::array<std::uint8_t, 32> reset_secret_{};
  // Connections whose readers were left asleep while packets kept coming (strand only).
  std::vector<std::shared_ptr<ConnImpl>> unflushed_;
  asio::steady_timer flush_timer_;
  bool flush_armed_ = false;
  std::uint64_t rx_batches_ = 0;  // receive batches so far (strand only)
  std::vector<std::weak_ptr<EndpointImpl>> group_;  // empty when alone; fixed before start()
  std::weak_ptr<EndpointImpl> acceptor_;             // the group's accepting member, unless this

  std::mutex mu_;
  std::optional<ServerConfig> server_;
  std::shared_ptr<HandshakeGate> gate_;
  std::unordered_map<std::string, std::shared_ptr<ConnImpl>> by_cid_;
  std::unordered_set<std::shared_ptr<ConnImpl>> conns_;
  std::deque<std::shared_ptr<ConnImpl>> accept_q_;
  bool accept_before_handshake_ = false;  // ServerConfig::accept_before_handshake
  WaitQ accept_waiters_;
  WaitQ idle_waiters_;
  std::size_t handles_ = 0;
  bool closed_ = false;
};

}  // namespace nilvo::transport::quic::detail

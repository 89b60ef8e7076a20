#pragma once
// BondedQuicConn: one link over several QUIC connections to the same peer (subflows), usually
// one per local interface. Subflow 0 is the control subflow: it carries the control stream, and
// the link's identity (peer certificate, SAS material) and end (`closed`) are its own.
//
// Roles: the dialer only opens streams (the first bidirectional open takes subflow 0, later ones
// go round robin over the other live subflows, subflow 0 being the last resort), the listener
// only accepts them (the control stream first, then the streams of every subflow in arrival
// order, merged by two accept tasks per subflow). A dead subflow stays listed (lane_count,
// subflow_list) and is skipped by new opens; open_bi_on refuses it.
//
// Dropping the link aborts its accept tasks and releases its connections and endpoints.

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/mutex.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"
#include "transport/https_link.hpp"
#include "transport/link.hpp"
#include "transport/quic/connection.hpp"
#include "transport/quic/endpoint.hpp"

namespace nilvo::transport {

class BondedQuicConn;

// A dialer link; `labels` name the subflows in slot order (there may be fewer labels than
// connections: unlabelled subflows are not counted). An empty `conns` stops the program.
std::shared_ptr<BondedQuicConn> bonded_dialer(std::vector<quic::Connection> conns,
                                              std::vector<quic::Endpoint> endpoints,
                                              std::vector<std::string> labels);
// A listener link, its accept tasks running on `ex`. An empty `conns` stops the program.
std::shared_ptr<BondedQuicConn> bonded_listener(const asio::any_io_executor& ex,
                                                std::vector<quic::Connection> conns,
                                                std::vector<quic::Endpoint> endpoints);
// Adds a subflow at the next slot. When the control subflow has already ended, the new
// connection is closed with code 0 and "session ending" instead and the link is unchanged.
void bond_subflow(const std::shared_ptr<BondedQuicConn>& link, quic::Connection conn,
                  quic::Endpoint endpoint, std::string label);

class BondedQuicConn final : public Link {
 public:
  ~BondedQuicConn() override;

  asio::awaitable<LinkResult<BiStream>> open_bi() override;
  asio::awaitable<LinkResult<BiStream>> accept_bi() override;
  asio::awaitable<LinkResult<LinkWriterPtr>> open_uni() override;
  asio::awaitable<LinkResult<LinkReaderPtr>> accept_uni() override;
  asio::awaitable<void> closed() override;
  void close(std::uint32_t code, std::span<const std::uint8_t> reason) override;
  std::optional<std::string> peer_fingerprint() const override;
  LinkResult<SasMaterial> sas_keying_material() const override;
  std::vector<SubflowEntry> subflow_list() const override;
  std::size_t lane_count() const override;
  void start_background_tasks(std::size_t) override {}
  std::shared_ptr<QuicConnection> quic_connection() const override;
  asio::awaitable<LinkResult<SlottedBiStream>> open_bi_inner() override;
  asio::awaitable<LinkResult<SlottedBiStream>> open_bi_on(std::size_t slot) override;

  bool is_dialer() const { return is_dialer_; }

 private:
  friend std::shared_ptr<BondedQuicConn> bonded_dialer(std::vector<quic::Connection>,
                                                       std::vector<quic::Endpoint>,
                                                       std::vector<std::string>);
  friend std::shared_ptr<BondedQuicConn> bonded_listener(const asio::any_io_executor&,
                                                         std::vector<quic::Connection>,
                                                         std::vector<quic::Endpoint>);
  friend void bond_subflow(const std::shared_ptr<BondedQuicConn>&, quic::Connection,
                           quic::Endpoint, std::string);

  struct Chosen {
    quic::Connection conn;
    std::optional<SubflowCounter> counter;
    std::size_t slot = 0;
  };

  BondedQuicConn() = default;
  std::optional<Chosen> choose_subflow();
  void start_accept_tasks_locked(const quic::Connection& conn, bool control);
  asio::awaitable<LinkResult<SlottedBiStream>> open_on(Chosen chosen);

  // Listener: merged queues (consumer ends behind FIFO async mutexes) and their producer ends.
  std::optional<runtime::Receiver<BiStream>> bi_rx_;
  std::optional<runtime::Receiver<LinkReaderPtr>> uni_rx_;
  runtime::Mutex bi_queue_;
  runtime::Mutex uni_queue_;
  std::optional<runtime::Sender<BiStream>> bi_tx_;
  std::optional<runtime::Sender<LinkReaderPtr>> uni_tx_;
  // The control hand-off: the receiving end while Waiting, empty once Taken.
  runtime::Mutex control_handoff_;
  std::optional<runtime::OneshotReceiver<BiStream>> control_rx_;

  quic::Connection control_;
  asio::any_io_executor ex_;
  bool is_dialer_ = false;
  std::atomic<bool> control_opened_{false};
  std::atomic<std::uint64_t> next_subflow_{0};

  mutable std::mutex subflows_;
  std::vector<quic::Connection> conns_;
  std::vector<quic::Endpoint> endpoints_;
  std::vector<SubflowCounter> sent_;
  std::vector<runtime::Task<void>> tasks_;
};

}  // namespace nilvo::transport

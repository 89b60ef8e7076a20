#pragma once
// BondedQuicLink: one link over several QUIC connections to the same peer (subflows), usually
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
#include <variant>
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

class BondedQuicLink;

// A dialer link; `labels` name the subflows in slot order (there may be fewer labels than
// connections: unlabelled subflows are not counted). An empty `conns` stops the program.
std::shared_ptr<BondedQuicLink> bonded_dialer(std::vector<quic::Connection> conns,
                                              std::vector<quic::Endpoint> endpoints,
                                              std::vector<std::string> labels);
// A listener link, its accept tasks running on `ex`. An empty `conns` stops the program.
std::shared_ptr<BondedQuicLink> bonded_listener(const asio::any_io_executor& ex,
                                                std::vector<quic::Connection> conns,
                                                std::vector<quic::Endpoint> endpoints);
// Adds a subflow at the next slot. When the control subflow has already ended, the new
// connection is closed with code 0 and "session ending" instead and the link is unchanged.
void bond_subflow(const std::shared_ptr<BondedQuicLink>& link, quic::Connection conn,
                  quic::Endpoint endpoint, std::string label);

// What the listener's first accept_bi waits on: the control stream, handed over once by the
// bidirectional accept task of subflow 0 (`Waiting`), or nothing left to wait for (`Taken`).
struct ControlHandoff {
  struct Waiting {
    runtime::OneshotReceiver<BiStream> control;
  };
  struct Taken {};
  std::variant<Waiting, Taken> state{Taken{}};
};

// A value behind a first-come-first-served asynchronous mutex, held across waits.
template <class T>
struct AsyncLocked {
  explicit AsyncLocked(T v) : value(std::move(v)) {}
  runtime::Mutex mutex;
  T value;
};

class BondedQuicLink final : public Link, public LinkLanes, public DatagramChannel {
 public:
  ~BondedQuicLink() override;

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

  // Dialer for a link built by bonded_dialer (it only opens streams), else Listener.
  LinkRole role() const { return is_dialer ? LinkRole::Dialer : LinkRole::Listener; }

 private:
  friend std::shared_ptr<BondedQuicLink> bonded_dialer(std::vector<quic::Connection>,
                                                       std::vector<quic::Endpoint>,
                                                       std::vector<std::string>);
  friend std::shared_ptr<BondedQuicLink> bonded_listener(const asio::any_io_executor&,
                                                         std::vector<quic::Connection>,
                                                         std::vector<quic::Endpoint>);
  friend void bond_subflow(const std::shared_ptr<BondedQuicLink>&, quic::Connection,
                           quic::Endpoint, std::string);

  // A subflow chosen for a new stream: its connection, its counter (when labelled), its slot.
  struct Chosen {
    quic::Connection conn;
    std::optional<SubflowCounter> counter;
    std::size_t slot = 0;
  };
  // The subflow lists, all in slot order and only ever appended to.
  struct Subflows {
    std::vector<quic::Connection> conns;
    std::vector<quic::Endpoint> endpoints;  // kept so that they live as long as the link
    std::vector<SubflowCounter> sent;       // dialer only: entry i counts slot i
    std::vector<runtime::Task<void>> tasks;  // listener only: two accept tasks per subflow
  };

  BondedQuicLink(quic::Connection control, bool is_dialer, const asio::any_io_executor& ex);
  std::optional<Chosen> choose_subflow();
  // Starts the bidirectional and unidirectional accept tasks of one subflow (listener only);
  // `handoff` is the control hand-off's sending end, for subflow 0.
  void start_accept_tasks(Subflows& locked, const quic::Connection& conn,
                          std::optional<runtime::OneshotSender<BiStream>> handoff);
  asio::awaitable<LinkResult<SlottedBiStream>> open_on(Chosen chosen);

  // Listener: the consuming ends of the merged queues, each behind its own async mutex. The
  // bidirectional queue carries accepted streams as (LinkWriter, LinkReader) pairs, the
  // unidirectional one a LinkReader each: the QUIC library's stream halves, never wrapped.
  std::optional<AsyncLocked<runtime::Receiver<BiStream>>> bi_queue;
  std::optional<AsyncLocked<runtime::Receiver<LinkReaderPtr>>> uni_queue;
  const quic::Connection control;  // subflow 0
  mutable std::mutex subflows_mutex;
  Subflows subflows;  // guarded by subflows_mutex
  std::atomic<std::uint64_t> next_subflow{0};  // round-robin cursor
  AsyncLocked<ControlHandoff> control_handoff{ControlHandoff{}};
  // Listener: producer ends kept for the link's whole life (subflows bonded later feed them).
  std::optional<runtime::Sender<BiStream>> bi_queue_tx;
  std::optional<runtime::Sender<LinkReaderPtr>> uni_queue_tx;
  const bool is_dialer;
  std::atomic<bool> control_opened{false};
  const asio::any_io_executor ex_;  // runs the listener's accept tasks
};

// The bonded link's earlier name, for the code that still spells it so.
using BondedQuicConn = BondedQuicLink;

}  // namespace nilvo::transport

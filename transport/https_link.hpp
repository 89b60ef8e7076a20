#pragma once
// HttpsLink: a Link over TCP connections protected by TLS 1.3, straight to the peer or through
// the hub's TCP relay. Every stream is a TCP+TLS connection of its own, opened by the dialer
// and introduced by the 40-byte link preamble; the first bidirectional stream is the control
// connection, which exists before the link is built.
//
// Roles: the dialer (sending side) opens streams, the listener (receiving side) accepts them;
// the control pair goes to the first open_bi / open_bi_inner / accept_bi whatever the role.
// close() tells the peer nothing: it marks the link closed and wakes closed(); connections end
// when their halves and the link are dropped.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/mutex.hpp"
#include "runtime/task.hpp"
#include "transport/https_queue.hpp"
#include "transport/link.hpp"
#include "transport/preamble.hpp"
#include "transport/socket.hpp"
#include "transport/tls.hpp"

namespace nilvo::transport {

// A lane's label with the shared count of bytes written on it.
struct SubflowCounter {
  std::string label;
  std::shared_ptr<std::atomic<std::uint64_t>> bytes =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

// Wraps a writer and adds every completed write's byte count to one lane's counter.
class CountingWriter final : public LinkWriter {
 public:
  CountingWriter(LinkWriterPtr inner, std::shared_ptr<std::atomic<std::uint64_t>> count)
      : inner_(std::move(inner)), count_(std::move(count)) {}
  asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> buf) override;
  asio::awaitable<IoResult<void>> flush() override { return inner_->flush(); }
  asio::awaitable<IoResult<void>> shutdown() override { return inner_->shutdown(); }
  // write_vectored: the base's, through write() above, so it counts as well.
  asio::awaitable<IoResult<void>> finish() override { return inner_->finish(); }
  std::uint64_t connection_unsent_bytes() const override { return inner_->connection_unsent_bytes(); }

 private:
  LinkWriterPtr inner_;
  std::shared_ptr<std::atomic<std::uint64_t>> count_;
};

// The two halves of one TLS connection. `permit` (may be empty) is shared by both halves and
// returns to its pool when the last of them is dropped.
BiStream split_tls_stream(TlsStream stream, std::shared_ptr<void> permit = {});

// One connection dialed ahead of need: TCP, tuning, pinning and TLS done, no preamble yet.
struct WarmConnection {
  std::optional<std::string> label;
  std::chrono::steady_clock::time_point dialed_at;
  TlsStream stream;
};

struct WarmPool {
  std::mutex mutex;
  std::vector<WarmConnection> entries;
  std::size_t dialing = 0;  // dials under way that will land in `entries`
};

struct HttpsDialerState {
  std::vector<EgressInterface> interfaces;
  asio::ip::tcp::endpoint dial_addr;
  std::string server_name;
  TlsConfigPtr tls_config;
  std::shared_ptr<WarmPool> warm_pool = std::make_shared<WarmPool>();
};

struct HttpsListenerState {
  HandoffReceiver<BiStream> bi_queue;
  HandoffReceiver<LinkReaderPtr> uni_queue;
};

// Everything a link is built from (Parts that build it fill what their role needs).
struct HttpsLinkParts {
  LinkRole role = LinkRole::Dialer;
  std::string fingerprint;
  std::vector<runtime::Task<void>> tasks;
  std::vector<SubflowCounter> lanes;
  SessionToken token{};
  bool relayed = false;
  std::optional<asio::ip::tcp::endpoint> peer_addr;
  SasMaterial keying_material{};
  BiStream control_pair;
  asio::any_io_executor executor;
  HttpsDialerState dialer;        // role Dialer
  HttpsListenerState listener;    // role Listener
};

class HttpsLink final : public Link, public LinkLanes, public std::enable_shared_from_this<HttpsLink> {
 public:
  explicit HttpsLink(HttpsLinkParts parts);
  ~HttpsLink() override;

  asio::awaitable<LinkResult<BiStream>> open_bi() override;
  asio::awaitable<LinkResult<BiStream>> accept_bi() override;
  asio::awaitable<LinkResult<LinkWriterPtr>> open_uni() override;
  asio::awaitable<LinkResult<LinkReaderPtr>> accept_uni() override;
  asio::awaitable<void> closed() override;
  void close(std::uint32_t code, std::span<const std::uint8_t> reason) override;
  std::optional<std::string> peer_fingerprint() const override { return fingerprint_; }
  LinkResult<SasMaterial> sas_keying_material() const override { return keying_material_; }
  std::vector<SubflowEntry> subflow_list() const override;
  std::size_t lane_count() const override;
  void start_background_tasks(std::size_t count) override;
  asio::awaitable<LinkResult<SlottedBiStream>> open_bi_inner() override;
  asio::awaitable<LinkResult<SlottedBiStream>> open_bi_on(std::size_t slot) override;

  LinkRole role() const { return role_; }
  bool relayed() const { return relayed_; }
  const std::optional<asio::ip::tcp::endpoint>& peer_addr() const { return peer_addr_; }
  const std::vector<SubflowCounter>& lanes() const { return lanes_; }
  // Lane round robin (exposed for tests): the interface position for the next connection.
  std::optional<std::size_t> choose_lane();
  // Freshest pooled connection at most 10 s old (stale ones are dropped on the way).
  std::optional<WarmConnection> take_warm_connection();
  std::size_t warm_pool_size() const;
  // How long ago bytes last came from the peer on any of the link's streams (from the link's
  // building when none came yet).
  std::chrono::steady_clock::duration heard_ago() const;

 private:
  asio::awaitable<LinkResult<SlottedBiStream>> open_bi_unheard();
  LinkReaderPtr heard(LinkReaderPtr reader) const;
  asio::awaitable<std::optional<BiStream>> take_control_pair();
  std::uint16_t take_bi_slot();
  std::shared_ptr<std::atomic<std::uint64_t>> counter_for(const std::string& label) const;
  // Dials until the pool, with the dials under way, holds the count last asked for (or the
  // burst depth, once streams have outrun the dials).
  void top_up_warm_pool();
  // A stream found the pool empty while it was in use: from the second such stream on, the
  // pool is kept at least kWarmBurstDepth deep.
  void note_warm_pool_miss();
  LinkWriterPtr counted(LinkWriterPtr w, std::size_t lane) const;

  LinkRole role_;
  std::string fingerprint_;
  std::vector<runtime::Task<void>> tasks_;
  std::vector<SubflowCounter> lanes_;
  SessionToken token_;
  bool relayed_;
  std::optional<asio::ip::tcp::endpoint> peer_addr_;
  SasMaterial keying_material_;
  asio::any_io_executor executor_;
  HttpsDialerState dialer_;
  HttpsListenerState listener_;

  std::atomic<std::uint64_t> next_lane_{0};
  std::atomic<std::size_t> warm_target_{0};
  std::atomic<std::size_t> warm_floor_{0};
  std::atomic<std::uint64_t> warm_misses_{0};
  std::atomic<std::uint16_t> next_bi_slot_{1};
  std::atomic<std::uint16_t> next_uni_slot_{0};
  std::pair<runtime::WatchSender<bool>, runtime::WatchReceiver<bool>> closed_ =
      runtime::watch<bool>(false);

  std::shared_ptr<std::atomic<std::int64_t>> heard_ = std::make_shared<std::atomic<std::int64_t>>(0);

  runtime::Mutex control_mutex_;
  std::optional<BiStream> control_pair_;
  runtime::Mutex bi_mutex_;
  runtime::Mutex uni_mutex_;
};

// Warm-pool constants.
inline constexpr std::size_t kWarmPoolCapacity = 32;
inline constexpr auto kWarmFreshness = std::chrono::seconds(10);
// How deep the pool is kept once streams come faster than one dial at a time (a folder of small
// files opens one stream per file, about a millisecond apart, and a dial with its TLS handshake
// takes longer than that): enough dials under way for the next streams to find one ready.
inline constexpr std::size_t kWarmBurstDepth = 2;

}  // namespace nilvo::transport

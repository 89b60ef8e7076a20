#pragma once
// The ICE agent (libnice) behind connection set-up: one stream with one UDP component.
//
// Every agent lives on one process-wide GLib main loop that runs on a thread of its own; the
// agent's callbacks reach the runtime only through channels, watches and the handlers given here
// (which must not wait). Agents are created and destroyed on that thread. Dial (controlling) and
// accept (controlled) wait for the component to become ready and give an IceConnection.

#include "nat/candidates.hpp"
#include "nat/ice_url.hpp"
#include "core/crypto.hpp"
#include "runtime/channel.hpp"
#include "transport/io_error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace nilvo::nat {

struct IceServerAddr {
  boost::asio::ip::address address;
  std::uint16_t port = 3478;
  bool turn = false;
  IceTransport transport = IceTransport::Udp;
  bool tls = false;
  std::string username;
  std::string credential;
};

struct IceAgentConfig {
  std::vector<IceServerAddr> servers;  // at most one STUN server is used
  bool relay_candidates_only = false;
  bool controlling = false;
  std::optional<std::chrono::milliseconds> disconnected_timeout;
  std::optional<std::chrono::milliseconds> failed_timeout;
  // Host candidates only from these addresses; empty: every interface the agent finds.
  std::vector<boost::asio::ip::address> local_addresses;
};

enum class IceState : std::uint8_t { New, Gathering, Connecting, Connected, Ready, Failed, Closed };

struct IceCandidateInfo {
  CandidateType type = CandidateType::Host;
  boost::asio::ip::udp::endpoint address;
};
struct IceSelectedPair {
  IceCandidateInfo local;
  IceCandidateInfo remote;
};

// A peer candidate parsed by the agent, ready to be added.
class ParsedCandidate {
 public:
  ParsedCandidate() = default;
  boost::asio::ip::address address() const { return address_; }
  CandidateType type() const { return type_; }
  struct Native;

 private:
  friend class IceAgent;
  boost::asio::ip::address address_;
  CandidateType type_ = CandidateType::Host;
  std::shared_ptr<Native> native_;
};

class IceConnection;

class IceAgent : public std::enable_shared_from_this<IceAgent> {
 public:
  struct Core;
  using CandidateHandler = std::function<void(const std::optional<std::string>&)>;
  using StateHandler = std::function<void(IceState)>;

  // Error: the agent library's text.
  static boost::asio::awaitable<std::expected<std::shared_ptr<IceAgent>, std::string>> create(
      IceAgentConfig config);
  ~IceAgent();

  // Handlers run on the agent's thread (or inside gather()); they must not wait.
  void set_candidate_handler(CandidateHandler handler);
  void set_state_handler(StateHandler handler);

  std::string local_ufrag() const;
  std::string local_pwd() const;

  // Starts gathering; through the configured TURN servers too when `with_turn` (a peer that
  // stays off relays is not given relay candidates).
  std::expected<void, std::string> gather(bool with_turn = true);
  // The agent's parser over one candidate text (with or without "a=" / "candidate:").
  std::optional<ParsedCandidate> parse_candidate(std::string_view text) const;
  // Hands the candidate to the agent; an error when the agent refused it with one.
  std::expected<void, std::string> add_remote_candidate(const ParsedCandidate& candidate);
  void set_remote_credentials(const std::string& ufrag, const std::string& pwd);

  // Waits for the component to be ready (cancel the awaiting coroutine to give up). Error
  // "ice failed" when the agent reports failure, "ice agent closed" after close().
  boost::asio::awaitable<std::expected<std::shared_ptr<IceConnection>, std::string>> dial(
      std::string peer_ufrag, std::string peer_pwd);
  boost::asio::awaitable<std::expected<std::shared_ptr<IceConnection>, std::string>> accept(
      std::string peer_ufrag, std::string peer_pwd);

  std::optional<IceSelectedPair> selected_pair() const;
  IceState state() const;
  void close();

  explicit IceAgent(std::shared_ptr<Core> core);
  Core* core() const { return core_.get(); }

 private:
  boost::asio::awaitable<std::expected<std::shared_ptr<IceConnection>, std::string>> wait_ready(
      std::string peer_ufrag, std::string peer_pwd);
  std::shared_ptr<Core> core_;
};

// The established connection; holds the agent.
class IceConnection {
 public:
  explicit IceConnection(std::shared_ptr<IceAgent> agent);
  // The next datagram, cut to `buffer`; "ice connection closed" once the agent closed or failed.
  boost::asio::awaitable<std::expected<std::size_t, std::string>> recv(std::span<std::uint8_t> buffer);
  // Sends one datagram; a datagram the socket could not take is dropped (loss, as on UDP).
  // "ice connection closed" once the agent closed or failed.
  std::expected<std::size_t, std::string> send(std::span<const std::uint8_t> datagram);
  // Hands over the queue the agent delivers received datagrams to, once, for a reader that polls
  // it directly; recv then reports "ice connection closed" at once. The queue ends when the agent
  // fails or closes. nullopt when already taken or while a recv is running.
  std::optional<runtime::Receiver<core::Bytes>> take_inbound_queue();
  // Takes the selected pair's socket over: a duplicate of it (close-on-exec) and the remote
  // candidate's address, after which the agent no longer reads the socket (it still sends its
  // keepalives). nullopt, with nothing changed, when there is no selected pair, when its local
  // candidate is a TURN relay (its datagrams need the agent's relaying), or when the agent ended.
  struct TakenSocket {
    int fd = -1;
    boost::asio::ip::udp::endpoint remote;
  };
  std::optional<TakenSocket> take_socket();
  const std::shared_ptr<IceAgent>& agent() const { return agent_; }

 private:
  std::shared_ptr<IceAgent> agent_;
};

}  // namespace nilvo::nat

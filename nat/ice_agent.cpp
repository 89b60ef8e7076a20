/*
 * Wraps one libnice agent, with one stream and one component, behind coroutine calls. The agent is
 * built and torn down by closures posted to the IceLoop; in between, callers reach it directly
 * under a shared lock and treat a null agent as closed. libnice's callbacks feed the shared Core:
 * candidates go to a handler, states to a watch and a handler, datagrams to a queue. The expected
 * order is create, set the handlers, gather, exchange credentials and candidates with the peer,
 * then dial or accept, which yields an IceConnection once the state is Ready. Failed or Closed
 * ends the datagram queue, and with it the connection's recv and send.
 */
#include "nat/ice_agent.hpp"

#include "core/crypto.hpp"
#include "nat/ice_loop.hpp"
#include "runtime/channel.hpp"
#include "runtime/mutex.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/watch.hpp"

#include <nice/agent.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>

#include <cstring>
#include <mutex>
#include <shared_mutex>

namespace nilvo::nat {

namespace asio = boost::asio;

namespace {

// libnice numbers components from 1, and the stream is added with exactly one, so this id goes
// into each call that names a component.
constexpr guint kComponent = 1;

// Of libnice's four candidate types, peer reflexive is the one left to the default.
CandidateType type_of(NiceCandidateType t) {
  switch (t) {
    case NICE_CANDIDATE_TYPE_HOST: return CandidateType::Host;
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE: return CandidateType::Srflx;
    case NICE_CANDIDATE_TYPE_RELAYED: return CandidateType::Relay;
    default: return CandidateType::Prflx;
  }
}

// IPv4 is swapped to host order because address_v4 takes an integer: the bytes 7f 00 00 01 become
// 0x7f000001, 127.0.0.1. IPv6 is copied as bytes, which stay in network order, and only its port
// is swapped. The scope id is kept because a link-local address cannot be reached without it.
// Whatever is not AF_INET is read as IPv6.
asio::ip::udp::endpoint endpoint_of(const NiceAddress& addr) {
  sockaddr_storage ss{};
  nice_address_copy_to_sockaddr(&addr, reinterpret_cast<sockaddr*>(&ss));
  if (ss.ss_family == AF_INET) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    return {asio::ip::address_v4(ntohl(sa->sin_addr.s_addr)), ntohs(sa->sin_port)};
  }
  auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), &sa->sin6_addr, 16);
  return {asio::ip::address_v6(b, sa->sin6_scope_id), ntohs(sa->sin6_port)};
}

// libnice's DISCONNECTED, like a value not listed, becomes New. Closed never comes from here: only
// IceAgent::close sets it.
IceState state_of(guint s) {
  switch (s) {
    case NICE_COMPONENT_STATE_GATHERING: return IceState::Gathering;
    case NICE_COMPONENT_STATE_CONNECTING: return IceState::Connecting;
    case NICE_COMPONENT_STATE_CONNECTED: return IceState::Connected;
    case NICE_COMPONENT_STATE_READY: return IceState::Ready;
    case NICE_COMPONENT_STATE_FAILED: return IceState::Failed;
    default: return IceState::New;
  }
}

}  // namespace

// Owns the libnice candidate. ParsedCandidate holds this through a shared_ptr, so the candidate is
// freed once, when the last holder goes.
struct ParsedCandidate::Native {
  NiceCandidate* candidate = nullptr;
  ~Native() {
    if (candidate) nice_candidate_free(candidate);
  }
};

// State that the IceAgent, the libnice callbacks and the posted teardown share. The callbacks get
// it as a raw pointer, so it must outlive their registration: the IceAgent holds it until close,
// and from then on the teardown closure does.
struct IceAgent::Core {
  std::shared_mutex api_mutex;  // shared by calls into the agent, exclusive by the teardown
  NiceAgent* agent = nullptr;
  guint stream = 0;

  // Guards the two handlers, which callers may replace while a callback is reading them. Callbacks
  // copy the handler under the lock and call it after release, so a handler may itself set or
  // clear handlers.
  std::mutex handler_mutex;
  CandidateHandler on_candidate;
  StateHandler on_state;

  runtime::WatchSender<IceState> state_tx;
  runtime::WatchReceiver<IceState> state_rx;
  std::mutex recv_mutex;
  // Emptied by set_state on Failed or Closed. Dropping the sender is what ends the queue for a
  // reader that is waiting on it.
  std::optional<runtime::Sender<core::Bytes>> recv_tx;
  runtime::Receiver<core::Bytes> recv_rx;
  runtime::Mutex reader;  // one recv at a time
  bool inbound_taken = false;  // under `reader`: recv_rx was handed over (take_inbound_queue)
  std::atomic<bool> closed{false};
  std::atomic<bool> ended{false};  // failed or closed: no more datagrams either way
  std::vector<IceServerAddr> turn_servers;  // given to the agent as gathering starts, if asked

  Core(std::pair<runtime::WatchSender<IceState>, runtime::WatchReceiver<IceState>> w,
       std::pair<runtime::Sender<core::Bytes>, runtime::Receiver<core::Bytes>> r)
      : state_tx(std::move(w.first)), state_rx(std::move(w.second)),
        recv_tx(std::move(r.first)), recv_rx(std::move(r.second)) {}

  // The order matters: `ended` is set and the queue's sender dropped before the state is
  // published, so whoever the watch wakes on Failed or Closed already finds send refusing. Nothing
  // clears `ended`, so a later state does not reopen the connection.
  void set_state(IceState s) {
    if (s == IceState::Failed || s == IceState::Closed) {
      ended.store(true);
      std::lock_guard lock(recv_mutex);
      recv_tx.reset();
    }
    state_tx.send(s);
  }
};

namespace {

void on_new_candidate(NiceAgent* agent, NiceCandidate* candidate, gpointer data) {
  auto* core = static_cast<IceAgent::Core*>(data);
  gchar* sdp = nice_agent_generate_local_candidate_sdp(agent, candidate);
  if (!sdp) return;
  std::string text(sdp);
  g_free(sdp);
  // The handler gets the text without the SDP attribute mark: "a=candidate:1 1 UDP ..." is passed
  // on as "candidate:1 1 UDP ...". parse_candidate takes either form.
  if (text.starts_with("a=")) text.erase(0, 2);
  IceAgent::CandidateHandler handler;
  {
    std::lock_guard lock(core->handler_mutex);
    handler = core->on_candidate;
  }
  if (handler) handler(text);
}

void on_gathering_done(NiceAgent*, guint, gpointer data) {
  auto* core = static_cast<IceAgent::Core*>(data);
  IceAgent::CandidateHandler handler;
  {
    std::lock_guard lock(core->handler_mutex);
    handler = core->on_candidate;
  }
  // An empty optional in place of a candidate text tells the handler that gathering is over.
  if (handler) handler(std::nullopt);
}

void on_state_changed(NiceAgent*, guint, guint component, guint state, gpointer data) {
  if (component != kComponent) return;
  auto* core = static_cast<IceAgent::Core*>(data);
  if (core->closed.load()) return;
  IceState s = state_of(state);
  core->set_state(s);
  IceAgent::StateHandler handler;
  {
    std::lock_guard lock(core->handler_mutex);
    handler = core->on_state;
  }
  if (handler) handler(s);
}

void on_receive(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer data) {
  auto* core = static_cast<IceAgent::Core*>(data);
  // Held across the send because set_state may drop the sender from another thread. The datagram
  // is copied, since `buf` belongs to libnice and is good only during the callback.
  std::lock_guard lock(core->recv_mutex);
  if (!core->recv_tx) return;
  auto* p = reinterpret_cast<const std::uint8_t*>(buf);
  (void)core->recv_tx->try_send(core::Bytes(p, p + len));
}

// Runs on the loop thread: disconnects every callback and releases the agent.
void teardown(const std::shared_ptr<IceAgent::Core>& core) {
  // The exclusive lock waits for calls into the agent that are still running; calls that come
  // later find a null pointer and report the agent closed.
  std::unique_lock lock(core->api_mutex);
  NiceAgent* agent = std::exchange(core->agent, nullptr);
  if (!agent) return;
  // Matches handlers by the same data pointer that create registered, so both places must go on
  // passing core.get().
  g_signal_handlers_disconnect_by_data(agent, core.get());
  nice_agent_attach_recv(agent, core->stream, kComponent, IceLoop::get().context(), nullptr, nullptr);
  // Closing first releases the TURN allocations and their refreshes; the last reference goes
  // once that is done.
  nice_agent_close_async(
      agent, [](GObject* source, GAsyncResult*, gpointer) { g_object_unref(source); }, nullptr);
}

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<IceAgent>, std::string>> IceAgent::create(
    IceAgentConfig config) {
  auto core = std::make_shared<Core>(runtime::watch<IceState>(IceState::New),
                                     runtime::unbounded_channel<core::Bytes>());
  auto [tx, rx] = runtime::oneshot<std::string>();
  // The closure reports through the oneshot: an empty text means success, any other text is the
  // error. create waits for it before it makes the IceAgent, so no caller sees a half-built one.
  auto build = [core, config = std::move(config), tx = std::make_shared<decltype(tx)>(std::move(tx))] {
    GMainContext* ctx = IceLoop::get().context();
    NiceAgent* agent = nice_agent_new(ctx, NICE_COMPATIBILITY_RFC5245);
    if (!agent) {
      (void)tx->send("cannot create the agent");
      return;
    }
    g_object_set(agent, "controlling-mode", config.controlling ? TRUE : FALSE, "ice-tcp", FALSE,
                 "ice-udp", TRUE, "upnp", FALSE, nullptr);
    if (config.relay_candidates_only) g_object_set(agent, "force-relay", TRUE, nullptr);
    if (config.failed_timeout) {
      // Capped to the range of the guint property: a time-out above 4294967295 ms becomes that
      // maximum instead of wrapping round to a short one.
      auto ms = std::min<std::int64_t>(config.failed_timeout->count(), G_MAXUINT);
      g_object_set(agent, "idle-timeout", static_cast<guint>(ms), nullptr);
    }
    // The agent has room for one STUN server, so the first entry that is not TURN is used: from
    // TURN A, STUN B, STUN C it takes B. The cast on the port matters, because g_object_set reads
    // its variadic arguments by the property's type.
    for (const auto& s : config.servers) {
      if (s.turn) continue;
      auto ip = s.address.to_string();
      g_object_set(agent, "stun-server", ip.c_str(), "stun-server-port", static_cast<guint>(s.port), nullptr);
      break;
    }
    for (const auto& local : config.local_addresses) {
      NiceAddress a;
      nice_address_init(&a);
      auto ip = local.to_string();
      if (nice_address_set_from_string(&a, ip.c_str())) nice_agent_add_local_address(agent, &a);
    }
    // Stream ids start at 1, so 0 means failure. The agent has not been stored in the core yet, so
    // it must be released here: no teardown would find it.
    guint stream = nice_agent_add_stream(agent, 1);
    if (stream == 0) {
      g_object_unref(agent);
      (void)tx->send("cannot add the stream");
      return;
    }
    // Only kept for now; gather hands them to the agent when its caller asks for TURN.
    for (const auto& s : config.servers) {
      if (s.turn) core->turn_servers.push_back(s);
    }
    g_signal_connect(agent, "new-candidate-full", G_CALLBACK(on_new_candidate), core.get());
    g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(on_gathering_done), core.get());
    g_signal_connect(agent, "component-state-changed", G_CALLBACK(on_state_changed), core.get());
    nice_agent_attach_recv(agent, stream, kComponent, ctx, on_receive, core.get());
    {
      std::unique_lock lock(core->api_mutex);
      core->agent = agent;
      core->stream = stream;
    }
    (void)tx->send(std::string());
  };
  IceLoop::get().post(std::move(build));
  auto built = co_await rx.recv();
  // No value at all means that the sender went away without the closure having reported.
  if (!built) co_return std::unexpected(std::string("the agent loop is gone"));
  if (!built->empty()) co_return std::unexpected(*built);
  co_return std::make_shared<IceAgent>(std::move(core));
}

IceAgent::IceAgent(std::shared_ptr<Core> core) : core_(std::move(core)) {}

IceAgent::~IceAgent() { close(); }

// Only the first call acts, so an explicit close followed by the destructor is fine. Waiters and
// readers are ended at once, while the agent itself is released later by the posted closure. That
// closure holds the core and not `this`, so the IceAgent may be gone before it runs.
void IceAgent::close() {
  if (core_->closed.exchange(true)) return;
  core_->set_state(IceState::Closed);
  {
    std::lock_guard lock(core_->handler_mutex);
    core_->on_candidate = nullptr;
    core_->on_state = nullptr;
  }
  IceLoop::get().post([core = core_] { teardown(core); });
}

void IceAgent::set_candidate_handler(CandidateHandler handler) {
  std::lock_guard lock(core_->handler_mutex);
  core_->on_candidate = std::move(handler);
}

void IceAgent::set_state_handler(StateHandler handler) {
  std::lock_guard lock(core_->handler_mutex);
  core_->on_state = std::move(handler);
}

namespace {

// The agent's local ufrag and pwd; empty texts once it is closed.
std::pair<std::string, std::string> local_credentials(NiceAgent* agent, guint stream) {
  std::pair<std::string, std::string> out;
  if (!agent) return out;
  gchar *ufrag = nullptr, *pwd = nullptr;
  // The texts are copied before the C strings are freed; g_free accepts null, so a failed call
  // needs no branch of its own.
  if (nice_agent_get_local_credentials(agent, stream, &ufrag, &pwd)) out = {ufrag, pwd};
  g_free(ufrag);
  g_free(pwd);
  return out;
}

}  // namespace

std::string IceAgent::local_ufrag() const {
  std::shared_lock lock(core_->api_mutex);
  return local_credentials(core_->agent, core_->stream).first;
}

std::string IceAgent::local_pwd() const {
  std::shared_lock lock(core_->api_mutex);
  return local_credentials(core_->agent, core_->stream).second;
}

// Starts gathering and returns; results arrive through the candidate handler. The TURN servers
// have to be set first, because the agent allocates relays as it gathers. One that is refused ends
// the call before gathering begins.
std::expected<void, std::string> IceAgent::gather(bool with_turn) {
  std::shared_lock lock(core_->api_mutex);
  if (!core_->agent) return std::unexpected(std::string("agent closed"));
  for (const auto& s : core_->turn_servers) {
    if (!with_turn) break;
    // TLS takes precedence over the transport: an entry with `tls` set uses TURN over TLS whatever
    // its transport says.
    NiceRelayType type = s.tls ? NICE_RELAY_TYPE_TURN_TLS
                               : (s.transport == IceTransport::Tcp ? NICE_RELAY_TYPE_TURN_TCP
                                                                   : NICE_RELAY_TYPE_TURN_UDP);
    auto ip = s.address.to_string();
    if (!nice_agent_set_relay_info(core_->agent, core_->stream, kComponent, ip.c_str(), s.port, s.username.c_str(),
                                   s.credential.c_str(), type)) {
      return std::unexpected("cannot use the TURN server " + ip);
    }
  }
  if (!nice_agent_gather_candidates(core_->agent, core_->stream))
    return std::unexpected(std::string("candidate gathering failed to start"));
  return {};
}

// Brings all accepted spellings to the one libnice parses: "a=candidate:1 ...", "candidate:1 ..."
// and a bare "1 ..." each become "a=candidate:1 ...". A closed agent gives none, just as a text
// that does not parse.
std::optional<ParsedCandidate> IceAgent::parse_candidate(std::string_view text) const {
  if (text.starts_with("a=")) text.remove_prefix(2);
  if (text.starts_with("candidate:")) text.remove_prefix(10);
  std::string sdp = "a=candidate:" + std::string(text);
  std::shared_lock lock(core_->api_mutex);
  if (!core_->agent) return std::nullopt;
  NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(core_->agent, core_->stream, sdp.c_str());
  if (!c) return std::nullopt;
  ParsedCandidate out;
  out.native_ = std::make_shared<ParsedCandidate::Native>();
  out.native_->candidate = c;
  out.address_ = endpoint_of(c->addr).address();
  out.type_ = type_of(c->type);
  return out;
}

std::expected<void, std::string> IceAgent::add_remote_candidate(const ParsedCandidate& candidate) {
  if (!candidate.native_ || !candidate.native_->candidate) return std::unexpected(std::string("no candidate"));
  std::shared_lock lock(core_->api_mutex);
  if (!core_->agent) return std::unexpected(std::string("agent closed"));
  // A one-element list on the stack is enough: libnice copies what it needs, and the candidate
  // stays owned by `candidate`. A result of 0, nothing added, is not an error; only a negative one
  // is.
  GSList list{candidate.native_->candidate, nullptr};
  int added = nice_agent_set_remote_candidates(core_->agent, core_->stream, kComponent, &list);
  if (added < 0) return std::unexpected(std::string("remote candidate refused"));
  return {};
}

void IceAgent::set_remote_credentials(const std::string& ufrag, const std::string& pwd) {
  std::shared_lock lock(core_->api_mutex);
  if (!core_->agent) return;
  nice_agent_set_remote_credentials(core_->agent, core_->stream, ufrag.c_str(), pwd.c_str());
}

// dial and accept do the same work: which side controls was settled by `controlling` in create.
asio::awaitable<std::expected<std::shared_ptr<IceConnection>, std::string>> IceAgent::dial(
    std::string peer_ufrag, std::string peer_pwd) {
  return wait_ready(std::move(peer_ufrag), std::move(peer_pwd));
}

asio::awaitable<std::expected<std::shared_ptr<IceConnection>, std::string>> IceAgent::accept(
    std::string peer_ufrag, std::string peer_pwd) {
  return wait_ready(std::move(peer_ufrag), std::move(peer_pwd));
}

asio::awaitable<std::expected<std::shared_ptr<IceConnection>, std::string>> IceAgent::wait_ready(
    std::string peer_ufrag, std::string peer_pwd) {
  // Keeps the agent alive while the coroutine is suspended, even if the caller lets go of its own
  // reference.
  auto self = shared_from_this();
  // Set before waiting, since connectivity checks are authenticated with the peer's credentials
  // and Ready cannot come without them.
  set_remote_credentials(peer_ufrag, peer_pwd);
  auto watch = core_->state_rx;
  // Reads the current state before waiting, so an agent that is already Ready returns at once.
  // Connected is not enough: New, Gathering, Connecting and Connected all go round again. There is
  // no time limit here; the caller has to bring one.
  for (;;) {
    IceState s = watch.borrow();
    if (s == IceState::Ready) co_return std::make_shared<IceConnection>(self);
    if (s == IceState::Failed) co_return std::unexpected(std::string("ice failed"));
    if (s == IceState::Closed) co_return std::unexpected(std::string("ice agent closed"));
    // Gives up only when the wait failed and no unseen state is left; otherwise the loop goes
    // round to read the last one.
    if (!co_await watch.changed() && !watch.has_changed()) {
      co_return std::unexpected(std::string("ice agent closed"));
    }
  }
}

std::optional<IceSelectedPair> IceAgent::selected_pair() const {
  std::shared_lock lock(core_->api_mutex);
  if (!core_->agent) return std::nullopt;
  NiceCandidate *local = nullptr, *remote = nullptr;
  if (!nice_agent_get_selected_pair(core_->agent, core_->stream, kComponent, &local, &remote) || !local ||
      !remote)
    return std::nullopt;
  // The candidates belong to the agent and are not freed here; types and addresses are copied out
  // while the lock keeps the teardown away.
  return IceSelectedPair{{type_of(local->type), endpoint_of(local->addr)},
                         {type_of(remote->type), endpoint_of(remote->addr)}};
}

IceState IceAgent::state() const {
  auto watch = core_->state_rx;
  return watch.borrow();
}

IceConnection::IceConnection(std::shared_ptr<IceAgent> agent) : agent_(std::move(agent)) {}

// Takes one datagram per call. What does not fit is dropped, as with a UDP socket: 1500 bytes read
// into a buffer of 1200 return 1200, and the next call starts with the next datagram. An empty
// datagram returns 0, which is not the end; the end is the error.
asio::awaitable<std::expected<std::size_t, std::string>> IceConnection::recv(std::span<std::uint8_t> buffer) {
  auto& core = *agent_->core();
  std::optional<core::Bytes> item;
  {
    auto guard = co_await core.reader.lock();
    item = co_await core.recv_rx.recv();
  }
  if (!item) co_return std::unexpected(std::string("ice connection closed"));
  std::size_t n = std::min(buffer.size(), item->size());
  if (n > 0) std::memcpy(buffer.data(), item->data(), n);
  co_return n;
}

// Hands the queue over once. It gives none when it was taken before or when a recv is waiting,
// since that recv holds `reader`. on_receive goes on filling the taken queue, which still ends on
// Failed or Closed.
std::optional<runtime::Receiver<core::Bytes>> IceConnection::take_inbound_queue() {
  auto& core = *agent_->core();
  auto guard = core.reader.try_lock();
  if (!guard || core.inbound_taken) return std::nullopt;
  core.inbound_taken = true;
  // recv goes on with a queue that has already ended.
  auto [ended_tx, ended_rx] = runtime::unbounded_channel<core::Bytes>();
  return std::exchange(core.recv_rx, std::move(ended_rx));
}

// Lets the caller read and write the UDP socket of the selected pair directly. After success the
// inbound queue gets no more datagrams, as the receive callback is detached.
std::optional<IceConnection::TakenSocket> IceConnection::take_socket() {
  auto& core = *agent_->core();
  std::shared_lock lock(core.api_mutex);
  if (!core.agent || core.ended.load()) return std::nullopt;
  NiceCandidate *local = nullptr, *remote = nullptr;
  if (!nice_agent_get_selected_pair(core.agent, core.stream, kComponent, &local, &remote) || !local || !remote)
    return std::nullopt;
  // Only a direct UDP path qualifies: through a relay of this side, datagrams need TURN framing,
  // which the bare socket does not add. A relayed candidate of the peer is no obstacle, as it is
  // just a remote address from here.
  if (local->type == NICE_CANDIDATE_TYPE_RELAYED || local->transport != NICE_CANDIDATE_TRANSPORT_UDP)
    return std::nullopt;
  GSocket* socket = nice_agent_get_selected_socket(core.agent, core.stream, kComponent);
  if (!socket) return std::nullopt;
  // A duplicate descriptor stays open when the agent closes its own. Both refer to the same
  // socket, so options and the non-blocking flag are shared. The caller has to close the one it
  // gets.
  const int fd = ::fcntl(g_socket_get_fd(socket), F_DUPFD_CLOEXEC, 0);
  g_object_unref(socket);
  if (fd < 0) return std::nullopt;
  // No callback, and the component's socket sources move to a context that never runs: the agent
  // neither reads the socket nor wakes its loop for every datagram that arrives on it (its
  // timers, keepalives among them, stay on the loop).
  static GMainContext* const parked = g_main_context_new();
  nice_agent_attach_recv(core.agent, core.stream, kComponent, parked, nullptr, nullptr);
  return TakenSocket{fd, endpoint_of(remote->addr)};
}

// The shared lock lets sends overlap but holds off the teardown. A returned size means only that
// the connection was open, not that the datagram went out.
std::expected<std::size_t, std::string> IceConnection::send(std::span<const std::uint8_t> datagram) {
  auto& core = *agent_->core();
  std::shared_lock lock(core.api_mutex);
  if (!core.agent || core.ended.load()) return std::unexpected(std::string("ice connection closed"));
  // -1 (the socket could not take it now) counts as loss, as with a full UDP send buffer.
  (void)nice_agent_send(core.agent, core.stream, kComponent, static_cast<guint>(datagram.size()),
                        reinterpret_cast<const gchar*>(datagram.data()));
  return datagram.size();
}

}  // namespace nilvo::nat

/*
 * Forwards calls on streams and connections to a shared ConnImpl and turns its results into the
 * public result types. Copies of a Connection and the stream halves it opens or accepts share one
 * ConnHandle, so the connection is closed when the last of them lets go. Stream calls pass a
 * StreamState along to say which stream is meant; a half without one is answered here and does not
 * reach the connection. The Connection methods other than same_as dereference the handle untested,
 * so a default-constructed Connection has to be checked with its bool operator first.
 */
#include "transport/quic/connection.hpp"

#include "transport/quic/conn_impl.hpp"

namespace nilvo::transport::quic {

namespace detail {

// One user-side reference to a connection; the last one closes it.
struct ConnHandle {
  // The impl must not be null, since the destructor dereferences it unconditionally.
  explicit ConnHandle(std::shared_ptr<ConnImpl> c) : impl(std::move(c)) {}
  // Runs when the last ConnHandle owner goes, even if the endpoint's tables still refer to the
  // ConnImpl. After an explicit Connection::close this is a further close of the same impl.
  ~ConnHandle() { impl->close(0, {}); }
  // A copy would bring a second destructor and close the connection while the other handle is
  // still in use.
  ConnHandle(const ConnHandle&) = delete;
  ConnHandle& operator=(const ConnHandle&) = delete;
  std::shared_ptr<ConnImpl> impl;
};

}  // namespace detail

namespace {
IoError stream_error(std::string text) { return IoError::other(std::move(text)); }
}  // namespace

// --- SendStream -----------------------------------------------------------------------------------

SendStream::SendStream(std::shared_ptr<detail::ConnHandle> conn,
                       std::shared_ptr<detail::StreamState> state)
    : conn_(std::move(conn)), state_(std::move(state)) {}

// Hands this half back to the connection and empties it. A moved-from half has null pointers, so
// nothing is handed back twice.
void SendStream::release() {
  if (state_ && conn_) conn_->impl->release_send(state_);
  state_.reset();
  // Comes last because it may drop the final ConnHandle and close the connection; the stream has
  // been given back by then.
  conn_.reset();
}

// The old stream has to be released before its pointers are overwritten, since a defaulted move
// would drop them without telling ConnImpl. The source ends up empty and its destructor does
// nothing.
SendStream& SendStream::operator=(SendStream&& o) noexcept {
  if (this != &o) {
    release();
    conn_ = std::move(o.conn_);
    state_ = std::move(o.state_);
  }
  return *this;
}

SendStream::~SendStream() { release(); }

// -1 marks an empty half; real QUIC stream IDs are never negative.
std::int64_t SendStream::id() const { return state_ ? state_->id : -1; }

asio::awaitable<IoResult<std::size_t>> SendStream::write_some(std::span<const std::uint8_t> buf) {
  if (!state_) co_return std::unexpected(stream_error("closed stream"));
  auto r = co_await conn_->impl->write(state_, buf);
  if (!r) co_return std::unexpected(stream_error(std::move(r.error())));
  co_return *r;
}

// Repeats write_some on what is left. For 10 bytes of which the first call takes 6, the second
// gets subspan(6) and takes up to 4. An error ends the loop without telling how much was already
// taken, and an empty buf succeeds even on an empty half. This object and the bytes behind buf
// must stay in place until the coroutine ends.
asio::awaitable<IoResult<void>> SendStream::write_all(std::span<const std::uint8_t> buf) {
  while (!buf.empty()) {
    auto n = co_await write_some(buf);
    if (!n) co_return std::unexpected(std::move(n.error()));
    buf = buf.subspan(*n);
  }
  co_return IoResult<void>{};
}

// The half keeps its state afterwards, so id() still works and release() still hands the stream
// back later.
IoResult<void> SendStream::finish() {
  if (!state_) return std::unexpected(stream_error("closed stream"));
  auto r = conn_->impl->finish(state_);
  if (!r) return std::unexpected(stream_error(std::move(r.error())));
  return {};
}

void SendStream::send_now() {
  if (state_) conn_->impl->send_now();
}

// The state stays attached, so a write after a reset gets its error from ConnImpl and not from the
// test for an empty half.
void SendStream::reset(std::uint64_t code) {
  if (state_) conn_->impl->reset(state_, code);
}

// An empty half answers 0, which looks the same as a connection with nothing left to send.
std::uint64_t SendStream::connection_unsent_bytes() const {
  return conn_ ? conn_->impl->unsent_stream_bytes() : 0;
}

// --- RecvStream -----------------------------------------------------------------------------------

RecvStream::RecvStream(std::shared_ptr<detail::ConnHandle> conn,
                       std::shared_ptr<detail::StreamState> state)
    : conn_(std::move(conn)), state_(std::move(state)) {}

// The two halves of a bidirectional stream share one StreamState, so this gives up just the
// receiving side and leaves the sending one to SendStream::release.
void RecvStream::release() {
  if (state_ && conn_) conn_->impl->release_recv(state_);
  state_.reset();
  conn_.reset();
}

RecvStream& RecvStream::operator=(RecvStream&& o) noexcept {
  if (this != &o) {
    release();
    conn_ = std::move(o.conn_);
    state_ = std::move(o.state_);
  }
  return *this;
}

RecvStream::~RecvStream() { release(); }

std::int64_t RecvStream::id() const { return state_ ? state_->id : -1; }

// A count of 0 is passed on as a success, so a reading loop has to test for it to stop.
asio::awaitable<IoResult<std::size_t>> RecvStream::read_some(std::span<std::uint8_t> buf) {
  if (!state_) co_return std::unexpected(stream_error("closed stream"));
  auto r = co_await conn_->impl->read(state_, buf);
  if (!r) co_return std::unexpected(stream_error(std::move(r.error())));
  co_return *r;
}

void RecvStream::stop(std::uint64_t code) {
  if (state_) conn_->impl->stop(state_, code);
}

// --- Connection -----------------------------------------------------------------------------------

Connection::Connection(std::shared_ptr<detail::ConnImpl> impl)
    : handle_(std::make_shared<detail::ConnHandle>(std::move(impl))) {}

// Compares the ConnImpl and not the handle, so Connections built separately on one impl match. Two
// empty Connections are not the same.
bool Connection::same_as(const Connection& other) const {
  return handle_ && other.handle_ && handle_->impl == other.handle_->impl;
}

// Both halves get the same StreamState and their own reference to the handle, so the streams keep
// the connection open after the Connection is dropped. handle_ is read again after the wait, hence
// this object must live until the coroutine ends.
asio::awaitable<std::expected<StreamPair, std::string>> Connection::open_bi() const {
  auto r = co_await handle_->impl->open_stream(true);
  if (!r) co_return std::unexpected(r.error().text());
  co_return StreamPair{SendStream(handle_, *r), RecvStream(handle_, *r)};
}

asio::awaitable<std::expected<SendStream, std::string>> Connection::open_uni() const {
  auto r = co_await handle_->impl->open_stream(false);
  if (!r) co_return std::unexpected(r.error().text());
  co_return SendStream(handle_, *r);
}

asio::awaitable<std::expected<StreamPair, std::string>> Connection::accept_bi() const {
  auto r = co_await handle_->impl->accept_stream(true);
  if (!r) co_return std::unexpected(r.error().text());
  co_return StreamPair{SendStream(handle_, *r), RecvStream(handle_, *r)};
}

asio::awaitable<std::expected<RecvStream, std::string>> Connection::accept_uni() const {
  auto r = co_await handle_->impl->accept_stream(false);
  if (!r) co_return std::unexpected(r.error().text());
  co_return RecvStream(handle_, *r);
}

std::size_t Connection::max_datagram_size() const { return handle_->impl->max_datagram_size(); }

asio::awaitable<std::expected<void, std::string>> Connection::send_datagram(
    std::span<const std::uint8_t> data) const {
  co_return co_await handle_->impl->send_datagram(data);
}

std::expected<void, std::string> Connection::try_send_datagram(std::span<const std::uint8_t> data) const {
  return handle_->impl->try_send_datagram(data);
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>> Connection::read_datagram() const {
  auto r = co_await handle_->impl->read_datagram();
  if (!r) co_return std::unexpected(r.error().text());
  co_return std::move(*r);
}

asio::awaitable<std::expected<std::vector<std::vector<std::uint8_t>>, std::string>> Connection::read_datagrams(
    std::size_t max) const {
  auto r = co_await handle_->impl->read_datagrams(max);
  if (!r) co_return std::unexpected(r.error().text());
  co_return std::move(*r);
}

void Connection::close(std::uint64_t code, std::span<const std::uint8_t> reason) const {
  handle_->impl->close(code, reason);
}

// The characters go out as raw bytes without a terminator: "bye" becomes a span of 3 bytes.
void Connection::close(std::uint64_t code, std::string_view reason) const {
  close(code, std::span(reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()));
}

asio::awaitable<std::expected<void, std::string>> Connection::handshake() const {
  auto done = co_await handle_->impl->wait_established();
  if (!done) co_return std::unexpected(done.error().text());
  co_return std::expected<void, std::string>{};
}

asio::awaitable<CloseReason> Connection::closed() const { co_return co_await handle_->impl->closed(); }

std::optional<CloseReason> Connection::close_reason() const { return handle_->impl->close_reason(); }
std::optional<std::chrono::steady_clock::time_point> Connection::last_heard() const {
  return handle_->impl->last_heard();
}
std::optional<std::chrono::steady_clock::duration> Connection::heard_ago() const {
  const auto heard = last_heard();
  if (!heard) return std::nullopt;
  // A packet time ahead of this clock reading would give a negative age, which is raised to zero.
  // Heard at 3 s and asked at 5 s gives 2 s.
  return std::max(std::chrono::steady_clock::now() - *heard, std::chrono::steady_clock::duration::zero());
}

std::vector<std::vector<std::uint8_t>> Connection::peer_certificates() const {
  return handle_->impl->peer_certificates();
}

std::string Connection::alpn() const { return handle_->impl->alpn(); }

std::expected<std::vector<std::uint8_t>, std::string> Connection::export_keying_material(
    std::string_view label, std::span<const std::uint8_t> context, std::size_t len) const {
  return handle_->impl->export_keying_material(label, context, len);
}

UdpEndpoint Connection::remote_endpoint() const { return handle_->impl->remote_endpoint(); }
UdpEndpoint Connection::local_endpoint() const { return handle_->impl->local_endpoint(); }

// The figures come from separate calls on the impl, so on a busy connection they may belong to
// slightly different moments.
ConnectionStats Connection::stats() const {
  const auto st = handle_->impl->stat();
  ConnectionStats out;
  out.smoothed_rtt = std::chrono::nanoseconds(st.info.smoothed_rtt);
  out.min_rtt = std::chrono::nanoseconds(st.info.min_rtt);
  out.cwnd = st.info.cwnd;
  out.bytes_in_flight = st.info.bytes_in_flight;
  out.max_udp_payload = st.max_udp_payload;
  out.datagrams_dropped_on_receive = handle_->impl->datagrams_dropped_on_receive();
  std::tie(out.packets_sent, out.send_batches) = handle_->impl->send_counts();
  return out;
}

std::expected<SasMaterial, std::string> export_sas_keying_material(const Connection& conn) {
  auto r = conn.export_keying_material(kSasExporterLabel, {}, kSasMaterialLen);
  // std::copy below does not check bounds, so a result of another length is turned away first,
  // with the same text as a failed export.
  if (!r || r->size() != kSasMaterialLen) {
    return std::unexpected(std::string("export keying material failed"));
  }
  SasMaterial out;
  std::copy(r->begin(), r->end(), out.begin());
  return out;
}

bool wait_for_unsent_closes(std::chrono::milliseconds limit) { return detail::wait_unsent_closes(limit); }

std::optional<std::string> peer_fingerprint(const Connection& conn) {
  auto chain = conn.peer_certificates();
  if (chain.empty()) return std::nullopt;
  // The issuers' certificates do not enter the hash, so the fingerprint stays the same if the peer
  // sends other issuers with the same certificate.
  return sha256_hex(chain.front());
}

}  // namespace nilvo::transport::quic

#pragma once
// The receiving side of one transfer session, from the sender's first Catalog to the end of
// the link: reports the catalog to the front end, asks for the files the user chose one at a
// time, admits each Hello, receives the file, answers speed-test invitations and tells the
// sender this side's public address.
//
//   auto [req_tx, req_rx] = runtime::channel<std::vector<std::uint64_t>>(kSessionRequestCapacity);
//   auto [pause_tx, pause_rx] = runtime::channel<PauseRequest>(kPauseRequestCapacity);
//   auto r = co_await run_receiver_session({sink, link, hooks, std::move(req_rx),
//                                          std::move(pause_rx), progress});
//
// The front end sends lists of catalog indices on the request channel (the one-element list
// kSpeedTestRequest asks for a peer speed test) and closes it to end the session; a message on
// the pause channel pauses the current file.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/base/hub_view.hpp"
#include "agent/progress/transfer_progress.hpp"
#include "agent/recv/held_files.hpp"
#include "agent/recv/receiver_hooks.hpp"
#include "agent/recv/receiver_main.hpp"
#include "runtime/channel.hpp"
#include "transport/link.hpp"

namespace nilvo::agent {

inline constexpr std::size_t kSessionRequestCapacity = 16;
inline constexpr std::size_t kPauseRequestCapacity = 8;
inline constexpr std::uint64_t kSpeedTestRequest = std::numeric_limits<std::uint64_t>::max();
inline constexpr std::int64_t kPeerSpeedTestSize = 134217728;
inline constexpr std::int64_t kPeerSpeedTestStreams = 8;

// The shape of a transfer's files, for its ledger row: the largest chunk size among them and
// the data-stream count of the latest one.
struct TransferShape {
  std::atomic<std::uint64_t> max_chunk_size{0};
  std::atomic<std::uint64_t> data_streams{0};
  void note(std::uint64_t chunk_size, std::uint64_t streams) {
    std::uint64_t seen = max_chunk_size.load();
    while (seen < chunk_size && !max_chunk_size.compare_exchange_weak(seen, chunk_size)) {
    }
    data_streams.store(streams);
  }
};
using TransferShapePtr = std::shared_ptr<TransferShape>;

struct ReceiverSessionInputs {
  SinkPtr sink;
  transport::LinkPtr link;
  ReceiverHooksPtr hooks;  // may be null: nothing is published
  runtime::Receiver<std::vector<std::uint64_t>> session_requests;
  runtime::Receiver<PauseRequest> pause_requests;
  TransferProgressPtr progress;
  // Reads the CvLayer frame that follows a Hello announcing one and hands the checked chaining
  // values to the file receiver (local-copy seeding and web-seed pulls then run). Off for the
  // daemon's sessions.
  bool use_cv_layer = false;
  // Seeds ejected earlier; the session makes an empty set when none is given.
  EjectedSeedsPtr ejected_seeds;
  // The receiver's own web-seed URL (the command line's --web-seed): tried for a file without
  // a catalog seed when the session's selection holds exactly one file. Absent or empty: none.
  std::optional<std::string> web_seed_override{};
  // Noted as Hellos are admitted; may be null.
  TransferShapePtr admitted{};
  // The hub's disabled capabilities (left out of this side's Select features), from the session
  // set-up that owns the signalling client; empty: nothing from the hub.
  HubView hub{};
  // The files of this receive that the sender has not confirmed, shared by the sessions of its
  // links (agent/recv/held_files.hpp): each session asks for those of an earlier link again and
  // answers them as held whole, and a session that ends with a lost link while one is left ends
  // with unconfirmed_error(). Null: none are kept (a session ends as the sender's side ends).
  HeldFilesPtr held{};
  // How long a requested file's Hello is waited for (a sender waits up to 30 s for a file it is
  // still hashing, then passes over it without a word): a sender that never answers ends the
  // session instead of holding both sides.
  std::chrono::milliseconds hello_wait{35000};
  // How long the control stream and its first Catalog are waited for; none: without limit (on a
  // first link the sender may still wait for its user's answer to the security code). A
  // reconnected sender writes it at once: one that never does (its program stuck after its own
  // end) ends the session.
  std::optional<std::chrono::milliseconds> catalog_wait{};
  // The command line's rule for a selection: every list the front end gives, an empty one too,
  // is answered with a Select (an empty one names no file) and makes the catalog's empty
  // folders. Off: only a list that keeps an index makes them, and an empty one writes nothing.
  bool folders_with_any_selection = false;
};

boost::asio::awaitable<std::expected<void, std::string>> run_receiver_session(ReceiverSessionInputs in);

}  // namespace nilvo::agent

#include "agent/recv/receiver_fec.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <memory>

#include "agent/base/say.hpp"
#include "agent/fec/fec_receive.hpp"
#include "agent/recv/control_readers.hpp"
#include "transport/quic/connection.hpp"

namespace nilvo::agent {

namespace asio = boost::asio;

namespace {

// A pause request (its ticket kept with the file), or the pause channel closed (every sender
// dropped).
bool pause_pending(runtime::Receiver<PauseRequest>* requests, FileState& st) {
  if (!requests) return false;
  auto r = requests->try_recv();
  if (r) st.pause_ticket = std::move(r->ticket);
  return r.has_value() || r.error() == runtime::TryRecvError::closed;
}

}  // namespace

asio::awaitable<std::expected<bool, std::string>> receive_fec_data(ReceiverFileInputs& in, FileState& st,
                                                                   FecFileShares shares) {
  auto connection = in.link ? transport::quic_connection(*in.link) : nullptr;
  if (!connection || !in.admission.file_nonce)
    co_return std::unexpected(std::string("host requested fec mode without its prerequisites"));

  auto counters = std::make_shared<FecReceiveCounters>();
  FecReceiveInputs lane;
  lane.manifest = st.manifest;
  lane.connection = std::move(connection);
  lane.nonce = *in.admission.file_nonce;
  lane.file = st.partial;
  lane.journal = st.journal;
  lane.in_flight = shares.in_flight;
  lane.cv_layer = in.chunk_values;
  lane.cv_table = shares.cv_table;
  lane.progress = in.progress;
  lane.control = in.writer;
  lane.failure = shares.failure;
  lane.done = shares.done;
  auto* requests = in.pause_requests;
  lane.pause_requested = [requests, &st] { return pause_pending(requests, st); };
  lane.timeout_secs = chunk_timeout();
  lane.stop_after = shares.stop_after;
  lane.counters = counters;

  const bool paused = co_await fec_receive(std::move(lane));
  const FileManifest& m = st.manifest;
  if (runtime::events_wanted(runtime::EventLevel::info))
    say(fmt::format("[recv] fec lane {}: {} datagram(s), {}/{} chunk(s) decoded, {} FecNack(s) asking {} "
                    "symbol(s){}",
                    m.rel_path.empty() ? m.name : m.rel_path, counters->datagrams.load(), counters->chunks.load(),
                    m.chunk_count, counters->nacks.load(), counters->asked.load(), paused ? ", paused" : ""),
        runtime::EventLevel::info);
  if (paused) co_await send_proto_error(*in.writer, kPausedCode, "paused by client");
  co_return paused;
}

}  // namespace nilvo::agent

#include "agent/send/send_file.hpp"

#include "agent/base/settings.hpp"
#include "runtime/executor.hpp"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/control/chunk_bitmap.hpp"
#include "agent/send/mc_heartbeat.hpp"
#include "agent/send/subflow.hpp"
#include "agent/sink/chunk_reader.hpp"
#include "core/crypto.hpp"
#include "core/env.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/events.hpp"
#include "runtime/deadline.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"
#include "transport/quic/connection.hpp"

namespace nilvo::agent {

namespace asio = boost::asio;
using transport::ControlFrame;
using transport::MessageKind;

namespace {

constexpr std::uint64_t kStreamBudget = 268'435'456;
constexpr std::size_t kMaxStreams = 32;
constexpr std::int64_t kMaxCvChunks = 4'194'304;
constexpr std::int64_t kMaxFecChunkSize = 4'194'304;
constexpr std::size_t kMinFecDatagram = 1053;
constexpr auto kTick = std::chrono::milliseconds(200);
constexpr std::size_t kFillerBuf = 262'144;
// How long a sender that ends on an error it told the receiver waits for the receiver to end the
// control stream.
constexpr auto kEndDrain = std::chrono::seconds(3);
// How long a receiver is given to pause a file taken off the offer before its data streams stop.
constexpr auto kWithdrawnGrace = std::chrono::seconds(2);
// How long the control stream may still bring the receiver's verdict once every data subflow has
// ended: a receiver that has every chunk closes its data links as it answers, and the sender's
// replacements for them fail at once.
constexpr auto kVerdictGrace = std::chrono::seconds(3);


std::string_view frame_text(const ControlFrame& f) { return body_text(f.body); }


asio::awaitable<void> resume_wait_heartbeat(std::shared_ptr<std::atomic<bool>> seen) {
  for (;;) {
    runtime::Timer t(co_await asio::this_coro::executor, std::chrono::seconds(5));
    co_await t.async_wait(asio::use_awaitable);
    if (seen->load()) co_return;
    runtime::emit("mc-debug", runtime::EventLevel::debug, "[mc-debug] hb PARKED-AT-RESUMESTATE");
  }
}

std::string nonce_hex(const std::array<std::uint8_t, 16>& n) {
  return core::hex_encode(std::span<const std::uint8_t>(n));
}

// Next item of the inbox: a frame, or the read error (end of stream when the inbox closed).
asio::awaitable<transport::IoResult<ControlFrame>> next_frame(ControlInbox& inbox) {
  auto item = co_await inbox.recv();
  if (!item) co_return std::unexpected(transport::IoError::early_eof());
  co_return std::move(*item);
}

transport::IoResult<ControlFrame> inbox_item(std::optional<transport::IoResult<ControlFrame>> v) {
  if (!v) return std::unexpected(transport::IoError::early_eof());
  return std::move(*v);
}

// Ends a file whose source could not be read any more (it shrank or failed under the send):
// the receiver gets a ProtoError and the end of the control stream, and has a moment to take
// them in before the link goes. The error text of this side.
asio::awaitable<std::string> end_changed_source(const SendFileInputs& in, std::string_view read_error) {
  const FileManifest& m = in.manifest;
  const std::string display = m.rel_path.empty() ? m.name : m.rel_path;
  // Named: GCC 12 destroys temporaries inside a co_await operand twice.
  auto telling = tell_receiver_and_drain(*in.control_writer, *in.control,
                                         ProtoError{"io_error", std::string(kSourceChangedMessage) + display});
  co_await std::move(telling);
  co_return fmt::format("io error: {} changed while it was being sent ({})", display, read_error);
}

}  // namespace

bool is_control_end(const transport::IoError& e) {
  return e.kind == transport::IoErrorKind::UnexpectedEof && e.text == transport::IoError::early_eof().text;
}

asio::awaitable<void> tell_receiver_and_drain(ControlWriter& writer, ControlInbox& control, ProtoError error) {
  const auto body = write_proto_error(error);
  (void)co_await writer.write(MessageKind::ProtoError, std::string_view(body));
  (void)co_await writer.finish();
  const auto until = runtime::now() + kEndDrain;
  for (;;) {
    auto r = co_await runtime::select(runtime::on_recv(control), runtime::on_deadline(until));
    if (r.index() == 1) break;
    auto item = std::get<0>(std::move(r));
    if (!item || !*item) break;  // the receiver ended its side
  }
}

std::size_t stream_cap_for(std::int64_t chunk_size) {
  const std::uint64_t cs = chunk_size < 2 ? 1 : static_cast<std::uint64_t>(chunk_size);
  const std::uint64_t cap = kStreamBudget / (2 * cs);
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(cap, 1, kMaxStreams));
}

FileDecisions decide_file(const SendFileInputs& in, bool has_nonce,
                          std::optional<std::size_t> max_datagram, std::size_t lane_count) {
  const auto& m = in.manifest;
  FileDecisions d;
  d.codec = in.codec;
  d.cv = in.peer_cv && m.chunk_size >= 1024 && core::is_cv_chunk_size(static_cast<std::uint64_t>(m.chunk_size)) &&
         m.chunk_count >= 2 && m.chunk_count <= kMaxCvChunks;
  d.fec = in.fec_wanted && static_cast<bool>(in.fec_lane) && has_nonce && m.chunk_size <= kMaxFecChunkSize &&
          max_datagram && *max_datagram >= kMinFecDatagram;
  if (d.fec) d.codec = Codec::None;
  d.cv_layer = !d.fec && d.cv && in.chaining_values &&
               static_cast<std::int64_t>(in.chaining_values->size()) == m.chunk_count &&
               cv_layer_body_len(static_cast<std::uint64_t>(m.chunk_count)) <= transport::kMaxCtrlBody;
  d.file_lanes = lane_count == 0 ? 1 : lane_count;
  d.stream_cap = stream_cap_for(m.chunk_size);
  const std::uint64_t want = d.file_lanes * in.streams_per_subflow;
  // A data stream beyond the file's chunk count could never carry a chunk of its own, yet every
  // one costs an open, a reader on the receiving side and, over HTTPS, a TLS connection: a
  // folder of small files would pay that many times over for every file.
  const auto chunks = static_cast<std::uint64_t>(std::max<std::int64_t>(m.chunk_count, 1));
  d.total_streams = static_cast<std::size_t>(std::min({static_cast<std::uint64_t>(d.stream_cap), want, chunks}));
  return d;
}

namespace {

// What the file's negotiation settled before anything is sent.
struct FilePlan {
  std::optional<std::array<std::uint8_t, 16>> nonce;
  std::shared_ptr<transport::QuicConnection> quic;
  FileDecisions d;
};

// Draws the file nonce and decides the lanes (no I/O).
FilePlan plan_file(const SendFileInputs& in) {
  const FileManifest& m = in.manifest;
  FilePlan plan;
  if (in.peer_redial) plan.nonce = core::random_array<16>();
  std::optional<std::size_t> max_datagram;
  if (in.fec_wanted && in.fec_lane && plan.nonce && m.chunk_size <= kMaxFecChunkSize) {
    plan.quic = transport::quic_connection(*in.link);
    if (plan.quic) {
      const auto size = plan.quic->max_datagram_size();
      if (size > 0) max_datagram = size;
    }
  }
  plan.d = decide_file(in, plan.nonce.has_value(), max_datagram, transport::lane_count(*in.link));
  return plan;
}

// Sends the Hello (and the chaining-value layer when the file has one).
asio::awaitable<SendResult> announce_file(const SendFileInputs& in, const FilePlan& plan) {
  const FileManifest& m = in.manifest;
  const FileDecisions& d = plan.d;
  Hello hello;
  hello.transfer_id = in.transfer_id;
  hello.manifest = m;
  hello.streams = static_cast<std::int64_t>(d.total_streams);
  if (plan.nonce) hello.file_nonce = nonce_hex(*plan.nonce);
  if (d.codec == Codec::Zstd) hello.codec = "zstd";
  if (d.codec == Codec::Lz4) hello.codec = "lz4";
  hello.cv = d.cv;
  hello.cv_layer = d.cv_layer;
  hello.fec = d.fec;
  const std::string hello_body = write_hello(hello);
  if (auto ok = co_await in.control_writer->write(MessageKind::Hello, hello_body); !ok)
    co_return std::unexpected("send hello: " + ok.error().text);
  if (in.on_hello) in.on_hello(static_cast<std::uint64_t>(m.chunk_size), d.total_streams);
  if (d.cv_layer) {
    auto body = write_cv_layer(in.file_index, *in.chaining_values);
    if (auto ok = co_await in.control_writer->write(MessageKind::ChunkVerify,
                                                    std::span<const std::uint8_t>(body));
        !ok)
      co_return std::unexpected("send cv layer: " + ok.error().text);
  }
  co_return SendResult{};
}

// Waits for the receiver's ResumeState (acknowledgements before it are skipped).
asio::awaitable<std::expected<ResumeState, std::string>> await_resume_state(const SendFileInputs& in) {
  for (;;) {
    auto frame = co_await next_frame(*in.control);
    // The receiver ended its side instead of answering the Hello: its front end let the
    // transfer go with this file still asked for. The file is not sent, as a paused one, and
    // the session ends as the receiver ended it.
    if (!frame && is_control_end(frame.error())) co_return std::unexpected(std::string(kPausedMarker));
    if (!frame) co_return std::unexpected("read resume: " + frame.error().text);
    if (is_kind(*frame, MessageKind::Ack)) continue;
    if (is_kind(*frame, MessageKind::ProtoError)) co_return std::unexpected(read_peer_error(frame_text(*frame)));
    if (is_kind(*frame, MessageKind::Select) && in.on_select) {
      if (auto refused = co_await in.on_select(std::string(frame_text(*frame)))) co_return std::unexpected(std::move(*refused));
      continue;
    }
    if (!is_kind(*frame, MessageKind::ResumeState)) co_return std::unexpected(std::string("expected ResumeState"));
    auto r = resume_state_from_json(frame_text(*frame));
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return std::move(*r);
  }
}

// The schedule of the chunks the receiver still misses; the held ones count as resumed.
FileSchedulePtr schedule_missing(const SendFileInputs& in, std::vector<std::uint64_t> missing) {
  const FileManifest& m = in.manifest;
  const auto now = runtime::now();
  {
    std::lock_guard lock(in.subflow_table->mutex);
    for (auto& st : in.subflow_table->slots) {
      st.window_start.reset();
      st.acked_bytes = 0;
    }
  }
  auto schedule = std::make_shared<FileSchedule>(m.size, m.chunk_size, m.chunk_count,
                                                 in.subflow_table, std::move(missing), now);
  std::int64_t missing_bytes = 0;
  for (auto i : schedule->queue.items) missing_bytes += schedule->chunk_len(static_cast<std::int64_t>(i));
  const auto held_chunks = static_cast<std::uint64_t>(m.chunk_count) - schedule->queue.items.size();
  progress_add_resumed(*in.progress, held_chunks, static_cast<std::uint64_t>(m.size - missing_bytes));
  return schedule;
}

asio::awaitable<SendResult> run_fec_lane(const SendFileInputs& in, const FilePlan& plan,
                                         FileSchedulePtr schedule) {
  FecSendArgs args;
  args.connection = plan.quic;
  args.file_nonce = *plan.nonce;
  args.workers = static_cast<std::size_t>(std::min<std::uint64_t>(in.streams_per_subflow, 4));
  args.schedule = std::move(schedule);
  args.source = in.source;
  args.manifest = in.manifest;
  args.progress = in.progress;
  args.control = in.control;
  args.on_select = in.on_select;
  co_return co_await in.fec_lane(std::move(args));
}

// What a file's data lane does before the receiver's ResumeState: the subflow context (all but
// the schedule), its first chunks read and hashed (started before its Hello, as the file is
// checked against its stamp) and its data streams opened with their tag. The receiver sees nothing of it before it answers (a stream that carries
// only its tag waits for the file's receiver), and what it turns out to hold is dropped unsent;
// the ResumeState no longer waits behind the opening and the first reads.
struct LaneAhead {
  SubflowContext proto{};
  std::vector<runtime::Task<TaggedStreamPtr>> streams{};

  LaneAhead() = default;
  LaneAhead(LaneAhead&&) = default;
  LaneAhead& operator=(LaneAhead&&) = default;
  ~LaneAhead() {
    for (auto& t : streams) t.abort();
  }
};

// Builds the subflow context of the file (the schedule and the result channel come later).
SubflowContext lane_context(const SendFileInputs& in, const FilePlan& plan) {
  const FileDecisions& d = plan.d;
  const FileManifest& m = in.manifest;
  SubflowContext proto;
  proto.link = in.link;
  proto.tag = plan.nonce;
  proto.source = in.source;
  proto.progress = in.progress;
  proto.codec = d.codec;
  proto.cv = d.cv;
  if (d.cv && in.chaining_values &&
      static_cast<std::int64_t>(in.chaining_values->size()) == m.chunk_count) {
    proto.known_values = in.chaining_values;
  }
  proto.gate = compress_gate_seed(m.name, d.codec != Codec::None && compress_gate_enabled());
  proto.zstd_level = std::make_shared<std::atomic<std::uint8_t>>(
      static_cast<std::uint8_t>(zstd_preset_level(in.preset)));
  proto.drop_after = fault_injection().kill_subflow_after;
  proto.drop_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  proto.drop_latch = std::make_shared<std::atomic<bool>>(false);
  return proto;
}

// Starts the preparation of the file's first chunks ahead of its Hello, as many as it will use
// data streams (the read-ahead the subflows would start first anyway). A short chunk whose bytes
// are in memory is read on this thread now (start_chunk_prep), the others on the pool.
LaneAhead prepare_ahead(const asio::any_io_executor& ex, const SendFileInputs& in, const FilePlan& plan) {
  LaneAhead ahead;
  ahead.proto = lane_context(in, plan);
  auto chunks = std::make_shared<PreparedAhead>();
  const auto first = std::min<std::uint64_t>(plan.d.total_streams,
                                              static_cast<std::uint64_t>(std::max<std::int64_t>(in.manifest.chunk_count, 0)));
  auto prep_ctx = std::make_shared<const SubflowContext>(ahead.proto);
  for (std::uint64_t i = 0; i < first; ++i) chunks->chunks.emplace(i, start_chunk_prep(ex, prep_ctx, i));
  ahead.proto.ahead = std::move(chunks);
  return ahead;
}

// Opens the file's data streams ahead of the ResumeState, one per data stream it will use, on
// `strand`, the file's own, which waits for the ResumeState meanwhile: an opening that finishes
// at once then costs no other thread a wake-up.
void open_ahead(const asio::any_io_executor& strand, const SendFileInputs& in, const FilePlan& plan, LaneAhead& ahead) {
  // A file of one chunk has its stream on the control stream's QUIC subflow: its Hello, its chunk
  // and its Done then travel one connection, and a folder of small files costs neither side a
  // hand-off between two connections' threads per file. (An HTTPS link's streams are connections
  // of their own, dialed ahead of need: they keep the link's own choice.)
  const bool one_connection = in.manifest.chunk_count <= 1 && transport::quic_connection(*in.link) != nullptr;
  const std::optional<std::size_t> slot = one_connection ? std::optional<std::size_t>(0) : std::nullopt;
  ahead.streams.reserve(plan.d.total_streams);
  for (std::size_t i = 0; i < plan.d.total_streams; ++i)
    ahead.streams.push_back(runtime::spawn(strand, open_tagged_stream(in.link, plan.nonce, slot)));
}

// The data-stream lane of one file: its subflow senders and what the wait loop tracks.
struct DataLane {
  const SendFileInputs& in;
  const FileDecisions& d;
  asio::any_io_executor ex;
  FileSchedulePtr schedule;
  bool debug = false;
  SubflowContext proto{};
  std::shared_ptr<std::atomic<std::uint64_t>> live_streams{};
  std::optional<runtime::Task<void>> auto_level{};
  std::optional<runtime::Receiver<bool>> results{};
  std::vector<runtime::Task<void>> tasks{};
  std::int64_t alive = 0;
  std::uint64_t redials_left = 0;
  std::size_t known_lanes = 1;
  SteadyClock::time_point next_tick{};
  // A link that drops without a reset (a cable pulled, a route gone) leaves the data writes
  // blocked and the acknowledgements silent; after the receiver's own chunk time-out without
  // either, the link is given up, so that the reconnect ladder takes over.
  std::chrono::seconds silence_limit{0};
  SteadyClock::time_point last_activity{};
  std::uint64_t seen_net_bytes = 0;
  // Since when the file is no longer offered (SendFileInputs::offered), and whether its data
  // streams were stopped for it.
  std::optional<SteadyClock::time_point> withdrawn_at{};
  bool withdrawn_stopped = false;

  void start_task(std::optional<runtime::Task<TaggedStreamPtr>> early = {}) {
    tasks.push_back(runtime::spawn(ex, spawn_subflow_sender(proto, std::move(early))));
  }
};

// Completes the subflow context with the schedule and starts one sender per data stream, on the
// streams opened ahead.
void start_data_lane(DataLane& lane, LaneAhead& ahead) {
  const SendFileInputs& in = lane.in;
  const FileDecisions& d = lane.d;
  SubflowContext& proto = lane.proto;
  proto = std::move(ahead.proto);
  proto.schedule = lane.schedule;
  lane.live_streams = std::make_shared<std::atomic<std::uint64_t>>(d.total_streams);
  lane.auto_level = spawn_zstd_auto_level(
      lane.ex, d.codec == Codec::Zstd && compress_autolevel_enabled(), in.progress,
      proto.zstd_level, lane.live_streams, in.preset);
  auto [results_tx, results_rx] = runtime::unbounded_channel<bool>();
  proto.results = results_tx;
  results_tx.reset();  // the channel lives through the contexts' copies
  lane.results.emplace(std::move(results_rx));

  lane.tasks.reserve(d.stream_cap + 4 * d.total_streams);
  for (std::size_t i = 0; i < d.total_streams; ++i) {
    std::optional<runtime::Task<TaggedStreamPtr>> early;
    if (i < ahead.streams.size()) early = std::move(ahead.streams[i]);
    lane.start_task(std::move(early));
  }
  ahead.streams.clear();
  lane.alive = static_cast<std::int64_t>(d.total_streams);
  lane.redials_left = in.peer_redial ? 4 * d.total_streams : 0;
  lane.known_lanes = d.file_lanes;
  lane.next_tick = runtime::now() + kTick;  // the decisions above are this instant's
  lane.silence_limit = std::chrono::seconds(
      static_cast<std::int64_t>(std::min<std::uint64_t>(chunk_timeout(), 1ull << 32)));
  lane.last_activity = runtime::now();
  lane.seen_net_bytes = in.progress->net_bytes.load(std::memory_order_relaxed);
}

// A control frame under the lane; a result ends the wait loop.
std::optional<SendResult> on_control_frame(DataLane& lane, transport::IoResult<ControlFrame> frame) {
  if (!frame) return SendResult(std::unexpected("control closed: " + frame.error().text));
  if (is_kind(*frame, MessageKind::Ack)) {
    lane.last_activity = runtime::now();
    if (auto ack = ack_from_json(frame_text(*frame)))
      record_ack(*lane.schedule, *lane.in.progress, ack->index, ack->dw_bps, runtime::now());
    return std::nullopt;
  }
  if (is_kind(*frame, MessageKind::Done)) {
    auto done = peer_reply_from_json(frame_text(*frame));
    if (!done) return SendResult(std::unexpected("bad Done from peer: " + done.error()));
    if (!done->ok) return SendResult(std::unexpected(std::string("receiver reported root-hash mismatch")));
    return SendResult{};
  }
  if (is_kind(*frame, MessageKind::ProtoError)) {
    auto pe = proto_error_from_json(frame_text(*frame));
    if (pe && pe->code == kPausedCode) {
      for (auto& t : lane.tasks) t.abort();
      return SendResult(std::unexpected(std::string(kPausedMarker)));
    }
    return SendResult(std::unexpected(read_peer_error(frame_text(*frame))));
  }
  return std::nullopt;
}

// The chunk a receiver's "chunk N hash mismatch" names.
std::optional<std::uint64_t> mismatched_chunk(std::string_view message) {
  constexpr std::string_view kChunk = "chunk ";
  if (!message.starts_with(kChunk)) return std::nullopt;
  message.remove_prefix(kChunk.size());
  const auto end = message.find(' ');
  if (end == std::string_view::npos || !message.substr(end).starts_with(" hash mismatch")) return std::nullopt;
  return core::env::parse_u64(message.substr(0, end));
}

// Whether the source no longer holds what was offered: its stamp changed, or the chunk the
// receiver refused now reads as another value than the one offered (a change made so soon
// after the stamp was taken that the file's times cannot tell it). Blocking.
bool source_no_longer_offered(const SendFileInputs& in, std::optional<std::uint64_t> chunk) {
  if (source_now(in.origin, in.source) != SourceNow::Unchanged) return true;
  if (!chunk || !in.source || !in.chaining_values || *chunk >= in.chaining_values->size()) return false;
  std::vector<std::uint8_t> scratch;
  auto now = core::chunk_value_at(*in.source, *chunk, core::ChunkValueMode::ChainingValue, scratch);
  return now && *now != (*in.chaining_values)[*chunk];
}

// A control frame under the lane, as on_control_frame takes it, except the receiver's refusal
// of a chunk (or of the whole file) while the source changed since it was offered: the
// receiver is told that the source changed (as for a file that shrank), and that is the file's
// end on both sides.
asio::awaitable<std::optional<SendResult>> on_control_item(DataLane& lane, transport::IoResult<ControlFrame> frame) {
  if (frame && is_kind(*frame, MessageKind::Select) && lane.in.on_select) {
    if (auto refused = co_await lane.in.on_select(std::string(frame_text(*frame)))) co_return SendResult(std::unexpected(std::move(*refused)));
    co_return std::nullopt;
  }
  std::optional<std::string> refused;
  std::optional<std::uint64_t> chunk;
  if (frame) {
    if (is_kind(*frame, MessageKind::ProtoError)) {
      if (auto pe = proto_error_from_json(frame_text(*frame)); pe && pe->code == "hash_mismatch") {
        refused = core::sanitize_peer_text(pe->message, 64);
        chunk = mismatched_chunk(pe->message);
      }
    } else if (is_kind(*frame, MessageKind::Done)) {
      if (auto done = peer_reply_from_json(frame_text(*frame)); done && !done->ok) refused = "a root hash mismatch";
    }
  }
  if (refused) {
    auto asking = runtime::run_blocking([&in = lane.in, chunk] { return source_no_longer_offered(in, chunk); });
    if (co_await std::move(asking)) {
      const std::string why = "the receiver found " + *refused;  // outlives the coroutine's wait
      auto ending = end_changed_source(lane.in, why);
      co_return SendResult(std::unexpected(co_await std::move(ending)));
    }
  }
  co_return on_control_frame(lane, std::move(frame));
}

// A subflow sender ended (`failed`: on an error): re-dial a replacement while chunks remain.
asio::awaitable<std::optional<SendResult>> on_subflow_end(DataLane& lane, bool failed) {
  if (lane.withdrawn_stopped) {
    // Stopped for a file no longer offered: only the receiver's answer is waited for.
    lane.alive -= 1;
    co_return std::nullopt;
  }
  if (auto source = lane.schedule->source_failure()) {
    // The file itself failed: re-dialing cannot help, and the receiver is told why.
    co_return SendResult(std::unexpected(co_await end_changed_source(lane.in, *source)));
  }
  lane.alive -= 1;
  lane.live_streams->store(static_cast<std::uint64_t>(std::max<std::int64_t>(lane.alive, 0)));
  const auto remaining = lane.schedule->remaining_chunks.load();
  if (failed && remaining > 0 && lane.redials_left > 0) {
    lane.redials_left -= 1;
    lane.alive += 1;
    lane.live_streams->store(static_cast<std::uint64_t>(lane.alive));
    runtime::emit("multiconnect", runtime::EventLevel::notice,
                  fmt::format("[multiconnect] a subflow dropped mid-file — re-dialing a replacement "
                              "(Phase-5; {} re-dials left)",
                              lane.redials_left));
    lane.start_task();
  } else if (remaining > 0 && lane.alive == 0) {
    const auto until = runtime::now() + kVerdictGrace;
    for (;;) {
      auto r = co_await runtime::select(runtime::on_recv(*lane.in.control), runtime::on_deadline(until));
      if (r.index() == 1) break;
      auto item = std::get<0>(std::move(r));
      if (!item || !*item) break;  // the control stream ended too
      if (auto end = co_await on_control_item(lane, std::move(*item))) co_return std::move(*end);
    }
    co_return SendResult(
        std::unexpected(std::string("connection lost: all bonded subflows dropped before completion")));
  }
  co_return std::nullopt;
}

// Subflows bonded since the last look get data streams of their own while enough chunks remain.
void restripe_new_lanes(DataLane& lane) {
  const std::size_t lanes = transport::lane_count(*lane.in.link);
  if (lanes <= lane.known_lanes) return;
  const auto old = lane.known_lanes;
  lane.known_lanes = lanes;
  const auto remaining = lane.schedule->remaining_chunks.load();
  if (lane.debug)
    runtime::emit("mc-debug", runtime::EventLevel::debug,
                  fmt::format("[mc-debug] bond detected: subflows {}→{} remaining={} alive={}", old, lanes,
                              static_cast<long long>(remaining), static_cast<long long>(lane.alive)));
  if (remaining <= static_cast<std::int64_t>(lane.in.streams_per_subflow)) return;
  const auto room = static_cast<std::uint64_t>(
      std::max<std::int64_t>(static_cast<std::int64_t>(lane.d.stream_cap) - lane.alive, 0));
  const auto add = std::min<std::uint64_t>(room, lane.in.streams_per_subflow * (lanes - old));
  for (std::uint64_t i = 0; i < add; ++i) {
    lane.start_task();
    lane.alive += 1;
  }
  lane.live_streams->store(static_cast<std::uint64_t>(lane.alive));
  if (add > 0)
    runtime::emit("multiconnect", runtime::EventLevel::notice,
                  fmt::format("[multiconnect] a subflow bonded mid-file — re-striped {} more data "
                              "stream(s) onto the bond",
                              add));
}

// A file taken off the offer while it is sent: after the receiver's grace its data streams stop;
// a receiver that has still not answered (paused, or Done for a file it already held) by twice
// the grace is not taking the new catalog, and the file ends with that.
std::optional<SendResult> watch_withdrawal(DataLane& lane, SteadyClock::time_point now) {
  if (!lane.withdrawn_at) {
    if (!lane.in.offered || lane.in.offered()) return std::nullopt;
    lane.withdrawn_at = now;
  }
  if (!lane.withdrawn_stopped && now - *lane.withdrawn_at >= kWithdrawnGrace) {
    lane.withdrawn_stopped = true;
    for (auto& t : lane.tasks) t.abort();
  }
  if (now - *lane.withdrawn_at >= 2 * kWithdrawnGrace) {
    const FileManifest& m = lane.in.manifest;
    return SendResult(std::unexpected(fmt::format("the receiver did not stop {} once it was taken off the offer",
                                                  m.rel_path.empty() ? m.name : m.rel_path)));
  }
  return std::nullopt;
}

// The lane's tick: the silence watch and new subflows.
std::optional<SendResult> on_tick(DataLane& lane) {
  const auto now_tick = runtime::now();
  lane.next_tick += kTick;
  while (lane.next_tick <= now_tick) lane.next_tick += kTick;  // missed ticks are skipped
  if (auto end = watch_withdrawal(lane, now_tick)) return end;
  if (lane.withdrawn_stopped) return std::nullopt;
  if (const auto sent = lane.in.progress->net_bytes.load(std::memory_order_relaxed); sent != lane.seen_net_bytes) {
    lane.seen_net_bytes = sent;
    lane.last_activity = now_tick;
  }
  if (lane.schedule->remaining_chunks.load() > 0 && now_tick - lane.last_activity > lane.silence_limit) {
    return SendResult(std::unexpected(
        fmt::format("connection lost: nothing sent or acknowledged for {} s", lane.silence_limit.count())));
  }
  restripe_new_lanes(lane);
  return std::nullopt;
}

// Runs until the receiver's Done, an error or the end of the lane.
asio::awaitable<SendResult> run_wait_loop(DataLane& lane) {
  // One timer for the whole loop: the frames between two ticks do not re-arm it.
  runtime::Deadline tick(lane.ex);
  for (;;) {
    tick.set(lane.next_tick);
    auto r = co_await runtime::select(runtime::on_recv(*lane.in.control), runtime::on_recv(*lane.results),
                                      runtime::on_deadline(tick));
    std::optional<SendResult> end;
    if (r.index() == 0)
      end = co_await on_control_item(lane, inbox_item(std::move(std::get<0>(r))));
    else if (r.index() == 1)
      end = co_await on_subflow_end(lane, std::get<1>(r).value_or(false));
    else
      end = on_tick(lane);
    if (end) co_return std::move(*end);
  }
}

// Stops the lane's tasks and, when debugging, reports what each link carried.
asio::awaitable<void> drain(DataLane& lane, std::optional<McHeartbeat>& monitor) {
  for (auto& t : lane.tasks) t.abort();
  for (auto& t : lane.tasks) (void)co_await t.join();
  if (lane.auto_level) lane.auto_level->abort();
  if (monitor) monitor->stop();
  if (lane.debug) {
    for (const auto& e : transport::subflow_list(*lane.in.link))
      runtime::emit("mc-debug", runtime::EventLevel::debug,
                    fmt::format("[mc-debug] link '{}': {:.1f} MiB sent", e.label,
                                static_cast<double>(e.bytes) / 1048576.0));
  }
}

asio::awaitable<SendResult> run_data_lane(asio::any_io_executor ex, const SendFileInputs& in, const FilePlan& plan,
                                          FileSchedulePtr schedule, bool debug, std::optional<McHeartbeat>& monitor,
                                          LaneAhead& ahead) {
  DataLane lane{in, plan.d, ex, std::move(schedule), debug};
  start_data_lane(lane, ahead);
  SendResult result = co_await run_wait_loop(lane);
  co_await drain(lane, monitor);
  co_return result;
}

}  // namespace

asio::awaitable<SendResult> send_file(SendFileInputs in) {
  const auto ex = runtime::unstranded(co_await asio::this_coro::executor);
  const FileManifest& m = in.manifest;
  progress_set_text(*in.progress, m.rel_path.empty() ? m.name : m.rel_path);

  const FilePlan plan = plan_file(in);
  const FileDecisions& d = plan.d;
  const bool debug = debug_mc();
  if (debug)
    runtime::emit("mc-debug", runtime::EventLevel::debug,
                  fmt::format("[mc-debug] file start: subflows={} workers={} chunks={}", d.file_lanes,
                              d.total_streams, static_cast<long long>(m.chunk_count)));

  auto resume_seen = std::make_shared<std::atomic<bool>>(false);
  runtime::Task<void> heartbeat;
  if (debug) heartbeat = runtime::spawn(ex, resume_wait_heartbeat(resume_seen));
  struct HeartbeatStop {
    runtime::Task<void>& t;
    ~HeartbeatStop() { t.abort(); }
  } heartbeat_stop{heartbeat};

  LaneAhead ahead;
  if (!d.fec) ahead = prepare_ahead(ex, in, plan);
  // The file against its stamp, on this thread as its first chunk is read (from memory here, for
  // a small file, whose inode and path that read finds cached) or handed to the pool: an fstat and
  // a stat, microseconds, where a trip through the pool would cost two hand-offs between threads
  // and keep the Hello from the packet that acknowledges the receiver's last frame, and waiting
  // for the pool's read would hold the Hello behind it.
  switch (source_now(in.origin, in.source)) {
    case SourceNow::Changed:
      co_return std::unexpected(std::string(kSourceChangedMarker));
    case SourceNow::Deleted:
      if (in.on_source_deleted) in.on_source_deleted();
      break;
    case SourceNow::Unchanged:
      break;
  }
  if (auto announced = co_await announce_file(in, plan); !announced) co_return announced;
  transport::start_background_tasks(*in.link, d.total_streams);
  if (!d.fec) open_ahead(co_await asio::this_coro::executor, in, plan, ahead);

  auto resume = co_await await_resume_state(in);
  if (!resume) co_return std::unexpected(std::move(resume.error()));
  resume_seen->store(true);
  heartbeat.abort();
  if (!bitmap_fits(resume->have_bitmap, m.chunk_count))
    co_return std::unexpected(std::string("receiver sent an invalid resume bitmap"));
  auto schedule = schedule_missing(in, missing_chunks(resume->have_bitmap, m.chunk_count));

  // Beside the runtime, on a thread of its own: a heartbeat on the runtime's timers would go
  // quiet exactly when the runtime stalls. Stopped at the end of the data phase and joined when
  // the file's send ends, however it ends.
  std::optional<McHeartbeat> monitor;
  if (debug) monitor.emplace(schedule, kMcHeartbeatPeriod);

  if (d.fec) co_return co_await run_fec_lane(in, plan, std::move(schedule));
  co_return co_await run_data_lane(ex, in, plan, std::move(schedule), debug, monitor, ahead);
}

asio::awaitable<void> speedtest_filler_writer(std::shared_ptr<TransferProgress> progress,
                                              transport::LinkWriterPtr writer, std::uint64_t count) {
  std::vector<std::uint8_t> buf(kFillerBuf, 0x5A);
  while (count > 0 && !progress->speedtest_cancel_requested.load()) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count, kFillerBuf));
    auto ok = co_await transport::write_all(*writer, std::span<const std::uint8_t>(buf.data(), n));
    if (!ok) break;
    progress->done_bytes.fetch_add(n, std::memory_order_relaxed);
    progress->usage_bytes.fetch_add(n, std::memory_order_relaxed);
    count -= n;
  }
  (void)co_await writer->flush();
  (void)co_await writer->finish();
}

}  // namespace nilvo::agent

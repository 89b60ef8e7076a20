#include "agent/recv/receiver_session.hpp"
#include "runtime/timer.hpp"

#include <chrono>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <variant>

#include "agent/control/control_keepalive.hpp"
#include "agent/control/control_writer.hpp"
#include "agent/recv/catalog_moves.hpp"
#include "agent/recv/control_readers.hpp"
#include "agent/recv/cv_layer_check.hpp"
#include "agent/recv/hello_admission.hpp"
#include "agent/recv/speed_test_receiver.hpp"
#include "agent/base/say.hpp"
#include "agent/sink/manifest_rules.hpp"
#include "agent/sink/sink.hpp"
#include "agent/sink/stream_router.hpp"
#include "core/proto.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/clock.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "transport/quic/connection.hpp"

namespace nilvo::agent {

namespace asio = boost::asio;

namespace {

using SessionResult = std::expected<void, std::string>;

// The end of the sender's control stream while a file was being received.
constexpr std::string_view kSenderGoneMidFile = "control closed: the sender went away mid-file";
// How long a file may still run once the sender's control stream has ended.
constexpr std::chrono::milliseconds kSenderGoneGrace{2000};
// How long a file that was told to stop may take to end by itself (its readers' grace, the
// journal's flush, or the hash and move of a file that was complete) before it is aborted.
constexpr std::chrono::milliseconds kFileStopLimit{60000};
// How often a file taken off the offer is asked again to stop, until it has (and, for the other
// files, a wait that never comes).
constexpr std::chrono::milliseconds kWithdrawnRecheck{200};
constexpr std::chrono::milliseconds kNoRecheck{std::chrono::hours(24)};
// How long a failed session waits for the sender to take in its last frames.
constexpr std::chrono::milliseconds kFailureDrain{3000};
// How long a session the front end let go still waits for the sender's Hellos of the files an
// earlier link saved (a sender waits up to 30 s for a file it is still hashing).
constexpr std::chrono::milliseconds kHeldAnswerWait{35000};
std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// The result of `op`, or none when `due` (if any) came first.
template <class T>
asio::awaitable<std::optional<T>> until_due(asio::awaitable<T> op, std::optional<std::chrono::steady_clock::time_point> due) {
  if (!due) co_return co_await std::move(op);
  co_return co_await runtime::within(std::move(op), *due - runtime::now());
}

// The sender closed the link itself (its QUIC close with its own reason): it ended on purpose.
bool closed_by_sender(const transport::Link& link) {
  auto conn = transport::quic_connection(link);
  if (!conn) return false;
  auto reason = conn->close_reason();
  return reason && reason->kind == transport::quic::CloseReason::Kind::PeerApplication;
}

// The session's next Select, made ready before a file starts so that the file's task writes it
// right behind the file's Done, in the same write, instead of after the driver's turn: the
// order on the wire is the same, and the sender has its next request with the verdict. A
// catalog update during the file that leaves its index out of range takes it back.
struct ReadySelect {
  std::mutex mutex;
  std::optional<std::uint64_t> index;
  std::vector<std::uint8_t> frame;
  bool sent = false;
};

// What the driver hands a running file: the session's pauses, and its own word to stop when the
// sender has gone (a closed channel pauses the file).
struct FilePauses {
  std::optional<runtime::Sender<PauseRequest>> tx;
  bool session_open = true;

  // A pause of the session's channel, or its end, passed on.
  void pass(std::optional<PauseRequest> pause) {
    if (!pause) {
      session_open = false;
      tx.reset();
      return;
    }
    if (tx) (void)tx->try_send(std::move(*pause));
  }
  void stop() { tx.reset(); }
};

// The state of one call of the driver.
struct Driver {
  Driver(ReceiverSessionInputs& inputs, ControlWriterPtr w) : in(inputs), writer(std::move(w)) {}
  ReceiverSessionInputs& in;
  ControlWriterPtr writer;
  Catalog catalog;
  std::deque<std::uint64_t> pending;
  // Every index requested in this session: its count decides whether the override seed applies.
  std::set<std::uint64_t> selected;
  bool request_outstanding = false;
  // The offer's empty folders wait to be made until its first file has been received (a
  // destination refused at that file then leaves no folder of the offer behind), or are made at
  // once when no file is to come.
  bool empty_dirs_due = false;
  std::optional<std::uint64_t> current_index;
  // A file is being received (per_file), and whether the sender took it off the offer meanwhile.
  bool file_running = false;
  bool running_withdrawn = false;
  // Since when the outstanding request has waited for its Hello (seen by the driver's loop).
  std::optional<std::chrono::steady_clock::time_point> asked_at;
  bool peer_info_sent = false;
  bool invite = false;
  EjectedSeedsPtr ejected;
  runtime::Receiver<Catalog> catalog_rx;
  runtime::Receiver<transport::ControlFrame> control_rx;
  // Control frames that came while a file ran, served before the channel's next ones.
  std::deque<transport::ControlFrame> held_frames;
  // Stands in for the catalog channel once its reader has ended: never ready.
  runtime::Sender<Catalog> idle_tx;
  runtime::Receiver<Catalog> idle_rx;
  runtime::Sender<PauseRequest> idle_pauses_tx;
  runtime::Receiver<PauseRequest> idle_pauses_rx;
  bool catalog_closed = false;
  // The session's pause channel is still read by the driver between files; a file asked for
  // whose Hello has not come yet is paused as it begins (a whole pause came first).
  bool pauses_open = true;
  bool pause_next = false;
  std::shared_ptr<ReadySelect> ready_select;
  // Files whose Done went out on this link, not yet shown read by the sender (held_files.hpp).
  std::vector<FileManifest> written_dones;
  // Catalog indices asked for again because an earlier link saved them: their Hellos are answered
  // as held whole.
  std::map<std::uint64_t, FileManifest> held_by_index;
  // Catalog indices asked for again after their held chunks failed the file's hash (once each).
  std::set<std::uint64_t> asked_again;
  // Set by the control reader when the sender finished its side of the control stream.
  std::shared_ptr<std::atomic<bool>> sender_finished = std::make_shared<std::atomic<bool>>(false);
  // The data-stream acceptor of the session (a sender with "redial" tags its data streams):
  // every file's streams are routed by their tag through it, the next file's early streams
  // included. Released (aborted) with the session.
  std::optional<StreamAcceptor> acceptor;

  // The session's stream router for a file with a nonce, started at the first such file. An
  // acceptor that has ended (a failed accept closes its router) is started again, as a file of
  // its own would have.
  StreamRouterPtr router_for(const asio::any_io_executor& ex) {
    if (std::find(catalog.features.begin(), catalog.features.end(), kFeatRedial) == catalog.features.end())
      return nullptr;
    if (acceptor && acceptor->task.is_finished()) acceptor.reset();
    if (!acceptor) acceptor.emplace(spawn_stream_acceptor(ex, in.link));
    return acceptor->router;
  }
  // The next control frame: one held while a file ran first (a Hello's layer can be among
  // them), else the channel's next. Nothing when the control stream has ended.
  asio::awaitable<std::optional<transport::ControlFrame>> next_control_frame() {
    if (!held_frames.empty()) {
      auto held = std::move(held_frames.front());
      held_frames.pop_front();
      co_return held;
    }
    co_return co_await control_rx.recv();
  }
  // Stops the acceptor before something else accepts the link's streams itself.
  asio::awaitable<void> stop_acceptor() {
    if (!acceptor) co_return;
    acceptor->task.abort();
    (void)co_await acceptor->task.join();
    acceptor.reset();
  }

  // A file saved and its Done written: held until the sender shows it read it.
  void saved(const FileManifest& m) {
    if (!in.held) return;
    in.held->note(m);
    written_dones.push_back(m);
  }
  // The sender answered something written after every Done of this link.
  void sender_read_dones() {
    if (in.held) {
      for (const auto& m : written_dones) in.held->confirm(m);
    }
    written_dones.clear();
  }

  void publish() {
    if (in.hooks) {
      publish_catalog(*in.hooks, catalog.files, static_cast<std::uint64_t>(std::max<std::int64_t>(catalog.skipped, 0)),
                      catalog.skipped_names);
    }
  }
  // A whole pause: nothing queued is asked for any more (the Select made ready for after the
  // current file included), and a file asked for that has not begun is paused as it begins.
  void drop_queue() {
    pending.clear();
    if (ready_select) {
      std::lock_guard lock(ready_select->mutex);
      if (!ready_select->sent) ready_select->index.reset();
    }
    if (request_outstanding && !file_running) pause_next = true;
  }
  runtime::Receiver<PauseRequest>& idle_pause_source() { return pauses_open ? in.pause_requests : idle_pauses_rx; }
  void take_catalog(Catalog c) {
    follow_moves(catalog_moves(catalog.files, c.files));
    catalog = std::move(c);
    publish();
  }
  // The indices held for the catalog before name its files in the new one: the queue, the
  // requested count, the held files, the file asked for or being received and the Select made
  // ready for after it (taken back when its file moved or went). A file being received that is
  // no longer offered is to be stopped (per_file).
  void follow_moves(const CatalogMoves& moves) {
    std::deque<std::uint64_t> queued;
    for (auto i : pending) {
      if (auto j = moved_index(moves, i)) queued.push_back(*j);
    }
    pending = std::move(queued);
    std::set<std::uint64_t> asked;
    for (auto i : selected) {
      if (auto j = moved_index(moves, i)) asked.insert(*j);
    }
    selected = std::move(asked);
    std::map<std::uint64_t, FileManifest> held;
    for (auto& [i, m] : held_by_index) {
      if (auto j = moved_index(moves, i)) held.emplace(*j, std::move(m));
    }
    held_by_index = std::move(held);
    if (current_index) {
      if (auto j = moved_index(moves, *current_index)) {
        current_index = *j;
        if (file_running) in.progress->current_index.store(*j + 1);
      } else if (file_running) {
        running_withdrawn = true;
        in.progress->current_index.store(0);
      }
    }
    if (ready_select) {
      std::lock_guard lock(ready_select->mutex);
      if (!ready_select->sent && ready_select->index && moved_index(moves, *ready_select->index) != ready_select->index)
        ready_select->index.reset();
    }
  }
  runtime::Receiver<Catalog>& catalog_source() { return catalog_closed ? idle_rx : catalog_rx; }
  // The session's pause channel while it is open; once closed, one that is never ready.
  runtime::Receiver<PauseRequest>& pauses_source(const FilePauses& file) {
    return file.session_open ? in.pause_requests : idle_pauses_rx;
  }
  // A catalog update from the reader task (already checked).
  void on_catalog(std::optional<Catalog> c) {
    if (!c) {
      catalog_closed = true;
      return;
    }
    take_catalog(std::move(*c));
  }
};

// Writes SpeedTest, runs the test, resets the record. False when the write failed.
asio::awaitable<bool> peer_speed_test(Driver& d, std::int64_t size, std::int64_t streams) {
  auto body = write_speed_test(SpeedTest{size, streams});
  auto written = co_await d.writer->write(MessageKind::SpeedTest, std::string_view(body));
  if (!written) co_return false;
  co_await d.stop_acceptor();
  co_await receive_speed_test(size, static_cast<std::uint64_t>(streams), d.in.link, d.in.progress);
  progress_reset(*d.in.progress);
  co_return true;
}

using FileResult = std::expected<std::string, std::string>;

// The Select send_select would write once the coming file has ended, ready to go with its Done;
// nothing when no index is pending or the first one is out of range now.
std::shared_ptr<ReadySelect> make_ready_select(const Driver& d) {
  if (d.pending.empty() || d.pending.front() >= d.catalog.files.size()) return nullptr;
  Select sel;
  sel.indices = {d.pending.front()};
  sel.all = false;
  sel.features = receiver_features(d.in.hub);
  auto frame = transport::encode_ctrl_frame(static_cast<std::uint8_t>(MessageKind::Select), body_bytes(write_select(sel)));
  if (!frame) return nullptr;
  auto ready = std::make_shared<ReadySelect>();
  ready->index = d.pending.front();
  ready->frame = std::move(*frame);
  return ready;
}

// The file receiver, its result handed over through `out` (closed without one when it fails).
// The file's pause channel is its own, fed by the driver: it outlives the call.
asio::awaitable<void> receive_one_file(ReceiverFileInputs file, std::shared_ptr<runtime::Receiver<PauseRequest>> pauses,
                                       runtime::Sender<FileResult> out) {
  file.pause_requests = pauses.get();
  auto r = co_await run_receiver(std::move(file));
  (void)out.try_send(std::move(r));
}

// The file's own pause channel. Pauses asked for before the file began are dropped here (the
// file's first step no longer sees the session's channel); a session channel already closed
// closes the file's at once.
std::pair<FilePauses, std::shared_ptr<runtime::Receiver<PauseRequest>>> file_pauses(
    runtime::Receiver<PauseRequest>& session) {
  for (;;) {
    auto stale = session.try_recv();
    if (stale) continue;
    auto [tx, rx] = runtime::channel<PauseRequest>(kPauseRequestCapacity);
    FilePauses pauses{std::move(tx), true};
    if (stale.error() != runtime::TryRecvError::empty) pauses.pass(std::nullopt);
    return {std::move(pauses), std::make_shared<runtime::Receiver<PauseRequest>>(std::move(rx))};
  }
}

// Ends a file the driver gives up on (the sender went away or reported an error) the way a pause
// ends it: its readers let go, the journal keeps every chunk it stored, and a file already
// complete is checked and moved into place instead of being cut off half way (the next link
// would ask for it again under a new name). Only a file that does not end by itself within the
// limit is aborted.
asio::awaitable<std::optional<FileResult>> stop_file(runtime::Task<void>& task, FilePauses& pauses,
                                                     runtime::Receiver<FileResult>& done) {
  pauses.stop();
  auto ending = co_await runtime::select(runtime::on_recv(done), runtime::on_sleep(kFileStopLimit));
  if (ending.index() == 0) co_return std::get<0>(std::move(ending));
  task.abort();
  (void)co_await task.join();
  co_return std::nullopt;
}

// How long a held file's untagged data streams are waited for, all of them together.
constexpr std::chrono::seconds kHeldStreamsWait{10};

// Takes `count` streams off the link and drops them, waiting at most kHeldStreamsWait in all.
asio::awaitable<void> drop_streams(transport::Link& link, std::uint64_t count) {
  auto ex = co_await asio::this_coro::executor;
  const auto until = runtime::now() + kHeldStreamsWait;
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto now = runtime::now();
    if (now >= until) co_return;
    auto accept = runtime::spawn(ex, link.accept_bi());
    auto joined = accept.join();
    auto r = co_await runtime::select(runtime::on_await(std::move(joined)), runtime::on_sleep(until - now));
    if (r.index() == 1) {
      accept.abort();
      co_return;
    }
    auto got = std::get<0>(std::move(r));
    if (!got || !*got) co_return;
  }
}

// The Hello of a file an earlier link saved: every chunk is held, and its Done follows at once.
// The sender opens the file's data streams even so (before it reads the ResumeState). Tagged
// ones the session's router parks (and drops here); untagged ones (a sender without "redial")
// are taken off the link here before the Done, which the sender waits for before it goes on to
// the next file, so that file never takes them for its own.
asio::awaitable<std::optional<std::string>> answer_held(Driver& d, const HelloAdmission& admitted,
                                                        const FileManifest& m) {
  auto ex = co_await asio::this_coro::executor;
  StreamRouterPtr router;
  if (!admitted.fec && admitted.file_nonce) router = d.router_for(ex);
  const auto resume = whole_file_resume_state(m.chunk_count);
  if (auto sent = co_await d.writer->write_answer(MessageKind::ResumeState, std::string_view(resume)); !sent)
    co_return "send resume: " + sent.error().message();
  if (!admitted.fec && !router) co_await drop_streams(*d.in.link, admitted.streams);
  const auto done = write_done(Done{true, m.root_hash, {}});
  if (auto sent = co_await d.writer->write_answer(MessageKind::Done, std::string_view(done)); !sent)
    co_return "send done: " + sent.error().message();
  d.written_dones.push_back(m);
  if (router) router->unregister_waiter(*admitted.file_nonce);
  co_return std::nullopt;
}

// The file of the Hello when it stands whole at its place already (a receive begun again into
// the same folder, after an earlier one saved it): that file's path. Nothing otherwise.
asio::awaitable<std::optional<std::filesystem::path>> saved_at_place(Driver& d, const FileManifest& m) {
  auto comps = manifest_components(m);
  if (!comps || m.pending) co_return std::nullopt;
  auto sink = d.in.sink;
  const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(m.size, 0));
  auto look = [sink, comps = std::move(*comps), m] { return sink->saved_copy(comps, m); };
  co_return co_await runtime::run_short(sink->short_file(size), std::move(look));
}

// A file found saved at its place is the saved file: the sender hears it held whole (nothing of
// it travels again), no copy of it is placed beside it, and it counts as saved like one
// received now.
asio::awaitable<std::optional<std::string>> answer_saved(Driver& d, const HelloAdmission& admitted,
                                                         const FileManifest& m, const std::filesystem::path& path) {
  auto& progress = *d.in.progress;
  const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(m.size, 0));
  // The front end tells it as it tells every file of the transfer, though none of its bytes moves.
  progress_set_text(progress, m.rel_path.empty() ? m.name : m.rel_path);
  progress_add_resumed(progress, static_cast<std::uint64_t>(std::max<std::int64_t>(m.chunk_count, 0)), size);
  if (auto failed = co_await answer_held(d, admitted, m)) co_return failed;
  if (d.in.held) d.in.held->note(m);
  say(fmt::format("[receiver] {}: already saved in the destination, kept as it is",
                  m.rel_path.empty() ? m.name : m.rel_path));
  progress.last_file_bytes.store(size);
  progress.last_file_ms.store(0);
  if (d.in.hooks) publish_file_ready(*d.in.hooks, progress, path.string());
  co_return std::nullopt;
}

// Runs one file from its Hello to its end. Returns an error text that ends the session, or
// nothing when the driver goes on (file done or paused).
asio::awaitable<std::optional<std::string>> per_file(Driver& d, const transport::ControlFrame& frame) {
  auto hello = hello_from_json(body_text(frame.body));
  if (!hello) co_return core::sanitize_peer_text(hello.error(), 256);
  AdmissionInputs admission_in{*hello, d.catalog, d.current_index, *d.in.link, *d.in.progress};
  admission_in.hub = d.in.hub;
  admission_in.web_seed_override = d.in.web_seed_override;
  admission_in.selected_count = d.selected.size();
  auto admitted = co_await admit_hello(std::move(admission_in));
  if (!admitted) {
    co_await send_proto_error(*d.writer, admitted.error().proto.code, admitted.error().proto.message);
    co_return admitted.error().error;
  }
  if (d.in.admitted) {
    d.in.admitted->note(static_cast<std::uint64_t>(std::max<std::int64_t>(hello->manifest.chunk_size, 0)),
                        admitted->streams);
  }
  ChunkValues chunk_values;
  if (d.in.use_cv_layer && hello->cv_layer) {
    auto next = co_await d.next_control_frame();
    if (!next) co_return std::string("read cv layer: early eof");
    auto checked = co_await check_cv_layer_frame(*next, *d.writer, hello->manifest);
    if (!checked) co_return checked.error();
    chunk_values = std::move(*checked);
  }
  if (auto it = d.current_index ? d.held_by_index.find(*d.current_index) : d.held_by_index.end();
      it != d.held_by_index.end()) {
    const FileManifest held = std::move(it->second);
    d.held_by_index.erase(it);
    if (is_held_file(hello->manifest, held)) co_return co_await answer_held(d, *admitted, held);
  }
  if (auto saved = co_await saved_at_place(d, hello->manifest))
    co_return co_await answer_saved(d, *admitted, hello->manifest, *saved);

  auto ex = co_await asio::this_coro::executor;
  StreamRouterPtr router;
  if (!admitted->fec) {
    if (admitted->file_nonce)
      router = d.router_for(ex);
    else
      co_await d.stop_acceptor();  // the file's streams are accepted from the link itself
  }
  ReceiverFileInputs file;
  file.admission = std::move(*admitted);
  file.router = std::move(router);
  file.manifest = hello->manifest;
  file.link = d.in.link;
  file.writer = d.writer;
  file.sink = d.in.sink;
  file.progress = d.in.progress;
  file.ejected_seeds = d.ejected;
  file.chunk_values = std::move(chunk_values);
  file.may_ask_again = d.current_index && !d.asked_again.contains(*d.current_index);
  d.ready_select = make_ready_select(d);
  if (auto ready = d.ready_select) {
    file.after_done = [ready](std::vector<std::uint8_t>& out) {
      std::lock_guard lock(ready->mutex);
      if (!ready->index) return;
      out.insert(out.end(), ready->frame.begin(), ready->frame.end());
      ready->sent = true;
    };
  }
  // The file's result comes through a channel, so that no wait beside it can lose it.
  auto [done_tx, done_rx] = runtime::channel<FileResult>(1);
  auto [pauses, file_rx] = file_pauses(d.in.pause_requests);
  auto task = runtime::spawn(ex, receive_one_file(std::move(file), std::move(file_rx), std::move(done_tx)));
  if (std::exchange(d.pause_next, false)) pauses.pass(PauseRequest{});
  // Catalog updates and pauses are served while the file runs, and the control stream is
  // watched: the sender's error, or the end of its control stream, ends the file. Other frames
  // wait for the driver.
  std::optional<FileResult> result;
  std::optional<std::string> given_up;  // why the driver ended the file
  bool sender_gone = false;
  d.file_running = true;
  d.running_withdrawn = false;
  struct NotRunning {
    Driver& d;
    ~NotRunning() { d.file_running = false; }
  } not_running{d};
  for (;;) {
    // A file taken off the offer is paused (what arrived stays for a resume): asked again until
    // the file has taken it, since a pause that comes before the file's first step is dropped.
    const auto recheck = d.running_withdrawn ? kWithdrawnRecheck : kNoRecheck;
    auto r = co_await runtime::select(runtime::on_recv(done_rx), runtime::on_recv(d.catalog_source()),
                                      runtime::on_recv(d.control_rx), runtime::on_recv(d.pauses_source(pauses)),
                                      runtime::on_sleep(recheck));
    if (r.index() == 1) {
      d.on_catalog(std::get<1>(std::move(r)));
      if (d.running_withdrawn) pauses.pass(PauseRequest{});
      continue;
    }
    if (r.index() == 3) {
      auto pause = std::get<3>(std::move(r));
      if (pause && pause->whole) d.drop_queue();
      pauses.pass(std::move(pause));
      continue;
    }
    if (r.index() == 4) {
      if (d.running_withdrawn) pauses.pass(PauseRequest{});
      continue;
    }
    std::optional<FileResult> finished;
    if (r.index() == 0) {
      finished = std::get<0>(std::move(r));
    } else {
      auto frame = std::get<2>(std::move(r));
      if (frame && frame->kind != static_cast<std::uint8_t>(MessageKind::ProtoError)) {
        d.held_frames.push_back(std::move(*frame));
        continue;
      }
      if (frame) {
        given_up = peer_error_text(body_text(frame->body));
        finished = co_await stop_file(task, pauses, done_rx);
      } else {
        // The sender may have ended right after the file's last frame (a verdict it does not
        // wait for): the file gets a moment to finish on its own before it is told to stop. A
        // control stream that broke (reset, timed out) rather than ended is a lost link: no
        // moment is given.
        const auto grace = d.sender_finished->load() ? kSenderGoneGrace : std::chrono::milliseconds(0);
        auto ending = co_await runtime::select(runtime::on_recv(done_rx), runtime::on_sleep(grace));
        if (ending.index() == 1) {
          given_up = std::string(kSenderGoneMidFile);
          sender_gone = true;
          finished = co_await stop_file(task, pauses, done_rx);
        } else {
          finished = std::get<0>(std::move(ending));
        }
      }
    }
    if (!finished) co_return given_up.value_or("file receiver ended abnormally");
    result = std::move(*finished);
    break;
  }
  if (*result) {
    d.saved(hello->manifest);
    // A file that was complete before it could stop is kept, but it is no longer offered: no
    // row is told it is saved (its index now names another file, or none).
    if (d.in.hooks && !d.running_withdrawn) publish_file_ready(*d.in.hooks, *d.in.progress, **result);
    if (sender_gone) co_return std::nullopt;  // the file is whole; the driver sees the end next
  }
  if (given_up) co_return std::move(*given_up);
  if (!*result && result->error() == kAskAgainMarker) {
    // Its held chunks did not hold up: the file is asked for again, first of what is pending.
    if (d.current_index) {
      d.asked_again.insert(*d.current_index);
      d.pending.push_front(*d.current_index);
    }
    co_return std::nullopt;
  }
  if (!*result && result->error() != kPausedMarker) {
    if (d.in.hooks) {
      const auto& m = hello->manifest;
      publish_file_failed(*d.in.hooks, m.rel_path.empty() ? m.name : m.rel_path, result->error());
    }
    co_return result->error();
  }
  co_return std::nullopt;
}

enum class Step { Continue, EndOk };

bool idle(const Driver& d) { return !d.request_outstanding && d.pending.empty(); }

void make_empty_dirs(Driver& d) {
  d.empty_dirs_due = false;
  auto failures = d.in.sink->create_empty_dirs(d.catalog.empty_dirs);
  if (!failures.empty()) progress_add_names(*d.in.progress, failures);
}

// Steps 4-5 after a file: reset, clear the request, ask for the next pending index.
asio::awaitable<Step> after_file(Driver& d) {
  progress_reset(*d.in.progress);
  d.request_outstanding = false;
  d.current_index.reset();
  if (auto ready = std::exchange(d.ready_select, nullptr)) {
    std::lock_guard lock(ready->mutex);
    // The Select that went out with the Done named the front of the queue (nothing takes from it
    // while a file runs).
    if (ready->sent) {
      if (auto it = std::find(d.pending.begin(), d.pending.end(), *ready->index); it != d.pending.end())
        d.pending.erase(it);
      d.request_outstanding = true;
      d.current_index = ready->index;
      co_return Step::Continue;
    }
  }
  auto sel = co_await send_select(d.pending, d.request_outstanding, d.current_index, *d.writer, d.catalog.files.size(),
                                 d.in.hub);
  co_return sel == SelectOutcome::WriteFailed ? Step::EndOk : Step::Continue;
}

asio::awaitable<Step> on_selection(Driver& d, const std::vector<std::uint64_t>& list) {
  std::vector<std::uint64_t> kept;
  std::set<std::uint64_t> seen;
  for (auto i : list) {
    if (i >= d.catalog.files.size() || seen.contains(i)) continue;
    if (std::find(d.pending.begin(), d.pending.end(), i) != d.pending.end()) continue;
    seen.insert(i);
    kept.push_back(i);
  }
  std::sort(kept.begin(), kept.end());
  d.selected.insert(kept.begin(), kept.end());
  const bool any_selection = d.in.folders_with_any_selection;
  // A selection that names no file is still the receiver's answer: the sender hears it (unless
  // a file is under way or queued: its Select is the answer then), and a catalog of empty
  // folders only is received as its folders.
  if (any_selection && kept.empty() && !d.request_outstanding && d.pending.empty()) {
    Select none;
    none.features = receiver_features(d.in.hub);
    auto body = write_select(none);
    auto written = co_await d.writer->write(MessageKind::Select, std::string_view(body));
    if (!written) co_return Step::EndOk;
  }
  if ((any_selection || !kept.empty()) && !d.catalog.empty_dirs.empty()) {
    d.empty_dirs_due = true;
    if (kept.empty() && idle(d)) make_empty_dirs(d);
  }
  d.pending.insert(d.pending.end(), kept.begin(), kept.end());
  auto sel = co_await send_select(d.pending, d.request_outstanding, d.current_index, *d.writer, d.catalog.files.size(),
                                 d.in.hub);
  co_return sel == SelectOutcome::WriteFailed ? Step::EndOk : Step::Continue;
}


// Ends this side of the control stream and lets the sender read everything written so far
// (a last Done, or the ProtoError of a failure) before the link goes: until the sender ends
// its side or `limit` has passed.
// The sender's own account of the failure read meanwhile, when it said that the source changed
// under the send (it answers a chunk that did not match so): the session's error then.
asio::awaitable<std::optional<std::string>> drain_control(Driver& d, std::chrono::milliseconds limit) {
  auto finished = co_await d.writer->finish();
  (void)finished;
  std::optional<std::string> source_changed;
  const auto drain_until = runtime::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(drain_until - runtime::now());
    if (left.count() <= 0) break;
    auto draining = runtime::select(runtime::on_recv(d.control_rx), runtime::on_sleep(left));
    auto got = co_await std::move(draining);
    if (got.index() == 1 || !std::get<0>(got)) break;
    const auto& frame = *std::get<0>(got);
    if (frame.kind != static_cast<std::uint8_t>(MessageKind::ProtoError) || source_changed) continue;
    const auto body = body_text(frame.body);
    if (auto pe = proto_error_from_json(body); pe && pe->message.starts_with(kSourceChangedMessage)) {
      source_changed = peer_error_text(body);
    }
  }
  co_return source_changed;
}

// One frame of the control stream (nothing: the stream ended). The session's result when the
// frame ends it, else nothing.
asio::awaitable<std::optional<SessionResult>> on_control_frame(Driver& d,
                                                               std::optional<transport::ControlFrame> frame) {
  if (!frame) co_return SessionResult{};
  switch (static_cast<MessageKind>(frame->kind)) {
    case MessageKind::Hello: {
      // It answers a Select written after every Done so far: the sender has read them.
      d.sender_read_dones();
      d.asked_at.reset();
      auto err = co_await per_file(d, *frame);
      if (err) co_return fail(std::move(*err));
      if (d.empty_dirs_due) make_empty_dirs(d);
      Step next = co_await after_file(d);
      if (next == Step::EndOk) co_return SessionResult{};
      break;
    }
    case MessageKind::ProtoError:
      co_return fail(peer_error_text(body_text(frame->body)));
    case MessageKind::Catalog: {
      auto c = catalog_from_json(body_text(frame->body));
      if (c && check_catalog(*c) == CatalogCheck::Ok) d.take_catalog(std::move(*c));
      break;
    }
    case MessageKind::EmptyObject: {  // speed-test invitation
      if (!idle(d)) break;
      bool written = co_await peer_speed_test(d, kPeerSpeedTestSize, kPeerSpeedTestStreams);
      if (!written) co_return SessionResult{};
      break;
    }
    case MessageKind::PeerInfo: {
      auto info = peer_info_from_json(body_text(frame->body));
      if (info && is_ip_address_text(info->pub_ip)) progress_set_list(*d.in.progress, info->pub_ip);
      break;
    }
    default:
      break;
  }
  co_return std::nullopt;
}

// The front end let go while files an earlier link saved are still being told to the sender:
// their Hellos are answered first (for at most kHeldAnswerWait), then the session ends. The
// session's result when a frame ended it.
asio::awaitable<std::optional<SessionResult>> finish_held(Driver& d) {
  const auto until = runtime::now() + kHeldAnswerWait;
  while (!d.held_by_index.empty() && d.request_outstanding) {
    if (!d.held_frames.empty()) {
      auto held = std::move(d.held_frames.front());
      d.held_frames.pop_front();
      if (auto end = co_await on_control_frame(d, std::move(held))) co_return end;
      continue;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - runtime::now());
    if (left.count() <= 0) break;
    auto r = co_await runtime::select(runtime::on_recv(d.catalog_source()), runtime::on_recv(d.control_rx),
                                      runtime::on_sleep(left));
    if (r.index() == 2) break;
    if (r.index() == 0) {
      d.on_catalog(std::get<0>(std::move(r)));
      continue;
    }
    if (auto end = co_await on_control_frame(d, std::get<1>(std::move(r)))) co_return end;
  }
  co_return std::nullopt;
}

// Files an earlier link saved that the sender has not confirmed and still offers go to the front
// of the queue, to be answered as held whole (answer_held; a sender whose data streams are not
// tagged included); the others are forgotten (nothing can tell the sender of a file it no longer
// offers).
void queue_held_files(Driver& d) {
  if (!d.in.held) return;
  for (const auto& m : d.in.held->unconfirmed()) {
    std::optional<std::uint64_t> index;
    for (std::uint64_t i = 0; i < d.catalog.files.size() && !index; ++i) {
      if (!d.held_by_index.contains(i) && is_held_file(d.catalog.files[i], m)) index = i;
    }
    if (!index) {
      d.in.held->confirm(m);
      continue;
    }
    d.held_by_index.emplace(*index, m);
    d.pending.push_back(*index);
  }
}

// One list from the front end: the peer speed-test request, or a selection.
asio::awaitable<Step> on_request(Driver& d, const std::vector<std::uint64_t>& list) {
  if (list.size() == 1 && list.front() == kSpeedTestRequest) {
    if (!idle(d)) co_return Step::Continue;
    bool written = co_await peer_speed_test(d, kPeerSpeedTestSize, kPeerSpeedTestStreams);
    co_return written ? Step::Continue : Step::EndOk;
  }
  co_return co_await on_selection(d, list);
}

// The outstanding request has waited for its Hello longer than the sender may take: the sender
// is told, and the session ends.
asio::awaitable<std::optional<SessionResult>> hello_overdue(Driver& d) {
  if (!d.request_outstanding) {
    d.asked_at.reset();
    co_return std::nullopt;
  }
  const auto now = runtime::now();
  if (!d.asked_at) d.asked_at = now;
  if (now - *d.asked_at < d.in.hello_wait) co_return std::nullopt;
  co_await send_proto_error(*d.writer, "bad_frame", "no hello for the requested file");
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d.in.hello_wait).count();
  co_return fail("the sender did not start file " + std::to_string(d.current_index.value_or(0)) +
                 " within " + std::to_string(secs) + " s of its request");
}

asio::awaitable<SessionResult> drive(Driver& d) {
  for (;;) {
    if (auto overdue = co_await hello_overdue(d)) co_return std::move(*overdue);
    if (!d.held_frames.empty()) {
      auto held = std::move(d.held_frames.front());
      d.held_frames.pop_front();
      if (auto end = co_await on_control_frame(d, std::move(held))) co_return std::move(*end);
      continue;
    }
    auto waiting = runtime::select(runtime::on_recv(d.catalog_source()), runtime::on_recv(d.control_rx),
                                   runtime::on_sleep(std::chrono::milliseconds(400)), runtime::on_recv(d.in.session_requests),
                                   runtime::on_recv(d.idle_pause_source()));
    auto r = co_await std::move(waiting);
    switch (r.index()) {
      case 4: {
        // Between files only a whole pause has something to stop: the queue.
        auto pause = std::get<4>(std::move(r));
        if (!pause) d.pauses_open = false;
        else if (pause->whole) d.drop_queue();
        break;
      }
      case 0:
        d.on_catalog(std::get<0>(std::move(r)));
        break;
      case 1: {
        if (auto end = co_await on_control_frame(d, std::get<1>(std::move(r)))) co_return std::move(*end);
        break;
      }
      case 2: {
        if (!d.invite || d.peer_info_sent || !idle(d)) break;
        auto own = progress_optional_text(*d.in.progress);
        if (!own) break;
        auto body = write_peer_info(PeerInfo{*own});
        auto written = co_await d.writer->write(MessageKind::PeerInfo, std::string_view(body));
        if (!written) co_return SessionResult{};
        d.peer_info_sent = true;
        break;
      }
      case 3: {
        auto list = std::get<3>(std::move(r));
        if (!list) {
          if (auto end = co_await finish_held(d)) co_return std::move(*end);
          // Closing drain: let the sender read everything written so far (the last Done) before
          // the link goes. The sender ends its side once it has read this side's end.
          (void)co_await drain_control(d, std::chrono::seconds(5));
          if (d.sender_finished->load()) d.sender_read_dones();
          static constexpr std::string_view kBye = "bye";
          d.in.link->close(0, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(kBye.data()), kBye.size()));
          co_return SessionResult{};
        }
        Step next = co_await on_request(d, *list);
        // Lists that queued up while a file ran are served in this same round, in order, each
        // as a round of its own would serve it: the coming files are then pending when the next
        // one starts, and each Select goes out with the Done before it instead of a round trip
        // after it (a front end that asks for one file per request, as the page does).
        while (next == Step::Continue) {
          auto more = d.in.session_requests.try_recv();
          if (!more) break;  // empty, or closed: the next round ends the session
          next = co_await on_request(d, *more);
        }
        if (next == Step::EndOk) co_return SessionResult{};
        break;
      }
    }
  }
}

// A refusal before the session's readers run (the first Catalog, or the front end's check of
// it): the sender is told why, and has the time to read it before the link goes (a QUIC link
// closed at once drops what it had not sent: the sender would read a closed link, take it for a
// lost one and come back). Ends once the sender ends its side, or after kFailureDrain.
asio::awaitable<SessionResult> refuse_catalog(ControlWriter& writer, transport::LinkReader& reader,
                                              std::string_view code, std::string_view message, std::string error) {
  co_await send_proto_error(writer, code, message);
  (void)co_await writer.finish();
  const auto until = runtime::now() + kFailureDrain;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - runtime::now());
    if (left.count() <= 0) break;
    auto got = co_await runtime::within(transport::read_ctrl_frame(reader), left);
    if (!got || !*got) break;
  }
  co_return fail(std::move(error));
}

}  // namespace

asio::awaitable<SessionResult> run_receiver_session(ReceiverSessionInputs in) {
  auto ex = co_await asio::this_coro::executor;
  // 1. Forget the destination names of an earlier attempt.
  in.sink->clear();
  // 2. The control stream, and 3. the first Catalog, within the catalog wait (a sender opens the
  // stream with its catalog).
  const auto catalog_due = in.catalog_wait ? std::optional(runtime::now() + *in.catalog_wait) : std::nullopt;
  const auto no_catalog = [&in] {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(*in.catalog_wait).count();
    return fail("the sender sent no catalog within " + std::to_string(secs) + " s");
  };
  auto accepting = until_due(in.link->accept_bi(), catalog_due);
  auto accepted = co_await std::move(accepting);
  if (!accepted) co_return no_catalog();
  auto& control = *accepted;
  if (!control) co_return fail(control.error());
  auto writer = ControlWriter::make(std::move(control->writer));
  auto reader = std::move(control->reader);
  auto reading = until_due(transport::read_ctrl_frame(*reader), catalog_due);
  auto got = co_await std::move(reading);
  if (!got) {
    co_await send_proto_error(*writer, "bad_frame", "expected catalog");
    co_return no_catalog();
  }
  auto& first = *got;
  if (!first) co_return fail("read catalog: " + first.error().message());
  // What the sender is told when the first Catalog is refused, and this side's text.
  struct Refusal {
    std::string code, message, error;
  };
  std::optional<Refusal> refusal;
  std::optional<Catalog> catalog;
  // A sender that offers nothing says why in place of its catalog (a file over its account's
  // plan limit stops a command-line send): its words end the session.
  if (first->kind == static_cast<std::uint8_t>(MessageKind::ProtoError)) co_return fail(peer_error_text(body_text(first->body)));
  if (first->kind != static_cast<std::uint8_t>(MessageKind::Catalog)) {
    refusal = Refusal{"bad_frame", "expected catalog", "expected Catalog"};
  } else if (auto read = catalog_from_json(body_text(first->body)); !read) {
    // The sender hears why, or it would take the closed stream for a delivered transfer.
    refusal = Refusal{"bad_catalog", read.error(), read.error()};
  } else {
    catalog = std::move(*read);
    switch (check_catalog(*catalog)) {
      case CatalogCheck::Ok:
        break;
      case CatalogCheck::BadFiles:
        refusal = Refusal{"bad_catalog", "catalog rejected", "bad catalog"};
        break;
      case CatalogCheck::BadEmptyDirs:
        refusal = Refusal{"bad_catalog", "catalog rejected", "bad catalog (empty dirs)"};
        break;
      case CatalogCheck::TooManyFolders:
        refusal = Refusal{"bad_catalog", kTooManyFoldersMessage, kTooManyFoldersError};
        break;
    }
    // The front end's own check (an account's plan limit, for one).
    if (!refusal && in.hooks && in.hooks->check) {
      if (auto refused = in.hooks->check(catalog->files))
        refusal = Refusal{refused->proto.code, refused->proto.message, std::move(refused->error)};
    }
  }
  if (refusal) {
    // Named: GCC 12 destroys temporaries inside a co_await operand twice.
    auto refusing = refuse_catalog(*writer, *reader, refusal->code, refusal->message, refusal->error);
    co_return co_await std::move(refusing);
  }

  Driver d(in, writer);
  d.ejected = in.ejected_seeds ? in.ejected_seeds : std::make_shared<EjectedSeeds>();
  // 4. Report it.
  d.take_catalog(std::move(*catalog));
  // 5. The reader tasks.
  auto [cat_tx, cat_rx] = runtime::channel<Catalog>(kReaderChannelCapacity);
  d.catalog_rx = std::move(cat_rx);
  auto catalog_task = runtime::spawn(ex, catalog_reader_task(in.link, std::move(cat_tx)));
  auto [ctl_tx, ctl_rx] = runtime::channel<transport::ControlFrame>(kReaderChannelCapacity);
  d.control_rx = std::move(ctl_rx);
  auto control_task =
      runtime::spawn(ex, control_reader_task(std::move(reader), std::move(ctl_tx), d.sender_finished, in.link));
  // An HTTPS link's control stream keeps talking, so that a sender that says nothing is noticed.
  auto keep_alive = spawn_control_keep_alive(ex, writer, in.link);
  auto [idle_tx, idle_rx] = runtime::channel<Catalog>(1);
  d.idle_tx = std::move(idle_tx);
  d.idle_rx = std::move(idle_rx);
  auto [idle_pauses_tx, idle_pauses_rx] = runtime::channel<PauseRequest>(1);
  d.idle_pauses_tx = std::move(idle_pauses_tx);
  d.idle_pauses_rx = std::move(idle_pauses_rx);
  // 6. Early Select with this side's features when the sender invites speed tests.
  d.invite = std::find(d.catalog.features.begin(), d.catalog.features.end(), kFeatSpeedTestInvite) !=
             d.catalog.features.end();
  if (d.invite) {
    Select early;
    early.features = receiver_features(in.hub);
    auto body = write_select(early);
    auto written = co_await writer->write(MessageKind::Select, std::string_view(body));
    (void)written;
  }
  // 7. Files an earlier link saved whose Done the sender may have missed are asked for again.
  queue_held_files(d);
  if (auto sel = co_await send_select(d.pending, d.request_outstanding, d.current_index, *writer,
                                      d.catalog.files.size(), in.hub);
      sel == SelectOutcome::WriteFailed) {
    d.held_by_index.clear();
  }

  std::optional<SessionResult> result;
  try {
    result = co_await drive(d);
  } catch (...) {
    keep_alive.abort();
    control_task.abort();
    catalog_task.abort();
    throw;
  }
  keep_alive.abort();
  // A failure this side reported to the sender reaches it before the link is closed.
  if (!*result) {
    if (auto changed = co_await drain_control(d, kFailureDrain)) result = fail(std::move(*changed));
  } else if (in.held && !in.held->empty() && !d.sender_finished->load() && !closed_by_sender(*in.link)) {
    // The link was lost (the sender neither ended its side nor closed it) before the sender
    // confirmed a saved file: a lost connection, so that the next link tells it.
    result = fail(unconfirmed_error(in.held->unconfirmed().size()));
  }
  control_task.abort();
  catalog_task.abort();
  d.catalog_rx.close();
  d.control_rx.close();
  co_return std::move(*result);
}

}  // namespace nilvo::agent

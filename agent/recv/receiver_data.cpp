#include "agent/recv/receiver_data.hpp"
#include "agent/base/say.hpp"
#include "runtime/timer.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <cstdio>
#include <utility>
#include <vector>

#include "agent/base/settings.hpp"
#include "agent/control/chunk_bitmap.hpp"
#include "agent/recv/control_readers.hpp"
#include "agent/recv/receiver_fec.hpp"
#include "agent/sink/chunk_reader.hpp"
#include "agent/sink/stream_router.hpp"
#include "core/crypto.hpp"
#include "core/integrity.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/select.hpp"

namespace nilvo::agent {

namespace asio = boost::asio;

std::uint64_t held_bytes(const FileManifest& m, const std::vector<std::uint8_t>& bitmap) {
  std::uint64_t total = 0;
  for (std::int64_t i = 0; i < m.chunk_count; ++i) {
    if (!bitmap_get(bitmap, static_cast<std::uint64_t>(i))) continue;
    total += static_cast<std::uint64_t>(i + 1 < m.chunk_count ? m.chunk_size : m.size - i * m.chunk_size);
  }
  return total;
}

std::string saved_as(std::string_view display, const std::filesystem::path& placed) {
  const auto cut = display.rfind('/');
  std::string out = cut == std::string_view::npos ? std::string() : std::string(display.substr(0, cut + 1));
  return out + placed.filename().string();
}

namespace {

using FileResult = std::expected<std::string, std::string>;

// The end of a complete file without a chaining-value table, in one job of the blocking pool:
// the partial file forced to disk, the whole-file hash and, when it matches, the journal's
// removal and the move into place. Each step runs only when the one before it succeeded.
struct FinishRun {
  IoResultVoid synced;
  std::optional<std::expected<Hash32, core::IoError>> root;
  std::uint64_t verify_ns = 0;
  std::optional<std::expected<std::filesystem::path, core::IoError>> final_path;
};

FinishRun finish_whole_file(PartialWriterPtr partial, Sink& sink, const Components& comps, const FileManifest& m,
                            ResumeJournal& journal) {
  FinishRun run;
  run.synced = partial->sync();
  if (!run.synced) return run;
  const auto verify_start = runtime::now();
  run.root = sink.hash_open_partial(comps, m, *partial);
  partial.reset();
  run.verify_ns = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(runtime::now() - verify_start).count());
  if (*run.root && core::constant_time_equal(**run.root, m.root_hash)) {
    (void)journal_remove(journal);
    run.final_path = sink.finalize(comps);
  }
  return run;
}

// What the write-out job that ended the file (FileFinish) found; read once its run is over.
struct EarlyEnd {
  PartialWriterPtr partial;  // handed to the run; let go by whichever party ends the file
  std::optional<FinishRun> run;
  std::optional<std::string> thrown;  // the run ended by an exception instead
};

// The state the chunk producers of one file share. Readers still running when the file is
// over only wait for their stream's end (or a late copy of a chunk the file holds): they are
// stopped with it, through their stop channels (closed when the last sender goes), not aborted:
// an abort would throw through every reader and its helper tasks, once per file on the normal
// path. Each then ends at its next look, lets go of its stream and runs on detached.
struct Producers {
  CvTablePtr cv_table;
  InFlightSetPtr in_flight = std::make_shared<InFlightSet>();
  FailureSlotPtr failure = std::make_shared<FailureSlot>();
  DoneSignalPtr done = std::make_shared<DoneSignal>();
  AckBacklogPtr acks = std::make_shared<AckBacklog>();
  std::int64_t stop_after = fault_injection().stop_after_chunks;
  std::vector<runtime::Task<void>> readers;
  std::vector<runtime::Sender<std::monostate>> stops;  // one per reader
  // Set by arm_finish: the stream readers' job of the last chunk may end the file itself.
  FileFinishPtr finish;
  std::shared_ptr<EarlyEnd> early;
  std::optional<bool> job_ends;  // job_ends_file's answer, once asked

  Producers() = default;
  Producers(const Producers&) = delete;
  Producers& operator=(const Producers&) = delete;
  ~Producers() { stops.clear(); }
};

ChunkReaderInputs reader_inputs(ReceiverFileInputs& in, FileState& st, Producers& pr, DataStream stream) {
  ChunkReaderInputs r;
  r.stream = std::move(stream);
  r.manifest = st.manifest;
  r.codec = in.admission.codec;
  r.file = st.partial;
  r.journal = st.journal;
  r.in_flight = pr.in_flight;
  r.cv_layer = in.chunk_values;
  r.cv_table = pr.cv_table;
  r.progress = in.progress;
  r.control = in.writer;
  r.failure = pr.failure;
  r.done = pr.done;
  r.acks = pr.acks;
  r.stop_after = pr.stop_after;
  r.finish = pr.finish;
  r.short_commit = in.sink->short_file(static_cast<std::uint64_t>(st.manifest.size));
  r.short_finish = in.sink->short_sync(static_cast<std::uint64_t>(st.manifest.size));
  auto [stop_tx, stop_rx] = runtime::channel<std::monostate>(1);
  pr.stops.push_back(std::move(stop_tx));
  r.stop = std::make_shared<runtime::Receiver<std::monostate>>(std::move(stop_rx));
  return r;
}

// A file verified by its whole-file hash (no chaining-value table) and without the test's
// interruption is ended by the write-out job of its last chunk, in that job (FileFinish): the
// same steps in the same order as finish_whole_file below always takes (forced to disk, hashed,
// journal removed, moved into place), one hand-over to the blocking pool fewer per file.
void arm_finish(ReceiverFileInputs& in, FileState& st, Producers& pr) {
  auto early = std::make_shared<EarlyEnd>();
  early->partial = st.partial;
  pr.early = early;
  pr.finish = std::make_shared<FileFinish>(
      [early, sink = in.sink, comps = st.components, m = st.manifest, journal = st.journal] {
        try {
          early->run = finish_whole_file(std::move(early->partial), *sink, comps, m, *journal);
        } catch (const std::exception& e) {
          early->thrown = e.what();
        }
      });
}

// Whether the job of the file's last chunk took the file's end. Then the file is complete
// (every chunk was marked before) and its end is that job's, whatever came meanwhile (a pause,
// another stream's failure, a lost stream); otherwise the end is the receiver's from now on
// and no job touches it. Asked once; later calls give the same answer.
bool job_ends_file(Producers& pr) {
  if (!pr.job_ends) {
    pr.job_ends = pr.finish && !pr.finish->take();
    if (pr.finish && !*pr.job_ends) pr.early->partial.reset();
  }
  return *pr.job_ends;
}

asio::awaitable<void> await_all(std::vector<runtime::Task<void>>& tasks) {
  for (auto& t : tasks) {
    auto joined = co_await t.join();
    (void)joined;
  }
}

// Waits for the readers at most `grace`; aborts those still running when it passes.
asio::awaitable<void> join_within(std::vector<runtime::Task<void>>& tasks, std::chrono::milliseconds grace) {
  auto all = await_all(tasks);
  auto waiting = runtime::select(runtime::on_await(std::move(all)), runtime::on_sleep(grace));
  auto r = co_await std::move(waiting);
  if (r.index() == 1) {
    for (auto& t : tasks) t.abort();
    co_await await_all(tasks);
  }
}

// Once the file is complete: waits, at most `grace`, until every Ack the readers queued is on
// the control stream. The readers themselves may still wait for the ends of their streams,
// which the sender sends only once it has those Acks; the file's answer does not wait for that
// round trip.
asio::awaitable<void> settle_acks(AckBacklog& acks, std::chrono::milliseconds grace) {
  if (acks.empty()) co_return;
  auto settled = acks.wait_empty_until(runtime::now() + grace);
  co_await std::move(settled);
}

asio::awaitable<void> flush_journal(ResumeJournalPtr journal, const char* when) {
  auto job = [journal] { return journal_flush(*journal); };
  auto r = co_await runtime::run_blocking(std::move(job));
  if (!r)
    say(fmt::format("[recv] journal flush ({}) failed \u2014 resume may lose progress: {}", when, r.error().message()));
}

asio::awaitable<void> drop_partial(ReceiverFileInputs& in, FileState& st);

// What a file that ended short of whole left for a later attempt: its journal is written (the
// last one written stays when this write fails), and the user is told what is kept and where.
// A file that holds no chunk leaves nothing behind: its partial file (sized to the file, all
// holes) and an empty journal would serve no attempt.
asio::awaitable<void> keep_for_resume(ReceiverFileInputs& in, FileState& st, const char* when) {
  if (journal_marked_count(*st.journal) == 0) {
    co_await drop_partial(in, st);
    co_return;
  }
  co_await flush_journal(st.journal, when);
  const auto held = journal_marked_count(*st.journal);
  auto journal_path = st.journal->journal_path;
  auto sink = in.sink;
  auto comps = st.components;
  auto look = [journal_path, sink, comps]() -> std::pair<std::string, bool> {
    std::error_code ec;
    auto dest = sink->reserved_path(comps);
    return {dest ? core::partial_path(*dest).string() : std::string(), std::filesystem::exists(journal_path, ec)};
  };
  const auto [partial, journalled] = co_await runtime::run_blocking(std::move(look));
  const auto& m = st.manifest;
  const std::string display = m.rel_path.empty() ? m.name : m.rel_path;
  if (!journalled) {
    say(fmt::format("[recv] {}: no resume journal could be written beside {}: a later attempt starts the file over",
                    display, partial));
    co_return;
  }
  say(fmt::format("[recv] {}: {}/{} chunk(s) kept for a later attempt in {} (resume journal {})", display, held,
                  m.chunk_count, partial, journal_path.string()));
}

// Drops the partial file and its journal: nothing in them can serve a later attempt.
asio::awaitable<void> drop_partial(ReceiverFileInputs& in, FileState& st) {
  auto journal_path = st.journal->journal_path;
  auto sink = in.sink;
  auto comps = st.components;
  st.partial.reset();
  auto drop_job = [journal_path, sink, comps] {
    if (auto r = remove_file_if_exists(journal_path); !r)
      say("[recv] could not drop the resume journal of a file not kept: " + r.error().message());
    if (auto r = sink->discard(comps); !r) say("[recv] could not drop the partial file of a file not kept: " + r.error().message());
  };
  co_await runtime::run_blocking(std::move(drop_job));
}

// The refusals of what the sender sent: a chunk that fails its hash, or a frame that names no
// chunk of the file or does not decode to one. The chunks this sender stored are only as good as
// its word (each was checked against the hash it sent with it), and no later attempt can build on
// them.
bool refuses_sender_data(std::string_view code) { return code == "hash_mismatch" || code == "bad_frame"; }

// A file the link failed under (its FEC lane, or accepting its streams): the chunks it stored
// stay claimed on disk for the next attempt, as on every other ending short of the whole file.
asio::awaitable<FileResult> kept_for_later(ReceiverFileInputs& in, FileState& st, std::string error) {
  co_await keep_for_resume(in, st, "error path");
  co_return std::unexpected(std::move(error));
}

// A paused file: its journal is written, then whoever asked for the pause hears what it keeps.
asio::awaitable<FileResult> pause_end(FileState& st) {
  co_await flush_journal(st.journal, "pause");
  if (auto ticket = std::exchange(st.pause_ticket, nullptr)) ticket->kept(held_bytes(st.manifest, journal_bitmap(*st.journal)));
  co_return std::unexpected(std::string(kPausedMarker));
}

// The ticket of a pause taken from the file's pause channel (none when the channel closed).
void take_pause(FileState& st, std::optional<PauseRequest>& pause) {
  if (pause) st.pause_ticket = std::move(pause->ticket);
}

// Closes `ended` (by letting go of its one sender) once the link has ended.
asio::awaitable<void> close_at_link_end(transport::LinkPtr link, runtime::Sender<std::monostate> ended) {
  auto waiting = link->closed();
  co_await std::move(waiting);
  ended.reset();
}

// Aborts a helper task when its owner leaves, however it leaves.
struct StopOnExit {
  runtime::Task<void>& task;
  ~StopOnExit() { task.abort(); }
};

// How router mode ended.
enum class RouterEnd { Ended, Paused, Stalled };

// Router mode: every stream tagged with the file's nonce is read until the file is complete,
// the producers are done, the queue closes, a pause arrives or the link has ended (no stream
// can come any more: the file is not waited for until the stall time-out).
asio::awaitable<RouterEnd> router_mode(ReceiverFileInputs& in, FileState& st, Producers& pr, StreamRouter& router,
                                  const StreamTag& tag, const DataPhaseTimings& timings) {
  auto ex = co_await asio::this_coro::executor;
  auto streams = router.register_waiter(tag);
  // The link's end: watched by the router's acceptor for the whole session when the router has
  // one, else by a task of this file. As a branch of the select below it would start a task
  // anew at every stream.
  auto [link_tx, own_link_ended] = runtime::channel<std::monostate>(1);
  runtime::Task<void> link_watch;
  runtime::Receiver<std::monostate>* link_ended = router.link_ended();
  if (!link_ended) {
    link_watch = runtime::spawn(ex, close_at_link_end(in.link, std::move(link_tx)));
    link_ended = &own_link_ended;
  }
  StopOnExit stop_link_watch{link_watch};
  bool paused = false;
  bool stalled = false;
  bool link_gone = false;  // no stream of the link brings anything any more
  std::uint64_t stored = journal_marked_count(*st.journal);
  auto last_stored = runtime::now();
  for (;;) {
    if (journal_complete(*st.journal)) break;
    auto waiting = runtime::select(runtime::on_recv(streams), runtime::on_recv(pr.done->ended()),
                                   runtime::on_recv(*in.pause_requests), runtime::on_sleep(timings.stall_check),
                                   runtime::on_recv(*link_ended));
    auto r = co_await std::move(waiting);
    if (r.index() == 0) {
      auto stream = std::get<0>(std::move(r));
      if (!stream) break;
      std::erase_if(pr.readers, [](const runtime::Task<void>& t) { return t.is_finished(); });
      pr.readers.push_back(spawn_chunk_stream_reader(ex, reader_inputs(in, st, pr, std::move(*stream))));
      last_stored = runtime::now();
      continue;
    }
    if (r.index() == 3) {
      // The stall watch: chunks stored since the last look, or readers still at work, keep
      // the file going; a file with neither for the chunk time-out is given up.
      if (const auto now_stored = journal_marked_count(*st.journal); now_stored != stored) {
        stored = now_stored;
        last_stored = runtime::now();
        continue;
      }
      std::erase_if(pr.readers, [](const runtime::Task<void>& t) { return t.is_finished(); });
      if (!pr.readers.empty() || runtime::now() - last_stored < timings.stall) continue;
      say(fmt::format("[recv] no data for {}s and no stream left; giving the file up",
                       std::chrono::duration_cast<std::chrono::seconds>(timings.stall).count()));
      stalled = true;
      break;
    }
    if (r.index() == 2 && !job_ends_file(pr)) {
      paused = true;
      take_pause(st, std::get<2>(r));
    }
    link_gone = r.index() == 4;
    break;
  }
  router.unregister_waiter(tag);
  pr.done->set();
  // Paused: no reader takes another chunk (what the link still brings is dropped), so nothing
  // is written once the pause is taken but the chunks already being written.
  if (paused) pr.stops.clear();
  if (paused) co_await send_proto_error(*in.writer, kPausedCode, "paused by client");
  if (!paused && journal_complete(*st.journal)) {
    co_await settle_acks(*pr.acks, timings.reader_grace);
  } else {
    // Readers of a link that has ended wait for nothing: no grace.
    co_await join_within(pr.readers, link_gone ? std::chrono::milliseconds(0) : timings.reader_grace);
  }
  if (paused) co_return RouterEnd::Paused;
  co_return stalled && !journal_complete(*st.journal) ? RouterEnd::Stalled : RouterEnd::Ended;
}

// Direct mode: the file's streams are accepted from the link itself. True when paused.
asio::awaitable<std::expected<bool, std::string>> direct_mode(ReceiverFileInputs& in, FileState& st, Producers& pr,
                                                              const DataPhaseTimings& timings) {
  auto ex = co_await asio::this_coro::executor;
  for (std::uint64_t i = 0; i < in.admission.streams; ++i) {
    auto accept = runtime::spawn(ex, in.link->accept_bi());
    auto joined = accept.join();
    auto waiting = runtime::select(runtime::on_await(std::move(joined)), runtime::on_sleep(timings.stream_wait));
    auto r = co_await std::move(waiting);
    if (r.index() == 1) {
      accept.abort();
      break;
    }
    auto got = std::get<0>(std::move(r));
    if (!got) break;
    if (!*got) co_return std::unexpected(got->error());
    auto stream = std::move(**got);
    stream.writer.reset();
    pr.readers.push_back(spawn_chunk_stream_reader(ex, reader_inputs(in, st, pr, std::move(stream.reader))));
  }
  auto all = await_all(pr.readers);
  auto waiting = runtime::select(runtime::on_await(std::move(all)), runtime::on_recv(*in.pause_requests));
  auto r = co_await std::move(waiting);
  if (r.index() == 0) co_return false;
  if (job_ends_file(pr)) {
    // Too late for the pause: the file is whole and being put in place.
    co_await join_within(pr.readers, timings.reader_grace);
    co_return false;
  }
  take_pause(st, std::get<1>(r));
  pr.stops.clear();  // no further chunk is written (as in router mode)
  co_await send_proto_error(*in.writer, kPausedCode, "paused by client");
  co_await join_within(pr.readers, timings.reader_grace);
  co_return true;
}

asio::awaitable<std::expected<Hash32, std::string>> root_hash(ReceiverFileInputs& in, FileState& st, Producers& pr) {
  const FileManifest& m = st.manifest;
  if (!pr.cv_table) {
    auto sink = in.sink;
    auto comps = st.components;
    auto job = [sink, comps, m] { return sink->hash_file_blake3(comps, m); };
    auto h = co_await runtime::run_blocking(std::move(job));
    if (!h) co_return std::unexpected("root hash: " + h.error().message());
    co_return *h;
  }
  core::CvTable table;
  {
    std::lock_guard lock(pr.cv_table->mutex);
    table = std::move(pr.cv_table->entries);
    pr.cv_table->entries.assign(table.size(), std::nullopt);
  }
  std::vector<std::uint64_t> absent;
  for (std::uint64_t i = 0; i < table.size(); ++i) {
    if (!table[i]) absent.push_back(i);
  }
  std::optional<core::ChunkSource> source;
  if (!absent.empty()) {
    auto dest = in.sink->reserved_path(st.components);
    if (!dest) co_return std::unexpected("root hash: reopen partial: " + dest.error().message());
    auto geometry = core::ChunkGeometry{static_cast<std::uint64_t>(m.size), static_cast<std::uint64_t>(m.chunk_size),
                                        static_cast<std::uint64_t>(m.chunk_count)};
    auto opened = core::open_chunk_source(core::partial_path(*dest), geometry);
    if (!opened) co_return std::unexpected("root hash: reopen partial: " + opened.error().message());
    source = std::move(*opened);
  }
  std::expected<Hash32, std::string> root;
  try {
    auto job = [&] { return core::root_hash_task(source ? &*source : nullptr, absent, table); };
    root = co_await runtime::run_blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return std::unexpected(fmt::format("cv root task: {}", e.what()));
  }
  if (!root) co_return std::unexpected("root hash: " + root.error());
  co_return *root;
}

// A complete file's verdict: the root hash it was found to have and, when that matches the
// manifest, the outcome of moving it into place.
struct Verified {
  Hash32 root{};
  std::optional<std::expected<std::filesystem::path, core::IoError>> final_path;
};

// The verdict of a finish_whole_file run: kept (journal flushed) when it could not force the
// file to disk or hash it.
asio::awaitable<std::expected<Verified, std::string>> verdict_of(ReceiverFileInputs& in, FileState& st, FinishRun run) {
  auto kept = [&in, &st](std::string text) -> asio::awaitable<std::expected<Verified, std::string>> {
    co_await keep_for_resume(in, st, "final");
    co_return std::unexpected(std::move(text));
  };
  if (!run.synced) co_return co_await kept("sync: " + run.synced.error().message());
  in.progress->root_hash_ns.fetch_add(run.verify_ns);
  if (!*run.root) co_return co_await kept("root hash: " + run.root->error().message());
  Verified v;
  v.root = **run.root;
  v.final_path = std::move(run.final_path);
  co_return v;
}

// The verdict of the end that the job of the file's last chunk ran (job_ends_file).
asio::awaitable<std::expected<Verified, std::string>> early_verdict(ReceiverFileInputs& in, FileState& st,
                                                                    Producers& pr) {
  auto waiting = pr.finish->wait_over();
  co_await std::move(waiting);
  st.partial.reset();
  if (!pr.early->run) {
    co_await keep_for_resume(in, st, "final");
    co_return std::unexpected("finish: " + pr.early->thrown.value_or("ended abnormally"));
  }
  co_return co_await verdict_of(in, st, std::move(*pr.early->run));
}

// The journal is written only when a complete file cannot be finished (it could not be forced
// to disk or hashed): on success it is removed right after the hash check, and writing it
// first would cost two forced writes per file for nothing. Flushed on the failure, it keeps
// every stored chunk for a later attempt.
asio::awaitable<std::expected<Verified, std::string>> verify_and_place(ReceiverFileInputs& in, FileState& st,
                                                                       Producers& pr) {
  const FileManifest& m = st.manifest;
  auto kept = [&in, &st](std::string text) -> asio::awaitable<std::expected<Verified, std::string>> {
    co_await keep_for_resume(in, st, "final");
    co_return std::unexpected(std::move(text));
  };
  auto journal_path = st.journal->journal_path;
  auto sink = in.sink;
  auto comps = st.components;
  Verified v;
  if (!pr.cv_table) {
    auto finish_job = [partial = std::move(st.partial), sink, comps, m, journal = st.journal]() mutable {
      return finish_whole_file(std::move(partial), *sink, comps, m, *journal);
    };
    FinishRun run = co_await runtime::run_blocking(std::move(finish_job));
    co_return co_await verdict_of(in, st, std::move(run));
  }
  auto partial = std::move(st.partial);
  auto sync_job = [partial] { return partial->sync(); };
  auto synced = co_await runtime::run_blocking(std::move(sync_job));
  if (!synced) co_return co_await kept("sync: " + synced.error().message());
  partial.reset();
  auto verify_start = runtime::now();
  auto root = co_await root_hash(in, st, pr);
  if (!root) co_return co_await kept(root.error());
  in.progress->root_hash_ns.fetch_add(static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(runtime::now() - verify_start).count()));
  v.root = *root;
  if (core::constant_time_equal(v.root, m.root_hash)) {
    auto finish_job = [journal = st.journal, sink, comps] {
      (void)journal_remove(*journal);
      return sink->finalize(comps);
    };
    v.final_path = co_await runtime::run_blocking(std::move(finish_job));
  }
  co_return v;
}

// The verdict on a file whose hash did not match: the partial file and the journal are dropped,
// and the sender gets Done (ok false) with the ProtoError right behind it.
asio::awaitable<FileResult> answer_mismatch(ReceiverFileInputs& in, FileState& st, Producers& pr, const Hash32& root) {
  auto journal_path = st.journal->journal_path;
  auto sink = in.sink;
  auto comps = st.components;
  auto drop_job = [journal_path, sink, comps] {
    if (auto r = remove_file_if_exists(journal_path); !r)
      say("[recv] could not drop the resume journal of an unverified file: " + r.error().message());
    if (auto r = sink->discard(comps); !r) say("[recv] could not drop the unverified partial: " + r.error().message());
  };
  co_await runtime::run_blocking(std::move(drop_job));
  {
    auto guard = co_await in.writer->mutex().lock();
    pr.acks->end();
    auto done_body = write_done(Done{false, root, "root hash mismatch"});
    auto err_body = write_proto_error(ProtoError{"hash_mismatch", "whole-file root hash mismatch"});
    auto& raw = in.writer->raw();
    auto a = co_await transport::write_ctrl_frame(raw, MessageKind::Done, body_bytes(done_body));
    if (a) {
      auto b = co_await transport::write_ctrl_frame(raw, MessageKind::ProtoError, body_bytes(err_body));
      (void)b;
    }
    auto f = co_await transport::flush(raw);
    (void)f;
  }
  co_return std::unexpected(std::string("whole-file root hash mismatch"));
}

asio::awaitable<FileResult> answer(ReceiverFileInputs& in, FileState& st, Producers& pr,
                                   std::expected<Verified, std::string> verified);

asio::awaitable<FileResult> complete(ReceiverFileInputs& in, FileState& st, Producers& pr) {
  if (job_ends_file(pr)) co_return co_await answer(in, st, pr, co_await early_verdict(in, st, pr));
  auto failure = co_await pr.failure->get();
  if (failure) {
    if (refuses_sender_data(failure->code)) {
      co_await drop_partial(in, st);
    } else {
      co_await keep_for_resume(in, st, "error path");
    }
    co_await send_proto_error(*in.writer, failure->code, failure->message);
    co_return std::unexpected(fmt::format("{}: {}", failure->code, failure->message));
  }
  if (!journal_complete(*st.journal)) {
    co_await keep_for_resume(in, st, "incomplete");
    co_await send_proto_error(*in.writer, "io_error", "incomplete transfer");
    co_return std::unexpected(std::string("incomplete transfer"));
  }
  co_return co_await answer(in, st, pr, co_await verify_and_place(in, st, pr));
}

// The answer to a complete file's verdict: Done when it is in place, the mismatch's answer, or
// the failure's text.
// A whole file whose hash did not match while it held chunks of an earlier attempt: those
// chunks (which nothing of this attempt checked: the journal, or the chunk, may have been changed
// since) are forgotten and the file is asked for again, the rest of it kept. The sender hears a
// pause, which ends its file without a failure.
asio::awaitable<FileResult> ask_again(ReceiverFileInputs& in, FileState& st, Producers& pr) {
  journal_forget(*st.journal, st.held_at_start);
  co_await flush_journal(st.journal, "held chunks forgotten");
  const auto& m = st.manifest;
  say(fmt::format("[recv] {}: the whole file did not match its hash; the {} chunk(s) held from an earlier attempt "
                  "are asked for again",
                  m.rel_path.empty() ? m.name : m.rel_path, bitmap_count(st.held_at_start)));
  {
    auto guard = co_await in.writer->mutex().lock();
    pr.acks->end();
  }
  co_await send_proto_error(*in.writer, kPausedCode, "paused by client");
  co_return std::unexpected(std::string(kAskAgainMarker));
}

asio::awaitable<FileResult> answer(ReceiverFileInputs& in, FileState& st, Producers& pr,
                                   std::expected<Verified, std::string> verified) {
  const FileManifest& m = st.manifest;
  if (!verified) co_return std::unexpected(std::move(verified.error()));
  if (!verified->final_path) {
    if (in.may_ask_again && bitmap_count(st.held_at_start) > 0) co_return co_await ask_again(in, st, pr);
    co_return co_await answer_mismatch(in, st, pr, verified->root);
  }
  auto& final_path = *verified->final_path;
  if (!final_path) {
    // The sender hears that the file was not saved: nothing of it counts as delivered.
    co_await send_proto_error(*in.writer, "io_error", "cannot place the received file");
    co_return std::unexpected("finalize: " + final_path.error().message());
  }
  // The name may have changed as the file was placed (something took it meanwhile).
  progress_file_saved_as(*in.progress, m.rel_path.empty() ? m.name : m.rel_path,
                         saved_as(m.rel_path.empty() ? m.name : m.rel_path, *final_path));
  // No Ack of this file may follow its Done (the sender would take it for its next file's); the
  // session's next Select, when it has one ready, goes out in the same write.
  auto body = write_done(Done{true, verified->root, {}});
  auto sent = co_await in.writer->write_with(MessageKind::Done, body, [&](std::vector<std::uint8_t>& out) {
    pr.acks->end();
    if (in.after_done) in.after_done(out);
  });
  // A Done that cannot go out any more (the link went while the file was checked and moved)
  // leaves the file in place all the same: it is saved, the session meets the lost link at its
  // next step, and the next link tells the sender (agent/recv/held_files.hpp).
  (void)sent;
  in.progress->last_file_bytes.store(static_cast<std::uint64_t>(m.size));
  const auto took = runtime::now() - st.start;
  in.progress->last_file_ms.store(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  in.progress->last_file_us.store(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
  co_return final_path->string();
}

}  // namespace

asio::awaitable<FileResult> receive_file_data(ReceiverFileInputs& in, FileState& st) {
  DataPhaseTimings timings;
  Producers pr;
  if ((in.admission.cv || in.chunk_values) && st.manifest.chunk_count >= 2)
    pr.cv_table = std::make_shared<CvTable>(static_cast<std::size_t>(st.manifest.chunk_count));
  // A missing pause channel never pauses.
  auto [never_tx, never_rx] = runtime::channel<PauseRequest>(1);
  if (!in.pause_requests) in.pause_requests = &never_rx;

  // A. Mode choice.
  if (in.admission.fec) {
    FecFileShares shares{pr.cv_table, pr.in_flight, pr.failure, pr.done, pr.stop_after};
    auto fec = co_await receive_fec_data(in, st, std::move(shares));
    if (!fec) co_return co_await kept_for_later(in, st, std::move(fec.error()));
    if (*fec) co_return co_await pause_end(st);
    co_return co_await complete(in, st, pr);
  }
  if (!pr.cv_table && pr.stop_after <= 0) arm_finish(in, st, pr);
  bool paused = false;
  bool stalled = false;
  std::optional<StreamAcceptor> own_acceptor;
  StreamRouterPtr router = in.router;
  if (!router && in.admission.file_nonce) {
    own_acceptor.emplace(spawn_stream_acceptor(co_await asio::this_coro::executor, in.link));
    router = own_acceptor->router;
  }
  if (router && in.admission.file_nonce) {
    const RouterEnd end = co_await router_mode(in, st, pr, *router, *in.admission.file_nonce, timings);
    paused = end == RouterEnd::Paused;
    stalled = end == RouterEnd::Stalled;
  } else {
    auto r = co_await direct_mode(in, st, pr, timings);
    if (!r) {
      if (!job_ends_file(pr)) co_return co_await kept_for_later(in, st, std::move(r.error()));
      co_await join_within(pr.readers, timings.reader_grace);  // their Acks precede the Done
    }
    paused = r && *r;
  }
  if (own_acceptor) {
    // Stopped for good before the file is answered: the sender opens its next file's streams as
    // soon as it has the answer, and an acceptor still running could take one of them into this
    // file's router, where nobody would read it.
    own_acceptor->task.abort();
    (void)co_await own_acceptor->task.join();
    own_acceptor.reset();
  }
  if (paused) co_return co_await pause_end(st);
  // No stream and no chunk for the chunk time-out: the link is as good as lost. The sender is
  // not told "incomplete transfer" (an io_error it would end the transfer on for good); the
  // session ends as on a lost link, and the next link resumes from the journal.
  if (stalled && !job_ends_file(pr)) {
    co_return co_await kept_for_later(
        in, st, fmt::format("connection lost: no data for {}s",
                        std::chrono::duration_cast<std::chrono::seconds>(timings.stall).count()));
  }
  co_return co_await complete(in, st, pr);
}

}  // namespace nilvo::agent

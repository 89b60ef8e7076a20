#include "agent/send/sender_session.hpp"
#include "core/format_bytes.hpp"

#include "agent/base/settings.hpp"
#include "runtime/executor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <set>
#include <span>
#include <unordered_set>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/base/sas_gate.hpp"
#include "agent/control/control_keepalive.hpp"
#include "agent/progress/bandwidth_throttle.hpp"
#include "agent/send/catalog_send.hpp"
#include "agent/send/peer_features.hpp"
#include "core/classify.hpp"
#include "core/crypto.hpp"
#include "core/strict_json.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"
#include "transport/live_links.hpp"

namespace nilvo::agent {

namespace asio = boost::asio;
using transport::ControlFrame;
using transport::IoResult;
using transport::MessageKind;

namespace {

constexpr auto kPollPeriod = std::chrono::milliseconds(200);
constexpr auto kPendingWait = std::chrono::seconds(30);
constexpr std::int64_t kMaxSpeedTest = 1'073'741'824;


// The receiver's control frames but its keep-alives; a read failure (also the receiver of an
// HTTPS link falling silent) is the last item.
asio::awaitable<void> control_reader(transport::LinkReaderPtr reader, runtime::Sender<IoResult<ControlFrame>> out,
                                     transport::LinkPtr link) {
  ControlWatch watch(link);
  const std::shared_ptr<transport::LinkReader> shared = std::move(reader);
  for (;;) {
    auto frame = co_await read_control_frame(shared, watch);
    const bool failed = !frame;
    if (!out.try_send(std::move(frame))) co_return;
    if (failed) co_return;
  }
}

enum class FrontEnd { Invite, PeerInfo };

// The front end's request, if it has one now; never consumes the invitation flag (the caller
// takes it), so a lost race cannot drop a request.
std::optional<std::pair<FrontEnd, std::string>> front_end_request(TransferProgress& p, bool peer_info_sent) {
  if (p.host_speedtest_requested.load()) return std::pair{FrontEnd::Invite, std::string()};
  if (!peer_info_sent && p.peer_accepts_speedtest.load()) {
    if (auto ip = progress_optional_text(p)) return std::pair{FrontEnd::PeerInfo, std::move(*ip)};
  }
  return std::nullopt;
}

asio::awaitable<void> finish_writer(ControlWriter& w) { (void)co_await w.finish(); }

// A link whose close carries no reason to the peer (one without a QUIC connection: HTTPS) has
// the program's stop said on its control stream first, as a ProtoError the receiver reads as the
// QUIC close it would have had.
void say_stop_on_control_stream(const transport::LinkPtr& link, const ControlWriterPtr& writer) {
  if (transport::quic_connection(*link)) return;
  transport::set_stop_notice(link, [weak = std::weak_ptr<ControlWriter>(writer)](std::string reason) -> asio::awaitable<void> {
    auto w = weak.lock();
    if (!w) co_return;
    const auto body = write_proto_error(ProtoError{std::string(kStoppedErrorCode), std::move(reason)});
    (void)co_await w->write(MessageKind::ProtoError, std::string_view(body));
  });
}

struct Negotiated {
  bool redial = false;
  bool cv = false;
  bool cv_layer = false;  // the receiver checks a file's chunk-verification layer
  bool fec = false;
  Codec codec = Codec::None;
};

Negotiated negotiate(const Select& s, const SessionLink& session, const SenderOptions& opt,
                     TransferProgress& p) {
  const auto features = without_disabled_caps(opt.hub, s.features);
  Negotiated n;
  n.redial = has_redial_cap(features);
  n.cv = has_cv_cap(features);
  n.cv_layer = has_cvlayer_cap(features);
  p.peer_accepts_speedtest.store(has_feature(features, kFeatSpeedTestInvite));
  n.fec = fec_env_on() && !session.relayed && has_fec_cap(features);
  if (opt.codec == Codec::Lz4)
    n.codec = has_feature(features, kFeatLz4) ? Codec::Lz4 : Codec::None;
  else if (opt.codec != Codec::None)
    n.codec = has_feature(features, kFeatZstd) ? Codec::Zstd : Codec::None;
  return n;
}

// Waits up to 30 s for the entry `id` (the one the Select named) to be ready; nullopt when it
// was taken out or is still pending then.
asio::awaitable<std::optional<ReadyEntry>> wait_ready(HostStatePtr host, std::uint64_t id) {
  const auto deadline = runtime::now() + kPendingWait;
  auto rx = host->subscribe();
  runtime::Timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto e = ready_entry_of(*host, id);
    if (!e) co_return std::nullopt;
    if (*e) co_return std::move(**e);
    if (runtime::now() >= deadline) co_return std::nullopt;
    timer.expires_at(deadline);
    auto expired = timer.async_wait(asio::use_awaitable);
    auto changed = rx.changed();
    auto r = co_await runtime::select(runtime::on_await(std::move(expired)),
                                      runtime::on_await(std::move(changed)));
    if (r.index() == 0) {
      auto last = ready_entry_of(*host, id);
      if (last && *last) co_return std::move(**last);
      co_return std::nullopt;
    }
    (void)rx.borrow();
  }
}

}  // namespace

std::string plan_limit_notice(std::string_view name, std::uint64_t size, std::string_view plan,
                              std::uint64_t max_bytes) {
  return fmt::format("\"{}\" ({}) exceeds your {} plan limit ({}) — not shared. Upgrade at {}", name,
                     core::format_bytes(size), plan, core::format_bytes(max_bytes), kPricingUrl);
}

std::string plan_limit_stop_text(std::string_view path, std::uint64_t size, std::string_view plan,
                                 std::uint64_t max_bytes) {
  return fmt::format("\"{}\" ({}) exceeds your {} plan limit ({}) — nothing was sent. Upgrade at {}", path,
                     core::format_bytes(size), plan, core::format_bytes(max_bytes), kPricingUrl);
}

namespace {
constexpr std::string_view kRehashedTail = " changed after it was added: it is hashed again and sent as it is now";
constexpr std::string_view kDeletedTail = " was deleted after it was added: the copy read then is sent";
}  // namespace

std::string source_change_notice(SourceChange change, std::string_view name) {
  return std::string(name) + std::string(change == SourceChange::Rehashed ? kRehashedTail : kDeletedTail);
}

std::optional<std::pair<SourceChange, std::string>> source_change_of(std::string_view notice) {
  for (const auto change : {SourceChange::Rehashed, SourceChange::Deleted}) {
    const std::string_view tail = change == SourceChange::Rehashed ? kRehashedTail : kDeletedTail;
    if (notice.size() > tail.size() && notice.ends_with(tail))
      return std::pair{change, std::string(notice.substr(0, notice.size() - tail.size()))};
  }
  return std::nullopt;
}

namespace {
std::string asked_twice_text(std::uint64_t i) { return fmt::format("file index {} is asked for more than once", i); }
}  // namespace

std::string refused_selection_text(const Select& s, std::size_t n) {
  std::unordered_set<std::uint64_t> seen;
  for (auto i : s.indices) {
    if (i >= n) return fmt::format("file index {} is not in the catalog ({} file(s))", i, n);
    if (!seen.insert(i).second) return asked_twice_text(i);
  }
  return fmt::format("a file index is not in the catalog ({} file(s))", n);
}

std::optional<std::vector<std::size_t>> select_indices(const Select& s, std::size_t n) {
  std::vector<std::size_t> out;
  if (s.all) {
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = i;
    return out;
  }
  std::unordered_set<std::uint64_t> seen;
  for (auto i : s.indices) {
    if (i >= n || !seen.insert(i).second) return std::nullopt;
    out.push_back(static_cast<std::size_t>(i));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::string> negative_index_text(std::string_view body, std::size_t n) {
  auto root = core::parse_json_strict(body);
  if (!root || !root->is_object()) return std::nullopt;
  const core::JsonNode* indices = root->find("indices");
  if (!indices || !indices->is_array()) return std::nullopt;
  for (const auto& v : indices->items) {
    if (v.type == core::JsonNode::Type::Negative)
      return fmt::format("file index {} is not in the catalog ({} file(s))", v.negative_value, n);
  }
  return std::nullopt;
}

namespace {

// Steps of the wait loop: true to go on, false for an orderly end, or the session's error.
using Step = std::expected<bool, std::string>;

// What the receiver asked for that has not had its turn yet: the rest of the Select being served
// and the Selects it wrote meanwhile (it asked ahead), served in their order after it.
struct AskedFiles {
  struct Queued {
    Select select;
    std::vector<std::size_t> indices;  // its catalog positions as it came, ascending
  };
  std::span<const std::size_t> serving;  // the positions of the Select being served, ascending
  std::size_t served = 0;            // how many of them had their turn
  std::deque<Queued> queued;

  // The first of `indices` asked for already and still waiting for its turn (or having it).
  std::optional<std::uint64_t> again(const std::vector<std::size_t>& indices) const {
    const auto waiting = [](const auto& from, const auto& to, std::size_t i) { return std::binary_search(from, to, i); };
    for (auto i : indices) {
      if (waiting(serving.begin() + static_cast<std::ptrdiff_t>(std::min(served, serving.size())), serving.end(), i))
        return i;
      for (const auto& q : queued) {
        if (waiting(q.indices.begin(), q.indices.end(), i)) return i;
      }
    }
    return std::nullopt;
  }
};

// What the wait loop of one session works with.
struct SenderLoop {
  asio::any_io_executor ex;
  const SessionLink& session;
  HostStatePtr host;
  std::shared_ptr<TransferProgress> progress_ptr;
  const SenderOptions& options;
  const std::string& transfer_id;
  std::uint64_t streams;
  ControlWriterPtr writer;
  ControlInbox& inbox;
  AskedFiles asked{};
  bool peer_info_sent = false;
  bool counted_complete = false;
  std::unordered_set<std::uint64_t> sent_ids{};  // entries sent completely in this session
  // The size of the shared delivered record (options.delivered) while `sent_ids` holds all of
  // it: the record only grows, so an equal size means nothing of another link's is left to take
  // in, and a folder sent one Select per file costs no copy of the whole record per file.
  std::size_t delivered_known = 0;

  TransferProgress& progress() const { return *progress_ptr; }
};

// Entries beyond the account plan's byte limit leave the catalog, each with a notice.
void trim_to_plan(const HubView& hub, HostState& host, TransferProgress& progress) {
  auto plan = hub_plan(hub);
  if (!plan || plan->max_bytes == 0) return;
  auto removed = retain_catalog_entries(host, plan->max_bytes);
  std::vector<std::string> notices;
  for (const auto& [name, size] : removed)
    notices.push_back(plan_limit_notice(name, size, plan->plan, plan->max_bytes));
  progress_add_names(progress, notices);
}

// The command line's rule: the first entry of the offer over the plan's byte limit stops the
// send; its text, or nothing.
std::optional<std::string> over_plan_limit(const HubView& hub, HostState& host) {
  auto plan = hub_plan(hub);
  if (!plan || plan->max_bytes == 0) return std::nullopt;
  std::lock_guard lock(host.entries_mutex);
  for (const auto& e : host.entries) {
    const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(entry_size(e), 0));
    if (size <= plan->max_bytes) continue;
    const auto* pending = std::get_if<PendingEntry>(&e);
    const std::string& rel = pending ? pending->rel_path : std::get<ReadyEntry>(e).manifest.rel_path;
    const std::string& name = pending ? pending->name : std::get<ReadyEntry>(e).manifest.name;
    return plan_limit_stop_text(rel.empty() ? name : rel, size, plan->plan, plan->max_bytes);
  }
  return std::nullopt;
}

// The receiver hears that nothing comes (in place of the catalog), and has read it before the
// link goes; the send ends with `why`.
asio::awaitable<std::expected<void, std::string>> stop_over_plan(const SessionLink& session, std::string why) {
  const auto ex = runtime::unstranded(co_await asio::this_coro::executor);
  auto control = co_await session.link->open_bi();
  if (!control) co_return std::unexpected(std::move(why));
  auto writer = ControlWriter::make(std::move(control->writer));
  auto [inbox_tx, inbox] = runtime::unbounded_channel<IoResult<ControlFrame>>();
  auto reader = runtime::spawn(ex, control_reader(std::move(control->reader), inbox_tx, session.link));
  inbox_tx.reset();
  auto telling = tell_receiver_and_drain(*writer, inbox, ProtoError{"plan_limit", std::string(kPlanLimitStopMessage)});
  co_await std::move(telling);
  reader.abort();
  co_return std::unexpected(std::move(why));
}

asio::awaitable<transport::IoResult<void>> send_first_catalog(ControlWriter& writer, HostState& host,
                                                              const std::string& transfer_id,
                                                              const HubView& hub) {
  auto files = catalog_snapshot(host);
  auto dirs = empty_dirs_snapshot(host);
  const std::string body = serialize_host_catalog(transfer_id, files, dirs, hub, host);
  co_return co_await writer.write(MessageKind::Catalog, body);
}

// A request of the front end: the speed-test invitation or this side's address. False when the
// receiver is gone.
asio::awaitable<bool> answer_front_end(SenderLoop& s, FrontEnd what, std::string text) {
  transport::IoResult<void> wrote;
  if (what == FrontEnd::Invite) {
    const bool asked = s.progress().host_speedtest_requested.exchange(false);
    if (!asked || !s.progress().peer_accepts_speedtest.load()) co_return true;
    wrote = co_await s.writer->write(MessageKind::EmptyObject, kSpeedTestInviteBody);
  } else {
    const std::string body = write_peer_info(PeerInfo{text});
    wrote = co_await s.writer->write(MessageKind::PeerInfo, body);
    s.peer_info_sent = true;
  }
  co_return static_cast<bool>(wrote);
}

// The receiver ends its side of the control stream when it is done: orderly end. A stream that
// breaks off instead means the receiver went away; unless it already holds every file, that is
// a lost connection, not a finished transfer.
Step control_ended(const SenderLoop& s, const transport::IoError& e) {
  if (is_control_end(e) || s.counted_complete) return false;
  return std::unexpected("the receiver went away: connection lost before the transfer ended (" + e.text + ")");
}

// The peer's speed test: `size` bytes of filler spread over `streams` streams; the error of a
// stream that could not be opened.
asio::awaitable<std::optional<std::string>> run_peer_speed_test(SenderLoop& s, std::int64_t requested_size,
                                                                std::int64_t requested_streams) {
  auto& progress = s.progress();
  const std::int64_t size = std::clamp<std::int64_t>(requested_size, 0, kMaxSpeedTest);
  const std::int64_t count = std::clamp<std::int64_t>(requested_streams, 1, 16);
  progress_reset(progress);
  progress.total_chunks.store(0);
  progress.total_bytes.store(static_cast<std::uint64_t>(size));
  progress.speedtest_active.store(true);
  const auto start = runtime::now();
  progress.speedtest_cancel_requested.store(false);
  const std::int64_t share = size / count;
  std::vector<runtime::Task<void>> writers;
  std::optional<std::string> open_error;
  for (std::int64_t i = 0; i < count; ++i) {
    auto stream = co_await s.session.link->open_bi();
    if (!stream) {
      open_error = stream.error();
      break;
    }
    stream->reader.reset();
    const auto bytes = static_cast<std::uint64_t>(i == count - 1 ? size - (count - 1) * share : share);
    writers.push_back(runtime::spawn(s.ex, speedtest_filler_writer(s.progress_ptr, std::move(stream->writer), bytes)));
  }
  if (!open_error) {
    for (auto& w : writers) (void)co_await w.join();
    const double elapsed = std::chrono::duration<double>(runtime::now() - start).count();
    if (elapsed > 0.05) progress.speedtest_bps.store(rate_to_counter(static_cast<double>(size) / elapsed));
  }
  progress.speedtest_active.store(false);
  progress_reset(progress);
  co_return open_error;
}

std::string shown_name(const FileManifest& m) { return m.rel_path.empty() ? m.name : m.rel_path; }

asio::awaitable<std::optional<std::string>> select_ahead(SenderLoop& s, std::string body);

SendFileInputs file_inputs(SenderLoop& s, const Negotiated& neg, const ReadyEntry& entry,
                           std::size_t index, SubflowTablePtr table) {
  SendFileInputs in;
  in.link = s.session.link;
  in.manifest = entry.manifest;
  in.source = entry.source;
  in.control_writer = s.writer;
  in.control = &s.inbox;
  in.transfer_id = s.transfer_id;
  in.streams_per_subflow = s.streams;
  in.file_index = static_cast<std::uint32_t>(index);
  // Entries hashed with their chunk chaining values carry them; the layer goes out only to
  // a receiver that checks it.
  if (neg.cv_layer) in.chaining_values = entry.chunk_cvs;
  in.progress = s.progress_ptr;
  in.subflow_table = std::move(table);
  in.peer_redial = neg.redial;
  in.peer_cv = neg.cv;
  in.fec_wanted = neg.fec;
  in.fec_lane = s.options.fec_lane;
  in.codec = neg.codec;
  in.preset = s.options.preset;
  in.on_hello = s.options.on_hello;
  in.offered = [host = std::weak_ptr<HostState>(s.host), id = entry.id] {
    auto h = host.lock();
    return h && offers_entry(*h, id);
  };
  in.on_select = [loop = &s](std::string body) { return select_ahead(*loop, std::move(body)); };
  in.origin = origin_of(entry);
  // A file deleted after it was added is sent as it was offered, from the descriptor that still
  // reads what was hashed; the front end is told.
  in.on_source_deleted = [progress = s.progress_ptr.get(), shown = shown_name(entry.manifest)] {
    progress_add_names(*progress, {source_change_notice(SourceChange::Deleted, shown)});
  };
  return in;
}

// A file that reached the receiver, in this session and in the record its links share.
void note_sent(SenderLoop& s, std::uint64_t id) {
  s.sent_ids.insert(id);
  if (auto& d = s.options.delivered) {
    std::lock_guard lock(d->mutex);
    const bool all_known = s.delivered_known == d->ids.size();
    if (d->ids.insert(id).second && all_known) s.delivered_known = d->ids.size();
  }
}

// A receiver counts as completed once every entry of the catalog reached it in this session (or
// on an earlier link to it, when they share a record), whether it asked for them all at once or
// one file per Select; it is counted once.
void count_completion(SenderLoop& s) {
  if (s.counted_complete) return;
  bool counted_before = false;
  if (auto& d = s.options.delivered) {
    std::lock_guard lock(d->mutex);
    if (s.delivered_known != d->ids.size()) {
      s.sent_ids.insert(d->ids.begin(), d->ids.end());
      s.delivered_known = d->ids.size();
    }
  }
  if (!catalog_ids_within(*s.host, s.sent_ids)) return;
  s.counted_complete = true;
  if (auto& d = s.options.delivered) {
    std::lock_guard lock(d->mutex);
    counted_before = std::exchange(d->counted, true);
  }
  if (counted_before) return;
  s.progress().completed_transfers.fetch_add(1);
  if (s.options.tally) s.options.tally->complete.store(true);
}

// The time and the bytes over the link of one file being sent; counted on the tally only for a
// file that reached the receiver whole, so that what the delivered figures average is what was
// delivered (not a file paused, or taken off the offer, on the way).
struct FileClock {
  TransferProgress& progress;
  std::chrono::steady_clock::time_point start = runtime::now();
  std::uint64_t moved_before = progress.usage_bytes.load();
  void count(SendTally& tally) const {
    tally.busy_ms.fetch_add(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(runtime::now() - start).count()));
    tally.moved.fetch_add(progress.usage_bytes.load() - moved_before);
  }
};

// The number of the catalog's entries, read under its lock without copying any.
std::size_t catalog_length(HostState& host) {
  std::size_t n = 0;
  (void)selection_sizes(host, [&n](std::size_t len) -> std::optional<std::vector<std::size_t>> {
    n = len;
    return std::nullopt;
  });
  return n;
}

// A Select this side cannot serve: the receiver is told why ("bad_selection"), and the session
// ends with it.
asio::awaitable<std::expected<void, std::string>> refuse_selection(SenderLoop& s, std::string why) {
  // Named: GCC 12 destroys temporaries inside a co_await operand twice.
  auto telling = tell_receiver_and_drain(*s.writer, s.inbox, ProtoError{"bad_selection", why});
  co_await std::move(telling);
  co_return std::unexpected("bad selection: " + why);
}

// The Select of a frame's body, or why it cannot be one: a negative index is named as what it
// is, as an index past the catalog's end is.
std::expected<Select, std::string> readable_select(HostState& host, std::string_view body) {
  auto select = select_from_json(body);
  if (select) return std::move(*select);
  auto why = negative_index_text(body, catalog_length(host));
  return std::unexpected(why ? std::move(*why) : core::sanitize_peer_text(select.error(), 256));
}

// A Select the receiver wrote while a file is being sent: kept for after the Select being served
// (nothing), or refused at once as one that names a file twice, or one the catalog does not
// hold, is: the receiver is told why, and the text the session ends with is returned.
asio::awaitable<std::optional<std::string>> select_ahead(SenderLoop& s, std::string body) {
  auto select = readable_select(*s.host, body);
  std::string why;
  if (!select) {
    why = std::move(select.error());
  } else {
    const std::size_t n = catalog_length(*s.host);
    auto indices = select_indices(*select, n);
    const auto again = indices ? s.asked.again(*indices) : std::nullopt;
    if (!indices) {
      why = refused_selection_text(*select, n);
    } else if (again) {
      why = asked_twice_text(*again);
    } else if (s.asked.queued.size() >= kMaxCatalogEntries) {
      // Each names other files, but one naming none could be written without end.
      why = fmt::format("more than {} selections are asked for ahead", kMaxCatalogEntries);
    } else {
      s.asked.queued.push_back({std::move(*select), std::move(*indices)});
      co_return std::nullopt;
    }
  }
  auto refusing = refuse_selection(s, std::move(why));
  co_return std::move((co_await std::move(refusing)).error());
}

// The catalog as it is now, on the control stream: the receiver reads it before the frames that
// follow it there (the catalog update task's streams keep no order with them).
asio::awaitable<IoResult<void>> send_catalog_in_order(SenderLoop& s) {
  const std::string body = serialize_host_catalog(s.transfer_id, catalog_snapshot(*s.host), empty_dirs_snapshot(*s.host),
                                                  s.options.hub, *s.host);
  co_return co_await s.writer->write(MessageKind::Catalog, body);
}

// A file that changed after it was added and cannot be sent as offered: the receiver is told
// which, and the session ends with it.
asio::awaitable<std::expected<ReadyEntry, std::string>> source_lost(SenderLoop& s, const std::string& shown) {
  auto telling =
      tell_receiver_and_drain(*s.writer, s.inbox, ProtoError{"io_error", std::string(kSourceChangedMessage) + shown});
  co_await std::move(telling);
  co_return std::unexpected(fmt::format("io error: {} changed after it was added and cannot be read again", shown));
}

// The entry to send again, as its file is now, once send_file found it changed since it was
// hashed (written over, or replaced at its path) before its Hello: it is hashed again, the
// receiver told of it first as being hashed (a file of the same size is then the same file to it)
// and then with its new manifest, before its Hello. Told to the front end. Nothing when the file
// can no longer be sent as offered: the receiver has been told which file changed, and the
// session ends with the error.
asio::awaitable<std::expected<ReadyEntry, std::string>> rehashed_entry(SenderLoop& s, const ReadyEntry& entry) {
  const std::string shown = shown_name(entry.manifest);
  progress_add_names(s.progress(), {source_change_notice(SourceChange::Rehashed, shown)});
  const std::uint64_t id = entry.id;
  auto job = co_await runtime::run_blocking([&] { return rehash_entry(*s.host, entry); });
  if (auto told = co_await send_catalog_in_order(s); !told) co_return std::unexpected("send catalog: " + told.error().text);
  if (job) co_await runtime::run_blocking([&] { hash_files(s.host, {std::move(*job)}); });
  // Hashed here, or by the session of another receiver that found the change first.
  auto fresh = co_await wait_ready(s.host, id);
  if (!fresh) co_return co_await source_lost(s, shown);
  auto& progress = s.progress();
  const auto grown = [](std::atomic<std::uint64_t>& total, std::int64_t was, std::int64_t is) {
    total.store(total.load() - static_cast<std::uint64_t>(std::max<std::int64_t>(was, 0)) +
                static_cast<std::uint64_t>(std::max<std::int64_t>(is, 0)));
  };
  grown(progress.total_bytes, entry.manifest.size, fresh->manifest.size);
  grown(progress.total_chunks, entry.manifest.chunk_count, fresh->manifest.chunk_count);
  if (auto told = co_await send_catalog_in_order(s); !told) co_return std::unexpected("send catalog: " + told.error().text);
  co_return std::move(*fresh);
}

// Sends one file of a Select: one that send_file finds changed since it was hashed is hashed
// again and sent as it is now (rehashed_entry); changed once more by then, the receiver is told
// that it cannot be sent as offered. The entry sent.
asio::awaitable<std::expected<ReadyEntry, std::string>> send_current(SenderLoop& s, const Negotiated& neg,
                                                                    ReadyEntry entry, std::size_t index,
                                                                    const SubflowTablePtr& table, SendResult& sent) {
  for (int attempt = 0;; ++attempt) {
    sent = co_await send_file(file_inputs(s, neg, entry, index, table));
    if (sent || sent.error() != kSourceChangedMarker) co_return entry;
    if (attempt > 0) co_return co_await source_lost(s, shown_name(entry.manifest));
    auto fresh = co_await rehashed_entry(s, entry);
    if (!fresh) co_return fresh;
    entry = std::move(*fresh);
  }
}

// Sends the files a Select names, one after the other.
asio::awaitable<std::expected<void, std::string>> send_selection(SenderLoop& s, const Select& select) {
  auto& progress = s.progress();
  const Negotiated neg = negotiate(select, s.session, s.options, progress);
  // The listed entries' sizes alone: a folder of many files asks for them one Select at a time,
  // and a copy of every manifest, or a walk over the whole catalog, per file would cost more
  // than the small files themselves.
  std::size_t catalog_len = 0;
  const auto picked = selection_sizes(*s.host, [&](std::size_t n) {
    catalog_len = n;
    return select_indices(select, n);
  });
  // An index the catalog does not hold, or one asked for twice: the receiver is told at once
  // what was wrong (it would otherwise wait for a Hello that never comes, or for more files
  // than are sent), and the session ends.
  if (!picked) {
    auto refusing = refuse_selection(s, refused_selection_text(select, catalog_len));
    co_return co_await std::move(refusing);
  }
  progress_reset(progress);
  // Under a limit, what this selection sends keeps to it from its first moment (a resume after a
  // pause brings no burst of saved credit).
  throttle_restart(progress, runtime::now());
  progress.total_chunks.store(picked->chunks);
  progress.total_bytes.store(picked->bytes);
  const auto& indices = picked->indices;
  // What this Select asks for has its turn one file after the other: a Select the receiver
  // writes meanwhile must not ask for any of them again.
  s.asked.serving = indices;
  s.asked.served = 0;
  struct Served {
    AskedFiles& asked;
    ~Served() { asked.serving = {}; }
  } served{s.asked};
  bool all_sent = true;
  auto table = new_subflow_table();
  for (std::size_t k = 0; k < indices.size(); ++k) {
    s.asked.served = k;
    const auto index = indices[k];
    auto entry = co_await wait_ready(s.host, picked->ids[k]);
    if (!entry) {
      all_sent = false;
      continue;
    }
    if (auto* tally = s.options.tally.get()) tally->note_asked(entry->id);
    const FileClock clock{progress};
    SendResult sent;
    auto current = co_await send_current(s, neg, std::move(*entry), index, table, sent);
    if (!current) co_return std::unexpected(std::move(current.error()));
    entry = std::move(*current);
    if (sent) {
      note_sent(s, entry->id);
      if (auto* tally = s.options.tally.get()) {
        tally->note_taken(entry->id, static_cast<std::uint64_t>(std::max<std::int64_t>(entry->manifest.size, 0)));
        clock.count(*tally);
      }
      continue;
    }
    if (sent.error() == kPausedMarker ||
        (s.options.transient_tolerant && core::is_transient(core::classify_failure(sent.error())))) {
      all_sent = false;
      break;
    }
    co_return std::unexpected(sent.error());
  }
  if (all_sent) count_completion(s);
  progress_reset(progress);
  co_return std::expected<void, std::string>{};
}

// A frame of the receiver's control stream.
asio::awaitable<Step> on_frame(SenderLoop& s, ControlFrame frame) {
  const std::string_view body = body_text(frame.body);
  if (is_kind(frame, MessageKind::ProtoError)) {
    auto pe = proto_error_from_json(body);
    if (pe && pe->code == kPausedCode) co_return true;
    co_return std::unexpected(read_peer_error(body));
  }
  if (is_kind(frame, MessageKind::PeerInfo)) {
    if (auto info = peer_info_from_json(body); info && is_ip_address_text(info->pub_ip))
      progress_set_list(s.progress(), info->pub_ip);
    co_return true;
  }
  if (is_kind(frame, MessageKind::SpeedTest)) {
    auto st = speed_test_from_json(body);
    if (!st) co_return true;
    // 11. Peer speed test.
    if (auto failed = co_await run_peer_speed_test(s, st->size, st->streams)) co_return std::unexpected(*failed);
    co_return true;
  }
  if (!is_kind(frame, MessageKind::Select)) co_return true;
  // 10. Select.
  auto select = readable_select(*s.host, body);
  if (!select) {
    auto refusing = refuse_selection(s, std::move(select.error()));
    auto refused = co_await std::move(refusing);
    co_return std::unexpected(std::move(refused.error()));
  }
  if (auto sent = co_await send_selection(s, *select); !sent) co_return std::unexpected(sent.error());
  co_return true;
}

// 7. The wait loop: the receiver's frames and the front end's requests, until an end.
asio::awaitable<std::expected<void, std::string>> run_wait_loop(SenderLoop& s) {
  // The front end's requests are looked at before every wait and then every 200 ms while
  // nothing comes: a plain check and a timer branch, so a frame that ends the wait costs no
  // task and no cancelled one.
  for (;;) {
    Step step = true;
    if (auto request = front_end_request(s.progress(), s.peer_info_sent)) {
      step = co_await answer_front_end(s, request->first, std::move(request->second));
    } else if (!s.asked.queued.empty()) {
      // A Select the receiver wrote while the last one was served.
      const Select next = std::move(s.asked.queued.front().select);
      s.asked.queued.pop_front();
      if (auto sent = co_await send_selection(s, next); !sent) step = std::unexpected(std::move(sent.error()));
    } else {
      auto r = co_await runtime::select(runtime::on_recv(s.inbox), runtime::on_sleep(kPollPeriod));
      if (r.index() == 1) continue;
      if (auto item = std::move(std::get<0>(r)); !item) {
        step = false;
      } else if (!*item) {
        step = control_ended(s, item->error());
      } else {
        step = co_await on_frame(s, std::move(**item));
      }
    }
    if (!step) co_return std::unexpected(std::move(step.error()));
    if (!*step) co_return std::expected<void, std::string>{};
  }
}

}  // namespace

void SendTally::note_asked(std::uint64_t id) {
  std::lock_guard lock(ids_mutex_);
  if (asked_ids_.insert(id).second) asked.fetch_add(1);
}

void SendTally::note_taken(std::uint64_t id, std::uint64_t size) {
  std::lock_guard lock(ids_mutex_);
  if (!taken_ids_.insert(id).second) return;
  files.fetch_add(1);
  bytes.fetch_add(size);
}

DeliveredEntriesPtr DeliveredByPeer::of(std::string_view fingerprint) {
  if (fingerprint.empty()) return nullptr;
  std::lock_guard lock(mutex_);
  auto it = std::find_if(peers_.begin(), peers_.end(), [&](const auto& p) { return p.first == fingerprint; });
  DeliveredEntriesPtr entries;
  if (it != peers_.end()) {
    entries = std::move(it->second);
    peers_.erase(it);
  } else {
    entries = std::make_shared<DeliveredEntries>();
    if (peers_.size() >= kPeers) peers_.erase(peers_.begin());
  }
  peers_.emplace_back(std::string(fingerprint), entries);
  return entries;
}

asio::awaitable<std::expected<void, std::string>> run_sender(
    std::string room_code, const SessionLink& session, HostStatePtr host,
    std::shared_ptr<TransferProgress> progress_ptr, SenderOptions options) {
  const auto ex = runtime::unstranded(co_await asio::this_coro::executor);
  auto& progress = *progress_ptr;
  const auto& link = session.link;

  // 1. SAS gate.
  if (auto gate = co_await sas_gate(session, room_code); !gate) co_return std::unexpected(std::move(gate.error().text));

  // What reached this receiver on its earlier links to this host.
  if (!options.delivered && options.delivered_by_peer)
    options.delivered = options.delivered_by_peer->of(session.peer_fingerprint);

  // 2. The plan limit: the command line stops at a file over it, the others leave such files out.
  if (options.plan_limit_stops_send) {
    if (auto over = over_plan_limit(options.hub, *host)) co_return co_await stop_over_plan(session, std::move(*over));
  } else {
    trim_to_plan(options.hub, *host, progress);
  }

  // 3, 4. Stream count and transfer id.
  const std::uint64_t streams = sender_stream_count();
  const std::string transfer_id = core::hex_encode(core::random_bytes(16));

  // 5. Control stream and the first Catalog.
  auto control = co_await link->open_bi();
  if (!control) co_return std::unexpected(control.error());
  auto writer = ControlWriter::make(std::move(control->writer));
  say_stop_on_control_stream(link, writer);
  if (auto ok = co_await send_first_catalog(*writer, *host, transfer_id, options.hub); !ok)
    co_return std::unexpected("send catalog: " + ok.error().text);
  progress.speedtest_cancel_requested.store(false);

  // 6. Catalog updates, and the control reader feeding the inbox.
  auto updates = runtime::spawn(ex, send_catalog(link, transfer_id, std::weak_ptr<HostState>(host), options.hub));
  auto [inbox_tx, inbox] = runtime::unbounded_channel<IoResult<ControlFrame>>();
  auto reader_task = runtime::spawn(ex, control_reader(std::move(control->reader), inbox_tx, link));
  inbox_tx.reset();
  // An HTTPS link's control stream keeps talking, so that a receiver that says nothing is noticed.
  auto keep_alive = spawn_control_keep_alive(ex, writer, link);
  struct Cleanup {
    runtime::Task<void>& updates;
    runtime::Task<void>& reader;
    runtime::Task<void>& keep_alive;
    ~Cleanup() {
      keep_alive.abort();
      updates.abort();
      reader.abort();
    }
  } cleanup{updates, reader_task, keep_alive};

  // 7-11. The wait loop.
  SenderLoop loop{ex, session, host, progress_ptr, options, transfer_id, streams, writer, inbox};
  if (auto ended = co_await run_wait_loop(loop); !ended) co_return ended;

  // 12. Orderly end.
  co_await finish_writer(*writer);
  co_return std::expected<void, std::string>{};
}

}  // namespace nilvo::agent

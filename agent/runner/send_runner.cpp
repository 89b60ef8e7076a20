#include "agent/runner/send_runner.hpp"

#include "agent/base/say.hpp"
#include "agent/fec/fec_send.hpp"
#include "agent/recv/receiver_session.hpp"
#include "agent/progress/bandwidth_throttle.hpp"
#include "agent/runner/ledger_record.hpp"
#include "agent/runner/offer_hashing.hpp"
#include "agent/runner/link_usage.hpp"
#include "agent/runner/transfer_notices.hpp"
#include "agent/send/catalog_send.hpp"
#include "core/positional_file.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/clock.hpp"
#include "runtime/parallel_for.hpp"
#include "runtime/runtime.hpp"
#include "runtime/settings.hpp"
#include "transport/live_links.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <unordered_map>

namespace nilvo::agent {

namespace asio = boost::asio;

namespace {

// How a session that this program's own stop ended reads, should it ever be shown.
constexpr std::string_view kStoppedHere = "the transfer was stopped on this side";

// An offer of empty folders only holds no file to take: a receiver that ended its side in order
// (neither program stopped) took all of it, its folders.
bool took_empty_offer(HostState& host, const std::optional<std::string>& peer_reason) {
  if (transport::live_links_stopped() || (peer_reason && transport::is_stopped_reason(*peer_reason))) return false;
  std::lock_guard lock(host.entries_mutex);
  return host.entries.empty();
}

// Turns the pending entries of `jobs` ready with their hashed manifests.
void mark_ready(HostState& host, const std::vector<HashJob>& jobs, std::vector<PreparedFile> prepared) {
  {
    std::lock_guard lock(host.entries_mutex);
    // Each pending entry found by its id once, not by a search per job.
    std::unordered_map<std::uint64_t, std::size_t> pending_at;
    pending_at.reserve(host.entries.size());
    for (std::size_t at = 0; at < host.entries.size(); ++at) {
      const auto& e = host.entries[at];
      if (std::holds_alternative<PendingEntry>(e)) pending_at.try_emplace(entry_id(e), at);
    }
    for (std::size_t i = 0; i < jobs.size() && i < prepared.size(); ++i) {
      const auto found = pending_at.find(jobs[i].id);
      if (found == pending_at.end()) continue;
      host.entries[found->second] = ReadyEntry{std::move(prepared[i].manifest), std::move(prepared[i].source),
                                               jobs[i].id, std::move(prepared[i].chunk_cvs)};
      pending_at.erase(found);
    }
  }
  host.raise_changed();
}

// Withdraws the mirrors of one transfer when it ends, however it ends.
struct AdvertisedSeeds {
  std::vector<std::pair<std::string, Hash32>> keys;
  AdvertisedSeeds() = default;
  AdvertisedSeeds(const AdvertisedSeeds&) = delete;
  AdvertisedSeeds& operator=(const AdvertisedSeeds&) = delete;
  ~AdvertisedSeeds() { withdraw_web_seeds(keys); }
};

// Leaves out the files of `jobs` that cannot be opened for reading (a file the user may not
// read, or one gone since the walk): each is named in `notes` like an entry the walk skipped,
// counted among the host's skipped entries and taken out of the catalog, so the rest is
// offered instead of the whole send failing once the peer is waiting.
// The files kept come back open, at their positions, for the hashing to read.
std::vector<std::unique_ptr<core::FdFile>> drop_unreadable(HostState& host, std::vector<HashJob>& jobs,
                                                           std::vector<OfferFile>& files,
                                                           std::vector<std::string>& notes) {
  // Every file opened at once on the blocking pool; the outcomes are then taken in the jobs' order.
  std::vector<std::unique_ptr<core::FdFile>> opened(jobs.size());
  std::vector<std::optional<std::string>> unreadable(jobs.size());
  core::reserve_descriptors(jobs.size());  // they stay open until the transfer reads them
  runtime::parallel_for(jobs.size(), std::max<std::size_t>(1, runtime::processor_count()),
                        [&](std::size_t i, std::size_t) {
                          auto file = core::FdFile::open_read(jobs[i].path);
                          if (file) {
                            opened[i] = std::move(*file);
                          } else {
                            unreadable[i] = file.error().text;
                          }
                        });
  std::vector<std::uint64_t> dropped;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (!unreadable[i]) {
      if (kept != i) {
        jobs[kept] = std::move(jobs[i]);
        files[kept] = std::move(files[i]);
        opened[kept] = std::move(opened[i]);
      }
      ++kept;
      continue;
    }
    const std::string& rel = files[i].rel_path;
    const auto slash = jobs[i].path.find_last_of('/');
    const std::string shown = rel.empty() ? jobs[i].path.substr(slash == std::string::npos ? 0 : slash + 1) : rel;
    notes.push_back(shown + " (cannot be read: " + *unreadable[i] + ")");
    dropped.push_back(jobs[i].id);
  }
  if (dropped.empty()) return opened;
  jobs.resize(kept);
  files.resize(kept);
  opened.resize(kept);
  {
    std::lock_guard lock(host.entries_mutex);
    std::erase_if(host.entries, [&](const CatalogEntry& e) {
      return std::find(dropped.begin(), dropped.end(), entry_id(e)) != dropped.end();
    });
  }
  host.skipped_entries.fetch_add(dropped.size());
  host.raise_changed();
  return opened;
}

}  // namespace

asio::awaitable<void> stop_and_join_task(std::optional<StopSignal> stop, std::optional<runtime::Task<void>> task,
                                         bool abort) {
  if (stop) {
    (void)stop->send(std::monostate{});
    stop.reset();
  }
  if (!task || !task->valid()) co_return;
  if (abort) task->abort();
  try {
    auto joined = co_await task->join();
    (void)joined;
  } catch (const std::exception&) {
    // The task's own failure is its outcome, and the outcome is dropped.
  }
}

std::vector<std::string> advertise_web_seeds(HostState& host, const WebSeedArgs& seeds,
                                             std::vector<std::pair<std::string, Hash32>>& advertised) {
  std::vector<std::string> notes;
  if (seeds.empty()) return notes;
  const auto files = catalog_snapshot(host);
  for (const auto& [name, url] : seeds) {
    const auto targets = web_seed_targets(files, name);
    if (targets.ambiguous) {
      notes.push_back("--web-seed " + name + ": several different offered files have this name; name the one " +
                      "the mirror holds by its path in the offer (folder/.../" + name + ")");
      continue;
    }
    if (targets.files.empty()) {
      notes.push_back("--web-seed " + name + ": no offered file has this name or path");
      continue;
    }
    for (auto i : targets.files) {
      set_web_seed_url(files[i].name, files[i].root_hash, url);
      advertised.emplace_back(files[i].name, files[i].root_hash);
    }
  }
  return notes;
}

void withdraw_web_seeds(const std::vector<std::pair<std::string, Hash32>>& advertised) {
  for (const auto& [name, root] : advertised) remove_web_seed_url(name, root);
}

asio::awaitable<std::expected<HostStatePtr, std::string>> prepare_send_host(
    std::vector<std::string> paths, std::vector<std::string>* skipped, TransferProgressPtr progress) {
  HostStatePtr host = new_host_state();
  auto notes = std::make_shared<std::vector<std::string>>();
  // The walk, then every file hashed before anything is offered (so every manifest is final).
  auto prepare = [host, paths, notes, progress]() -> std::expected<void, std::string> {
    std::vector<HashJob> jobs;
    for (const auto& p : paths) {
      auto r = build_catalog(*host, p);
      if (!r) return std::unexpected(r.error());
      jobs.insert(jobs.end(), r->jobs.begin(), r->jobs.end());
      notes->insert(notes->end(), r->skipped.begin(), r->skipped.end());
    }
    if (jobs.empty() && !notes->empty()) return std::unexpected(std::string(kAllEntriesSkipped));
    std::vector<OfferFile> files;
    files.reserve(jobs.size());
    {
      std::lock_guard lock(host->entries_mutex);
      // The relative path and listed size of each job's pending entry (the last entry of an id,
      // should two share it).
      std::unordered_map<std::uint64_t, const PendingEntry*> pending_of;
      pending_of.reserve(host->entries.size());
      for (const auto& e : host->entries) {
        if (const auto* p = std::get_if<PendingEntry>(&e)) pending_of.insert_or_assign(p->id, p);
      }
      for (const auto& job : jobs) {
        OfferFile f{job.path, {}, {}};
        if (const auto found = pending_of.find(job.id); found != pending_of.end()) {
          f.rel_path = found->second->rel_path;
          if (found->second->size >= 0) f.listed_size = static_cast<std::uint64_t>(found->second->size);
        }
        files.push_back(std::move(f));
      }
    }
    auto opened = drop_unreadable(*host, jobs, files, *notes);
    if (jobs.empty() && !notes->empty()) return std::unexpected(std::string(kAllEntriesSkipped));
    // The link is not up yet: hashed as for a session the relay does not limit (a session that
    // it does hashes the files again, run_send_transfer).
    auto prepared = hash_offer(files, false, progress.get(), std::move(opened));
    if (!prepared) return std::unexpected(prepared.error());
    mark_ready(*host, jobs, std::move(*prepared));
    return {};
  };
  auto built = co_await runtime::run_blocking(std::move(prepare));
  if (skipped) *skipped = std::move(*notes);
  if (!built) co_return std::unexpected(built.error());
  co_return host;
}

asio::awaitable<std::expected<Delivered, std::string>> run_send_transfer(SendTransferInputs in) {
  if (!in.host && in.paths.empty()) co_return std::unexpected(std::string("no files to send"));
  if (!in.progress) in.progress = make_transfer_progress();
  set_bandwidth_limit(*in.progress, in.config.bandwidth_cap);
  std::expected<HostStatePtr, std::string> host = in.host;
  if (!in.host) {
    std::vector<std::string> skipped;
    auto preparing = prepare_send_host(in.paths, &skipped, in.progress);
    host = co_await std::move(preparing);
    if (!skipped.empty() && in.on_skipped) in.on_skipped(skipped);
  }
  if (!host) co_return std::unexpected(host.error());
  AdvertisedSeeds seeds;
  for (const auto& note : advertise_web_seeds(**host, in.web_seeds, seeds.keys))
    say("[send] " + note);

  // One usage report per link, with the link's route label (sending role).
  auto usage = std::make_shared<LinkUsage>(in.hub_url, false, in.progress);
  ReconnectInputs r;
  r.config = std::move(in.config);
  r.role = 0;
  r.code = in.code;
  r.policy = in.policy;
  r.default_wait = std::chrono::seconds(60);
  r.progress = in.progress;
  r.events = std::move(in.events);
  r.connect = in.connect ? std::move(in.connect)
                         : route_policy_connector(std::move(in.hub_url), in.code, std::move(in.cert), 0);
  HostStatePtr h = *host;
  TransferProgressPtr progress = in.progress;
  SenderOptions options = std::move(in.options);
  // Every link of this transfer is to the one receiver pinned at the first: what reached it on one
  // counts on the next.
  if (!options.delivered) options.delivered = std::make_shared<DeliveredEntries>();
  // What the receiver took, over every link to it: each file counts once.
  auto tally = std::make_shared<SendTally>();
  options.tally = tally;
  // Files go over the FEC lane when both sides want it (NILVO_FEC, the receiver's "fec").
  if (!options.fec_lane) options.fec_lane = fec_send;
  // The hub's limits come from each link's own hub connection unless the caller gave a view.
  const bool own_hub_view = !options.hub.drop_disabled_caps && !options.hub.plan;
  std::string code = in.code;
  // Whether the offer as it stands was hashed for a relay-limited session (prepare_send_host
  // hashes before any link): each session offers the chunk size its own flag gives.
  auto hashed_limited = std::make_shared<bool>(false);
  AttemptBody body = [h, progress, options, code, own_hub_view, hashed_limited](SessionLink& link) -> asio::awaitable<AttemptResult> {
    if (const bool limited = link.relay_limited && link.relay_limited->load(); limited != *hashed_limited) {
      auto hashing = runtime::run_blocking([h, limited] { return hash_offer_for_session(*h, limited); });
      auto hashed = co_await std::move(hashing);
      if (!hashed) co_return std::unexpected(core::Failure{core::FailureClass::Io, std::move(hashed.error())});
      *hashed_limited = limited;
    }
    // The files' chunk sizes and stream counts, as their Hellos go out, for the ledger row.
    auto files = std::make_shared<TransferShape>();
    SenderOptions run_options = options;
    if (own_hub_view) run_options.hub = link.hub;
    run_options.on_hello = [files, outer = options.on_hello](std::uint64_t chunk_size, std::uint64_t streams) {
      files->note(chunk_size, streams);
      if (outer) outer(chunk_size, streams);
    };
    const auto start = runtime::now();
    // A receiver that confirmed every file may close the link before this side reads the end
    // of the control stream; the transfer is complete then, not lost.
    const std::uint64_t completed_before = progress->completed_transfers.load();
    auto sent = co_await run_sender(code, link, h, progress, std::move(run_options));
    if (!sent && progress->completed_transfers.load() > completed_before) sent = std::expected<void, std::string>{};
    // The receiver closed the session: it is over, and it went well only when the receiver took
    // what it asked for. A session that ended because this program stopped its links is not the
    // receiver's doing, nor a delivery: the attempt loop leaves that end to the signal.
    const auto peer_reason = peer_close_reason(link);
    if (sent && send_outcome(sent, delivered_of(*options.tally), peer_reason) == SendOutcome::left &&
        !took_empty_offer(*h, peer_reason))
      sent = std::unexpected(transport::live_links_stopped() ? std::string(kStoppedHere)
                                                             : receiver_left_error(delivered_of(*options.tally)));
    // A transfer row only when files went out (an empty selection sends none).
    if (sent && files->max_chunk_size.load() != 0) {
      const double secs = std::chrono::duration<double>(runtime::now() - start).count();
      finish_transfer(link, *progress, secs, true, files->max_chunk_size.load(), files->data_streams.load());
    }
    // The sending session reports texts, the receiver's words among them.
    co_return core::classed_by_words(std::move(sent));
  };
  AttemptBody reported = with_link_usage(std::move(body), usage);
  auto running = run_reconnecting(std::move(r), std::move(reported));
  auto ended = co_await std::move(running);
  if (!ended) co_return std::unexpected(std::move(ended.error().text));
  co_return delivered_of(*tally);
}

}  // namespace nilvo::agent

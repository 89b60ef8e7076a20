#include "agent/runner/recv_runner.hpp"

#include "agent/base/say.hpp"
#include "agent/base/settings.hpp"
#include "agent/recv/catalog_moves.hpp"
#include "agent/recv/receiver_data.hpp"
#include "agent/recv/receiver_session.hpp"
#include "agent/runner/delivery_receipt.hpp"
#include "agent/runner/ledger_record.hpp"
#include "agent/runner/receiver_run.hpp"
#include "agent/runner/transfer_notices.hpp"
#include "core/integrity.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"

#include <chrono>
#include <filesystem>
#include <limits>
#include <variant>

namespace nilvo::agent {

namespace asio = boost::asio;

namespace {

struct SessionEnded {
  std::expected<void, std::string> result;
};
using RecvEvent = std::variant<SessionUpdate, SessionEnded>;

std::vector<OfferedFile> offered_files(const SessionUpdate& u) {
  std::vector<OfferedFile> out;
  out.reserve(u.files.size());
  // A file of an offered folder is named with its path in the offer: two "x.txt" of two folders
  // are told apart in every list.
  for (const auto& f : u.files) {
    out.push_back(OfferedFile{f.rel_path.empty() ? f.name : f.rel_path,
                              static_cast<std::uint64_t>(std::max<std::int64_t>(f.size, 0))});
  }
  return out;
}

// The requested files after the sender's catalog changed: each keeps its place in `order` under
// its index in the new catalog; one no longer offered, and not yet received (from `received` on),
// is not waited for (said once), and one already received keeps no index (it names nothing now).
void follow_catalog(std::vector<std::uint64_t>& order, std::size_t received, const std::vector<SessionFileEntry>& before,
                    const std::vector<SessionFileEntry>& after) {
  const CatalogMoves moves = catalog_moves(before, after);
  std::vector<std::uint64_t> next;
  next.reserve(order.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (auto j = moved_index(moves, order[k])) {
      next.push_back(*j);
    } else if (k < received) {
      next.push_back(std::numeric_limits<std::uint64_t>::max());
    } else if (order[k] < before.size()) {
      const auto& f = before[order[k]];
      say("[recv] " + (f.rel_path.empty() ? f.name : f.rel_path) +
          " was taken off the offer by the sender: it is not received (what arrived of it is kept for a resume)");
    }
  }
  order = std::move(next);
}

// The path a finished file was saved under: the destination folder, the folders of its relative
// path, and the final name the sink gave it.
std::string saved_path_of(const std::string& dest_dir, const SessionFileEntry& entry,
                          const std::string& final_name) {
  std::filesystem::path rel(entry.rel_path.empty() ? entry.name : entry.rel_path);
  return (std::filesystem::path(dest_dir) / rel.parent_path() / final_name).string();
}

// The receipt entries: the k-th requested catalog file with the k-th saved file. The root hash
// is the catalog's; an entry still pending in the catalog has none yet, so the saved (verified)
// file is hashed instead. Blocking.
std::vector<ReceivedFile> receipt_files(const std::vector<SessionFileEntry>& catalog,
                                        const std::vector<std::uint64_t>& order,
                                        const std::vector<std::string>& received,
                                        const std::string& dest_dir) {
  std::vector<ReceivedFile> out;
  const std::size_t n = std::min(order.size(), received.size());
  for (std::size_t k = 0; k < n; ++k) {
    if (order[k] >= catalog.size()) continue;
    const auto& e = catalog[order[k]];
    FileManifest m{.name = e.name, .size = e.size, .root_hash = e.root_hash, .rel_path = e.rel_path};
    std::string saved_path = saved_path_of(dest_dir, e, received[k]);
    if (e.pending) {
      if (auto h = core::hash_file_blake3(saved_path)) m.root_hash = *h;
    }
    out.emplace_back(std::move(m), std::move(saved_path));
  }
  return out;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(runtime::now() - start).count();
}

}  // namespace

std::optional<std::string> plan_limit_refusal(const std::vector<SessionFileEntry>& files,
                                              const std::optional<signal::PlanCell>& plan) {
  if (!plan || plan->max_bytes == 0) return std::nullopt;
  for (const auto& f : files) {
    if (f.size <= 0 || static_cast<std::uint64_t>(f.size) <= plan->max_bytes) continue;
    const std::string& path = f.rel_path.empty() ? f.name : f.rel_path;
    return "offered file \"" + path + "\" (" + std::to_string(f.size) + " bytes) exceeds your " + plan->plan +
           " plan limit (" + std::to_string(plan->max_bytes) + " bytes)";
  }
  return std::nullopt;
}

CatalogCheckHook plan_limit_check(HubView hub) {
  return [hub = std::move(hub)](const std::vector<FileManifest>& files) -> std::optional<CatalogRefusal> {
    std::vector<SessionFileEntry> entries;
    entries.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
      entries.push_back(SessionFileEntry{files[i].name, files[i].rel_path, i, files[i].size});
    }
    auto refused = plan_limit_refusal(entries, hub_plan(hub));
    if (!refused) return std::nullopt;
    return CatalogRefusal{ProtoError{"bad_manifest", "file exceeds this account's plan limit"}, std::move(*refused)};
  };
}

asio::awaitable<std::expected<std::vector<std::string>, std::string>> run_recv_transfer(
    SessionLink& session, std::shared_ptr<ReceiveSink> sink, RecvShared shared, TransferProgressPtr progress,
    SelectionOp select, bool reconnected) {
  auto ex = co_await asio::this_coro::executor;
  // The session's records and its end arrive on one channel, in order.
  auto [ev_tx, ev_rx] = runtime::unbounded_channel<RecvEvent>();
  auto admitted = std::make_shared<TransferShape>();
  auto run = start_receiver_session(
      ex, {.sink = sink,
           .link = session.link,
           .hub = session.hub,  // this link's hub: another transfer's dial does not change what it received
           .progress = progress,
           .updates = [tx = ev_tx](SessionUpdate u) mutable -> asio::awaitable<void> {
             RecvEvent ev{std::move(u)};
             auto sending = tx.send(std::move(ev));
             (void)co_await std::move(sending);
           },
           .ended = [tx = ev_tx](std::expected<void, std::string> result) mutable -> asio::awaitable<void> {
             RecvEvent ev{SessionEnded{std::move(result)}};
             auto sending = tx.send(std::move(ev));
             (void)co_await std::move(sending);
           },
           .use_cv_layer = true,
           .web_seed_override = shared.web_seed_override,
           .admitted = admitted,
           .held = shared.held,
           .catalog_wait = reconnected ? std::optional(kReconnectCatalogWait) : std::nullopt,
           .folders_with_any_selection = true,
           .check = shared.check});
  ev_tx.reset();  // the channel closes once the session and its hooks are gone
  auto& pause_tx = run.pauses;
  auto& task = run.task;

  std::optional<runtime::Sender<std::vector<std::uint64_t>>> requests{std::move(run.requests)};
  bool selected = false;
  std::size_t wanted = 0;
  std::vector<std::uint64_t> order;
  std::vector<std::string> received;
  std::optional<std::expected<void, std::string>> ended;
  std::vector<SessionFileEntry> catalog;
  std::string transfer_id;
  auto start = runtime::now();

  while (!ended) {
    auto ev = co_await ev_rx.recv();
    if (!ev) break;
    if (auto* end = std::get_if<SessionEnded>(&*ev)) {
      ended = std::move(end->result);
      break;
    }
    auto& u = std::get<SessionUpdate>(*ev);
    if (u.state == "catalog") {
      auto files = offered_files(u);
      if (selected) {
        follow_catalog(order, received.size(), catalog, u.files);
        wanted = order.size();
      }
      catalog = u.files;
      transfer_id = u.transfer_id;
      shared.skipped->store(u.skipped);
      {
        std::lock_guard lock(*shared.catalog_mutex);
        *shared.catalog = files;
      }
      if (selected) {
        if (received.size() >= wanted) requests.reset();
        continue;
      }
      selected = true;
      auto choose = [select, files]() { return select(files); };
      order = co_await runtime::run_blocking(std::move(choose));
      wanted = order.size();
      start = runtime::now();
      // An empty selection goes out too (the sender hears the answer and the catalog's empty
      // folders are made); with nothing to fetch the session then ends.
      auto sending = requests->send(order);
      auto sent = co_await std::move(sending);
      if (!sent) break;
      if (wanted == 0) requests.reset();
    } else if (u.state == "fileReady") {
      const std::size_t k = received.size();
      received.push_back(u.file_name);
      if (k < order.size()) {
        // Where it went below the destination: its folders in the offer and the name it was given.
        std::string below = u.file_name;
        if (order[k] < catalog.size()) {
          const auto& e = catalog[order[k]];
          below = saved_as(e.rel_path.empty() ? e.name : e.rel_path, u.file_name);
        }
        std::lock_guard lock(shared.saved->mutex);
        shared.saved->paths[order[k]] = std::move(below);
      }
      if (received.size() >= wanted) requests.reset();
    }
  }
  requests.reset();
  pause_tx.reset();
  auto joined = co_await task.join();
  (void)joined;
  const bool all_in = selected && received.size() >= wanted;
  if (all_in) shared.all_saved->store(true);
  // Every file saved, but the link went before the sender confirmed one: the receive is complete
  // here, and the error brings the next link, which tells the sender.
  std::optional<std::string> unconfirmed;
  if (ended && !*ended) {
    if (!all_in || shared.held->empty()) co_return std::unexpected(std::move(ended->error()));
    unconfirmed = std::move(ended->error());
  }
  if (selected && received.size() < wanted) {
    co_return std::unexpected(std::string("incomplete transfer: the sender closed the session early"));
  }
  if (wanted == 0) {
    if (unconfirmed) co_return std::unexpected(std::move(*unconfirmed));
    co_return received;
  }

  // The end of a completed receive: notices, the ledger row, then the receipt.
  finish_transfer(session, *progress, seconds_since(start), false, admitted->max_chunk_size.load(),
                  admitted->data_streams.load());
  if (receipt_dir()) {
    auto writing = [link = session, catalog, order, received, dest = shared.dest_dir, id = transfer_id]() {
      write_receipt_if_configured(link, id, receipt_files(catalog, order, received, dest));
    };
    co_await runtime::run_blocking(std::move(writing));
  }
  if (unconfirmed) co_return std::unexpected(std::move(*unconfirmed));
  co_return received;
}

asio::awaitable<std::expected<void, std::string>> run_recv_loop(RecvLoopInputs in) {
  in.reconnect.role = 1;
  SinkPtr sink = in.sink;
  RecvShared shared = in.shared;
  SelectionOp select = in.select;
  TransferProgressPtr progress = in.reconnect.progress;
  AttemptBody body = [sink, shared, select, progress, links = std::make_shared<std::size_t>(0)](SessionLink& link)
      -> asio::awaitable<AttemptResult> {
    const bool reconnected = (*links)++ > 0;
    auto r = co_await run_recv_transfer(link, sink, shared, progress, select, reconnected);
    // The receiving session reports texts, the sender's words among them.
    if (!r) co_return std::unexpected(core::Failure::from_words(std::move(r.error())));
    co_return AttemptResult{};
  };
  if (in.usage) body = with_link_usage(std::move(body), in.usage);
  auto received = co_await run_reconnecting(std::move(in.reconnect), std::move(body));
  // Links made only to tell the sender of files already saved: whatever they met, every file is in.
  if (!received && shared.all_saved->load()) co_return std::expected<void, std::string>{};
  if (!received) co_return std::unexpected(std::move(received.error().text));
  co_return std::expected<void, std::string>{};
}

}  // namespace nilvo::agent

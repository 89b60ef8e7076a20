/*
 * Keeps a process-wide table of mirror addresses and builds the catalogs a sender announces,
 * filling in the address of each file that has one. Changes to the table take its mutex
 * exclusively, while lookups and catalog building share it. The send_catalog coroutine waits for a
 * change of the host's state, takes a snapshot, serializes it and writes it on a new stream, then
 * waits again. It holds the HostState strongly only for short blocks, so the task never keeps the
 * host alive while it waits.
 */
#include "agent/send/catalog_send.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <shared_mutex>
#include <utility>

#include "runtime/select.hpp"
#include "transport/frame.hpp"

namespace nilvo::agent {

namespace asio = boost::asio;

namespace {

struct WebSeedTable {
  std::shared_mutex mutex;
  std::map<std::pair<std::string, Hash32>, std::string, std::less<>> urls;
};

WebSeedTable& web_seeds() {
  // A function-local static is built on first use, and the language makes that initialization
  // thread-safe.
  static WebSeedTable table;
  return table;
}

}  // namespace

void set_web_seed_url(std::string_view name, const Hash32& root_hash, std::string url) {
  auto& t = web_seeds();
  std::unique_lock lock(t.mutex);
  // Assignment replaces an address already stored for the same name and hash.
  t.urls[{std::string(name), root_hash}] = std::move(url);
}

void remove_web_seed_url(std::string_view name, const Hash32& root_hash) {
  auto& t = web_seeds();
  std::unique_lock lock(t.mutex);
  t.urls.erase({std::string(name), root_hash});
}

void clear_web_seed_urls() {
  auto& t = web_seeds();
  std::unique_lock lock(t.mutex);
  t.urls.clear();
}

namespace {
// The caller must hold t.mutex, shared or exclusive. The function does not lock by itself because
// serialize_catalog calls it in a loop under one lock, and std::shared_mutex must not be locked
// twice by one thread. The address is returned as a copy, so it outlives the lock.
std::optional<std::string> lookup_locked(WebSeedTable& t, const FileManifest& m) {
  if (m.pending) return std::nullopt;
  auto it = t.urls.find(std::pair<std::string, Hash32>(m.name, m.root_hash));
  if (it == t.urls.end()) return std::nullopt;
  return it->second;
}
}  // namespace

std::optional<std::string> web_seed_url_for(const FileManifest& m) {
  auto& t = web_seeds();
  std::shared_lock lock(t.mutex);
  return lookup_locked(t, m);
}

WebSeedTargets web_seed_targets(const std::vector<FileManifest>& files, std::string_view name) {
  WebSeedTargets out;
  if (name.empty()) return out;
  // Paths are tried over the whole list before any plain name. With the files "a.txt" and
  // "x/a.txt", the name "a.txt" picks the first alone and is not ambiguous, even if their contents
  // differ.
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!files[i].rel_path.empty() && files[i].rel_path == name) {
      out.files.push_back(i);
      return out;
    }
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i].name != name) continue;
    // Comparing with the first kept file is enough, since those kept so far share its hash. Hashes
    // A, A, B drop both earlier positions and report ambiguity.
    if (!out.files.empty() && files[out.files.front()].root_hash != files[i].root_hash) {
      out.files.clear();
      out.ambiguous = true;
      return out;
    }
    out.files.push_back(i);
  }
  return out;
}

std::string serialize_catalog(const std::string& transfer_id, const std::vector<FileManifest>& files,
                              const std::vector<std::string>& empty_dirs, const HubView& hub,
                              std::uint64_t skipped, std::vector<std::string> skipped_names) {
  Catalog c;
  c.transfer_id = transfer_id;
  // The count is capped before the cast, as a value above the signed maximum would otherwise turn
  // negative.
  c.skipped = static_cast<std::int64_t>(std::min<std::uint64_t>(skipped, std::numeric_limits<std::int64_t>::max()));
  c.skipped_names = std::move(skipped_names);
  c.files = files;
  c.features = without_disabled_caps(hub, {std::string(kFeatRedial), std::string(kFeatSpeedTestInvite)});
  c.empty_dirs = empty_dirs;
  {
    auto& t = web_seeds();
    // One shared lock covers the whole loop, so the entries reflect a single state of the table. A
    // file without an address still gets an entry, which keeps entry k belonging to file k.
    std::shared_lock lock(t.mutex);
    if (!t.urls.empty() && !files.empty()) {
      c.web_seeds.reserve(files.size());
      for (const auto& f : files) c.web_seeds.push_back(lookup_locked(t, f).value_or(""));
    }
  }
  return write_catalog(c);
}

std::string serialize_host_catalog(const std::string& transfer_id, const std::vector<FileManifest>& files,
                                   const std::vector<std::string>& empty_dirs, const HubView& hub, const HostState& host) {
  std::vector<std::string> notes;
  {
    // The notes are copied so that the mutex is free again before the serialization. The count is
    // an atomic read afterwards and may already include an entry that the copied notes lack.
    std::lock_guard lock(host.skipped_mutex);
    notes = host.skipped_notes;
  }
  return serialize_catalog(transfer_id, files, empty_dirs, hub, host.skipped_entries.load(), std::move(notes));
}

// The parameters are taken by value because they must live in the coroutine frame across its
// suspensions.
asio::awaitable<void> send_catalog(transport::LinkPtr link, std::string transfer_id,
                                   std::weak_ptr<HostState> weak, HubView hub) {
  // Optional so that it can be filled inside the block below, where the strong reference to the
  // host ends before the first wait.
  std::optional<runtime::WatchReceiver<std::uint64_t>> rx;
  {
    auto host = weak.lock();
    if (!host) co_return;
    rx.emplace(host->subscribe());
  }
  for (;;) {
    auto closed = link->closed();
    auto changed = rx->changed();
    auto r = co_await runtime::select(runtime::on_await(std::move(closed)),
                                      runtime::on_await(std::move(changed)));
    if (r.index() == 0) co_return;
    if (!std::get<1>(r)) co_return;  // the HostState is gone
    (void)rx->borrow();
    auto stream = co_await link->open_uni();
    if (!stream) co_return;
    std::string body;
    {
      // The snapshot is taken after the stream has opened, so changes made during that wait are
      // already in the body. The strong reference is dropped before the write suspends.
      auto host = weak.lock();
      if (!host) co_return;
      auto files = catalog_snapshot(*host);
      auto dirs = empty_dirs_snapshot(*host);
      body = serialize_host_catalog(transfer_id, files, dirs, hub, *host);
    }
    // A failed write, flush or finish does not end the task. It ends when the link closes, a
    // stream cannot be opened or the HostState is gone.
    auto w = co_await transport::write_ctrl_frame(**stream, transport::MessageKind::Catalog,
                                                  body_bytes(body));
    (void)w;
    (void)co_await (*stream)->flush();
    (void)co_await (*stream)->finish();
  }
}

}  // namespace nilvo::agent

// The storage page's model: building the tab, applying the tasks' results and carrying out the
// frame's action. Nothing here draws, blocks or waits: disk, keychain and network work is
// started as a task (storage_tasks.hpp).

#include "gui/views/storage/storage_tab.hpp"

#include "core/text.hpp"
#include "gui/app/format.hpp"
#include "gui/app/i18n.hpp"
#include "gui/views/storage/storage_names.hpp"
#include "gui/views/storage/storage_tasks.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/clock.hpp"

#include <algorithm>

namespace nilvo::gui::views::storage {

using s3::is_missing_bucket_error;

void check_next_upload(StorageTab& t, const StorageEnv& env);

std::unique_ptr<StorageTab> init_storage_tab(const StorageEnv& env, std::string download_dir,
                                             std::vector<InterfaceChoice> interfaces, std::function<void()> wake) {
  auto tab = std::make_unique<StorageTab>();
  tab->result_tx = std::make_shared<StorageResults>(std::move(wake));
  tab->download_dir = std::move(download_dir);
  tab->interfaces = std::move(interfaces);
  tab->profiles_loading = true;
  start_detached(env, load_profiles_task(tab->result_tx));
  return tab;
}

bool storage_work_under_way(const StorageTab& t) {
  return t.connection || t.connecting || !t.transfers.empty() || t.picking || t.upload_check_running ||
         t.download_check_running || !t.upload_queue.empty() || t.pending_upload || t.pending_download || t.pending_rename ||
         t.editor;
}

void reload_integrations(StorageTab& t, const StorageEnv& env) {
  t.profiles_loading = true;
  start_detached(env, load_profiles_task(t.result_tx));
}

bool tab_busy(const StorageTab& t) {
  return t.connecting || t.listing || t.speedtest_running || t.autotune_running || t.op_running ||
         t.upload_check_running;
}

bool items_editable(const StorageTab& t) { return !tab_busy(t) && t.transfers.empty(); }

bool integration_idle(const StorageTab& t) { return !tab_busy(t) && !t.creating_bucket && t.transfers.empty(); }

bool storage_busy(const StorageTab& t) {
  return tab_busy(t) || t.creating_bucket || t.download_check_running || t.profiles_loading ||
         (t.editor && (t.editor->busy || t.editor->signin_waiting));
}

std::optional<ActiveConnection> active_connection(const StorageTab& t) {
  if (!t.connection || !t.connected_id || t.connecting || t.selected_id != t.connected_id) return std::nullopt;
  return ActiveConnection{*t.connection, *t.connected_id, t.conn_gen};
}

void reset_connection(StorageTab& t) {
  ++t.conn_gen;
  t.connection.reset();
  t.connected_id.reset();
  t.connecting_id.reset();
  t.connecting = t.listing = t.speedtest_running = t.autotune_running = t.op_running = false;
  t.upload_check_running = t.download_check_running = false;
  t.entries.clear();
  t.prefix.clear();
  t.pending_upload.reset();
  t.upload_queue.clear();
  t.pending_download.reset();
  t.pending_rename.reset();
  t.delete_confirm.reset();
  t.rename_index.reset();
  t.new_folder_open = false;
  t.list_collapsed = false;
}

namespace {

void start_listing(StorageTab& t, const StorageEnv& env) {
  if (!t.connection || !t.connected_id) return;
  t.listing = true;
  start_detached(env, listing_task(t.result_tx, *t.connection, *t.connected_id, t.prefix, t.conn_gen));
}

void start_connect(StorageTab& t, const StorageEnv& env, std::size_t index) {
  if (index >= t.profiles.size()) return;
  const std::string id = t.profiles[index].id;
  const bool collapsed = t.list_collapsed;  // a connect leaves the list as the user set it
  reset_connection(t);
  t.list_collapsed = collapsed;
  t.selected_id = id;
  t.connecting_id = id;
  t.connecting = true;
  t.error.reset();
  t.status.reset();
  t.missing_bucket_id.reset();
  start_detached(env, connect_task(t.result_tx, id, t.conn_gen, env.connect_options));
}

bool matches_connection(const StorageTab& t, const std::string& id, std::uint64_t gen) {
  return gen == t.conn_gen && t.connected_id == id;
}

bool matches_editor(const StorageTab& t, std::uint64_t gen) { return t.editor.has_value() && gen == t.editor_gen; }

// A transfer's own connection: the tab's parallelism and, with multiconnect, its addresses.
StorageConnection transfer_connection(const StorageTab& t, const StorageConnection& c) {
  return s3::job_connection(c, std::max<std::uint64_t>(1, t.parallel),
                            multiconnect_ips(t.multiconnect, t.multiconnect_addrs));
}

StorageTransfer& add_transfer(StorageTab& t, std::string label, bool upload, const StorageConnection& c) {
  t.status.reset();
  StorageTransfer tr;
  tr.id = t.next_transfer_id++;
  tr.label = std::move(label);
  tr.upload = upload;
  tr.integration_id = *t.connected_id;
  tr.nic_stats = c.interface_stats;
  tr.started = runtime::now();
  t.transfers.push_back(std::move(tr));
  return t.transfers.back();
}

void start_upload(StorageTab& t, const StorageEnv& env, UploadRequest request, Placement placement) {
  auto active = active_connection(t);
  if (!active) return;
  const StorageConnection c = transfer_connection(t, active->connection);
  const std::string label = fill_placeholders(tr(request.is_dir ? "s3.uploading_folder" : "s3.uploading"),
                                              {{"{name}", request.remote_name}});
  StorageTransfer& row = add_transfer(t, label, true, c);
  row.abort_handle = runtime::spawn(env.executor, storage_upload_task(t.result_tx, c, active->id, row.id, std::move(request), placement,
                                                      t.entries, row.progress));
}

void start_download(StorageTab& t, const StorageEnv& env, DownloadRequest request, Placement placement) {
  auto active = active_connection(t);
  if (!active) return;
  const StorageConnection c = transfer_connection(t, active->connection);
  const std::string label = fill_placeholders(tr(request.folder_path ? "s3.downloading_folder" : "s3.downloading"),
                                              {{"{name}", request.entry.name}});
  StorageTransfer& row = add_transfer(t, label, false, c);
  // The listing's size until the store tells its own (a slow first reply showed "0 B / 0 B").
  if (!request.folder_path) row.progress->total = request.entry.size;
  row.abort_handle = runtime::spawn(env.executor,
                            storage_download_task(t.result_tx, c, active->id, row.id, std::move(request), placement, row.progress,
                                          row.gate));
}

void stop_transfer(StorageTransfer& row) {
  row.gate->cancel(*row.progress);
  row.abort_handle.abort();
}

// --- applying results ---------------------------------------------------------------------------

struct Apply {
  StorageTab& t;
  const StorageEnv& env;

  void operator()(msg::ProfilesLoaded& m) {
    t.profiles_loading = false;
    if (!m.profiles) {
      t.profiles.clear();
      t.selected_id.reset();
      t.load_error = m.profiles.error();
      return;
    }
    t.profiles = std::move(*m.profiles);
    t.load_error.reset();
    const auto listed = [&](const std::optional<std::string>& id) {
      return id && std::any_of(t.profiles.begin(), t.profiles.end(), [&](const Profile& p) { return p.id == *id; });
    };
    if ((t.connected_id && !listed(t.connected_id)) || (t.connecting_id && !listed(t.connecting_id))) reset_connection(t);
    if (t.selected_id && !listed(t.selected_id)) t.selected_id.reset();
    if (!t.selected_id && !t.profiles.empty()) t.selected_id = t.profiles.front().id;
  }
  void operator()(msg::Connected& m) {
    if (m.conn_gen != t.conn_gen || t.selected_id != m.id) return;
    t.connecting = false;
    t.connecting_id.reset();
    if (!m.connection) {
      if (is_missing_bucket_error(m.connection.error())) t.missing_bucket_id = m.id;
      t.error = m.connection.error();
      t.connected_id.reset();
      t.connection.reset();
      return;
    }
    t.connection = std::move(*m.connection);
    t.connected_id = m.id;
    t.prefix.clear();
    t.error.reset();
    t.status = tr("s3.connected");
    t.list_collapsed = true;
    start_listing(t, env);
  }
  void operator()(msg::Listing& m) {
    if (!matches_connection(t, m.id, m.conn_gen) || m.prefix != t.prefix) return;
    t.listing = false;
    if (!m.entries) {
      if (is_missing_bucket_error(m.entries.error())) t.missing_bucket_id = t.connected_id;
      t.error = m.entries.error();
      return;
    }
    t.entries = std::move(*m.entries);
    t.delete_confirm.reset();
    t.rename_index.reset();
    t.error.reset();
  }
  void operator()(msg::Tested& m) {
    if (!matches_editor(t, m.editor_gen)) return;
    auto& d = *t.editor;
    d.busy = false;
    d.test_result = m.result.has_value();
    if (m.result) {
      d.error.reset();
    } else {
      d.error = m.result.error();
    }
  }
  void operator()(msg::Saved& m) {
    if (!m.saved) {
      if (matches_editor(t, m.editor_gen)) {
        t.editor->busy = false;
        t.editor->error = m.profiles.error();
      }
      return;
    }
    if (matches_editor(t, m.editor_gen)) {
      t.editor.reset();
      t.unsaved_dialog = false;
    }
    t.status = tr("s3.integration_saved");
    if (!m.profiles) {
      t.error = m.profiles.error();
      return;
    }
    t.profiles = std::move(*m.profiles);
    // The saved integration is chosen; a changed connected (or connecting) one takes its new
    // settings at the next connect. Another connection stays open: the panel shows the chosen
    // one's own card, never the other's listing under its header.
    if (t.connected_id == m.id || t.connecting_id == m.id) reset_connection(t);
    t.selected_id = m.id;
  }
  void operator()(msg::Removed& m) {
    if (!m.profiles) {
      t.error = m.profiles.error();
      return;
    }
    t.profiles = std::move(*m.profiles);
    if (t.selected_id == m.id) {
      if (t.profiles.empty()) {
        t.selected_id.reset();
      } else {
        t.selected_id = t.profiles.front().id;
      }
    }
    t.status = fill_placeholders(tr("s3.removed"), {{"{name}", m.name}});
  }
  void operator()(msg::UploadChecked& m) {
    if (!matches_connection(t, m.id, m.conn_gen)) return;
    t.upload_check_running = false;
    t.status.reset();
    if (!m.exists) {
      t.error = m.exists.error();
    } else if (*m.exists) {
      t.pending_upload = std::move(m.request);
    } else {
      start_upload(t, env, std::move(m.request), Placement::New);
    }
    check_next_upload(t, env);
  }
  void operator()(msg::DownloadChecked& m) {
    if (m.conn_gen != t.conn_gen) return;
    t.download_check_running = false;
    if (!m.exists) {
      t.error = m.exists.error();
    } else if (*m.exists) {
      t.pending_download = std::move(m.request);
    } else {
      start_download(t, env, std::move(m.request), Placement::New);
    }
  }
  void operator()(msg::TransferDone& m) {
    // A cancelled transfer's row is gone: what its task says after the cancel (its work on the
    // pool runs to its next stop) is not shown.
    if (std::erase_if(t.transfers, [&](const StorageTransfer& x) { return x.id == m.transfer_id; }) == 0) return;
    if (m.notice) {
      t.status = *m.notice;
      if (t.connected_id == m.id && matches_connection(t, m.id, t.conn_gen)) start_listing(t, env);
      return;
    }
    if (t.connected_id == m.id && is_missing_bucket_error(m.notice.error())) t.missing_bucket_id = t.connected_id;
    t.error = m.notice.error();
  }
  void operator()(msg::SpeedTested& m) {
    if (!matches_connection(t, m.id, m.conn_gen)) return;
    t.speedtest_running = false;
    if (m.result) {
      t.speedtest_result = *m.result;
      t.error.reset();
    } else {
      t.error = m.result.error();
    }
  }
  void operator()(msg::BucketCreated& m) {
    t.creating_bucket = false;
    if (!m.id) {
      t.error = m.id.error();
      return;
    }
    t.missing_bucket_id.reset();
    t.error.reset();
    t.status = tr("s3.bucket_created");
    if (t.selected_id == *m.id) {
      for (std::size_t i = 0; i < t.profiles.size(); ++i)
        if (t.profiles[i].id == *m.id) start_connect(t, env, i);
    }
  }
  void operator()(msg::OpDone& m) {
    if (!matches_connection(t, m.id, m.conn_gen)) return;
    t.op_running = false;
    if (!m.notice) {
      t.error = m.notice.error();
      return;
    }
    t.status = *m.notice;
    t.error.reset();
    start_listing(t, env);
  }
  void operator()(msg::Autotuned& m) {
    if (!matches_connection(t, m.id, m.conn_gen)) return;
    t.autotune_running = false;
    if (!m.tuned) {
      t.error = m.tuned.error();
      return;
    }
    const auto& [points, chosen] = *m.tuned;
    t.parallel = std::clamp<std::uint64_t>(chosen, 1, 32);
    std::string curve;
    for (const auto& p : points) {
      if (!curve.empty()) curve += "  ";
      curve += std::to_string(p.parallel) + ":" + format_rate(p.bps);
    }
    t.status = fill_placeholders(tr("s3.autotune_result"), {{"{n}", std::to_string(chosen)}, {"{curve}", curve}});
    t.error.reset();
  }
  void operator()(msg::DriveSignInStarted& m) {
    if (!matches_editor(t, m.editor_gen) || !m.url) return;
    t.editor->signin_url = *m.url;
  }
  void operator()(msg::Picked& m);
  void operator()(msg::DriveSignedIn& m) {
    if (!matches_editor(t, m.editor_gen)) return;
    auto& d = *t.editor;
    d.signin_waiting = false;
    d.signin_url.reset();
    t.drive_task = {};
    if (!m.grant) {
      d.error = m.grant.error();
      return;
    }
    d.secret = std::move(m.grant->first);
    d.secret_touched = true;
    d.access_key = std::move(m.grant->second);
    d.dirty = true;
    d.test_result.reset();
    d.error.reset();
  }
};

}  // namespace

void apply_picked(StorageTab& t, const StorageEnv& env, msg::Picked& m);
void Apply::operator()(msg::Picked& m) { apply_picked(t, env, m); }

void apply_storage_message(StorageTab& tab, const StorageEnv& env, StorageMsg m) { std::visit(Apply{tab, env}, m); }

bool apply_storage_messages(StorageTab& tab, const StorageEnv& env) {
  auto queued = tab.result_tx->take();
  for (auto& m : queued) apply_storage_message(tab, env, std::move(m));
  return !queued.empty();
}

namespace {

// The order of two entries whose names are already lower-cased: folders first whatever the
// direction; within a kind the key, then the other field.
bool order_of(const StorageEntry& a, std::string_view la, const StorageEntry& b, std::string_view lb,
              std::uint8_t sort_key, bool ascending) {
  if (a.is_dir != b.is_dir) return a.is_dir;
  const auto names = la <=> lb;
  const auto sizes = a.size <=> b.size;
  const auto order = sort_key == 1 ? (sizes != 0 ? sizes : names) : (names != 0 ? names : sizes);
  return ascending ? order < 0 : order > 0;
}

}  // namespace

bool entry_order(const StorageEntry& a, const StorageEntry& b, std::uint8_t sort_key, bool ascending) {
  return order_of(a, core::unicode_lower(a.name), b, core::unicode_lower(b.name), sort_key, ascending);
}

std::vector<std::size_t> visible_entries(const StorageTab& t) {
  // Every letter is lower-cased, not only A to Z: "Ä" finds "ä", and Cyrillic or Greek names sort
  // by their lower-case form. Each name is lowered once.
  const std::string needle = core::unicode_lower(core::trim_unicode_space(t.search));
  std::vector<std::string> lowered;
  lowered.reserve(t.entries.size());
  for (const auto& e : t.entries) lowered.push_back(core::unicode_lower(e.name));
  std::vector<std::size_t> rows;
  for (std::size_t i = 0; i < t.entries.size(); ++i)
    if (needle.empty() || lowered[i].find(needle) != std::string::npos) rows.push_back(i);
  std::stable_sort(rows.begin(), rows.end(), [&](std::size_t a, std::size_t b) {
    return order_of(t.entries[a], lowered[a], t.entries[b], lowered[b], t.sort_key, t.sort_ascending);
  });
  return rows;
}

void sort_clicked(StorageTab& t, std::uint8_t key) {
  if (t.sort_key == key) {
    t.sort_ascending = !t.sort_ascending;
    return;
  }
  t.sort_key = key;
  t.sort_ascending = key == 0;  // names A to Z, sizes largest first
}

std::vector<TransferLine> s3_transfer_progress(const StorageTab& t, std::chrono::steady_clock::time_point now) {
  std::vector<TransferLine> out;
  for (const auto& x : t.transfers) {
    TransferLine line{x.id, x.label, x.progress->bytes.load(), x.progress->total.load(), 0};
    const double secs = std::max(std::chrono::duration<double>(now - x.started).count(), 0.000001);
    line.bps = static_cast<double>(line.done) / secs;
    out.push_back(std::move(line));
  }
  return out;
}

// --- actions ----------------------------------------------------------------------------------

namespace {

void open_editor(StorageTab& t, IntegrationDraft draft) {
  ++t.editor_gen;
  t.editor = std::move(draft);
  t.unsaved_dialog = false;
}

void close_editor(StorageTab& t) {
  ++t.editor_gen;
  t.editor.reset();
  t.unsaved_dialog = false;
  t.drive_task.abort();
  t.drive_task = {};
}

void start_rename(StorageTab& t, const StorageEnv& env, RenameRequest request) {
  auto active = active_connection(t);
  if (!active) return;
  t.op_running = true;
  t.error.reset();
  start_detached(env, rename_task(t.result_tx, std::move(*active), std::move(request.entry), std::move(request.name)));
}

// The deletion of row `index` from the live connection; nothing without one or for an index past
// the listing.
void start_delete(StorageTab& t, std::size_t index, const StorageEnv& env) {
  auto active = active_connection(t);
  if (!active || index >= t.entries.size()) return;
  const StorageEntry entry = t.entries[index];
  t.op_running = true;
  t.error.reset();
  t.status.reset();
  start_detached(env, delete_task(t.result_tx, std::move(*active), entry, join_remote_path(t.prefix, entry.name)));
}

void navigate(StorageTab& t, const StorageEnv& env, std::string prefix) {
  while (prefix.ends_with('/')) prefix.pop_back();
  // The search and the sort stay as they are: they apply to the folder opened as well.
  t.prefix = std::move(prefix);
  t.new_folder_open = false;
  t.delete_confirm.reset();
  t.rename_index.reset();
  start_listing(t, env);
}

void save_editor(StorageTab& t, const StorageEnv& env) {
  auto& d = *t.editor;
  if (auto wrong = validate_draft(d)) {
    d.error = *wrong;
    return;
  }
  const bool is_new = !d.id.has_value();
  const Profile profile = profile_from_draft(d);
  // A new integration always stores its secret; a saved one only a newly typed one.
  std::string secret = is_new || (d.secret_touched && !d.secret.empty()) ? d.secret : std::string();
  d.busy = true;
  d.error.reset();
  start_detached(env, save_integration_task(t.result_tx, profile, is_new, std::move(secret), t.editor_gen));
}

void test_editor(StorageTab& t, const StorageEnv& env) {
  auto& d = *t.editor;
  if (auto wrong = validate_draft(d)) {
    d.error = *wrong;
    return;
  }
  d.busy = true;
  d.test_result.reset();
  d.error.reset();
  std::optional<std::string> secret;
  if (d.secret_touched && !d.secret.empty()) secret = d.secret;
  start_detached(env, test_connection_task(t.result_tx, profile_from_draft(d), std::move(secret), t.editor_gen,
                                           env.connect_options));
}

void ask_download(StorageTab& t, const StorageEnv& env, std::size_t i) {
  if (i >= t.entries.size() || !active_connection(t)) return;
  DownloadRequest request;
  request.entry = t.entries[i];
  const std::string destination(core::trim_unicode_space(t.download_dir));
  if (destination.empty()) {
    t.error = tr_or("s3.err_download_destination", "Choose a download folder before starting the download.");
    return;
  }
  request.target = download_target(destination, request.entry.name);
  if (request.entry.is_dir) request.folder_path = join_remote_path(t.prefix, request.entry.name);
  t.download_check_running = true;
  start_detached(env, download_check_task(t.result_tx, destination, std::move(request), t.conn_gen));
}

boost::asio::awaitable<void> pick_task(Results results,
                                       std::function<std::vector<std::filesystem::path>(bool)> pick, bool folder,
                                       std::uint64_t conn_gen, bool download_dir) {
  auto step1 = runtime::run_blocking([pick, folder] { return pick(folder); });
  auto chosen = co_await std::move(step1);
  results->send(msg::Picked{std::move(chosen), folder, conn_gen, download_dir});
}

// The system dialog waits on the pool, the frame goes on; the choice comes back as a message.
void pick_upload(StorageTab& t, const StorageEnv& env, bool folder) {
  if (!env.pick || t.picking || !active_connection(t)) return;
  t.picking = true;
  start_detached(env, pick_task(t.result_tx, env.pick, folder, t.conn_gen, false));
}

// The "Save to:" folder's dialog: its choice replaces the text, a cancel leaves it.
void pick_download_dir(StorageTab& t, const StorageEnv& env) {
  if (!env.pick || t.picking) return;
  t.picking = true;
  start_detached(env, pick_task(t.result_tx, env.pick, true, t.conn_gen, true));
}

UploadRequest upload_request(const StorageTab& t, std::filesystem::path local, bool is_dir) {
  UploadRequest request;
  const auto normal = local.lexically_normal();
  std::filesystem::path last = normal.filename();
  if (last.empty() || last == ".") last = normal.parent_path().filename();
  request.remote_name = last.string();
  // A root (no last component): the name of a bare item of its kind.
  if (request.remote_name.empty() || request.remote_name == "/") request.remote_name = is_dir ? "folder" : "upload.bin";
  request.local = std::move(local);
  request.is_dir = is_dir;
  request.folder = t.prefix;
  return request;
}

}  // namespace

// The next queued item's destination check, unless one runs or the conflict dialog holds one.
void check_next_upload(StorageTab& t, const StorageEnv& env) {
  if (t.upload_check_running || t.pending_upload || t.upload_queue.empty()) return;
  auto active = active_connection(t);
  if (!active) {
    t.upload_queue.clear();
    return;
  }
  UploadRequest request = std::move(t.upload_queue.front());
  t.upload_queue.pop_front();
  t.upload_check_running = true;
  t.error.reset();
  t.status = tr_or("s3.checking_destination", "Checking the destination…");
  start_detached(env, upload_check_task(t.result_tx, std::move(*active), std::move(request)));
}

namespace {

std::optional<std::size_t> profile_index(const StorageTab& t, const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  for (std::size_t i = 0; i < t.profiles.size(); ++i)
    if (t.profiles[i].id == *id) return i;
  return std::nullopt;
}

}  // namespace

void apply_picked(StorageTab& t, const StorageEnv& env, msg::Picked& m) {
  t.picking = false;
  if (m.download_dir) {
    if (!m.paths.empty() && !m.paths.front().empty()) t.download_dir = m.paths.front().string();
    return;
  }
  if (m.conn_gen != t.conn_gen || !active_connection(t)) return;
  for (auto& path : m.paths) {
    if (!path.empty()) t.upload_queue.push_back(upload_request(t, std::move(path), m.folder));
  }
  check_next_upload(t, env);
}

void run_storage_action(StorageTab& t, const StorageEnv& env, const StorageAction& a) {
  using K = ActionKind;
  const std::size_t i = a.index;
  switch (a.kind) {
    case K::NewIntegration:
      open_editor(t, new_draft(env.drive_available));
      t.status.reset();
      t.error.reset();
      return;
    case K::SelectIntegration: {
      if (i >= t.profiles.size()) return;
      const std::string id = t.profiles[i].id;
      if ((t.connected_id && *t.connected_id != id) || (t.connecting_id && *t.connecting_id != id)) reset_connection(t);
      t.selected_id = id;
      if (t.missing_bucket_id != id) t.missing_bucket_id.reset();
      t.error.reset();
      t.status.reset();
      if (t.connected_id == id) start_listing(t, env);
      return;
    }
    // An integration changes only while nothing runs on the tab (the menu's entries are greyed).
    case K::EditIntegration:
      if (i < t.profiles.size() && integration_idle(t)) open_editor(t, draft_from_profile(t.profiles[i]));
      return;
    case K::AskRemoveIntegration:
      if (!integration_idle(t)) return;
      t.remove_confirm_id = i < t.profiles.size() ? std::optional(t.profiles[i].id) : std::nullopt;
      return;
    case K::ConfirmRemoveIntegration: {
      auto id = std::exchange(t.remove_confirm_id, std::nullopt);
      auto index = profile_index(t, id);
      if (!index) return;
      if (t.connected_id == id || t.connecting_id == id) reset_connection(t);
      start_detached(env, remove_integration_task(t.result_tx, t.profiles[*index]));
      return;
    }
    case K::CancelRemoveIntegration: t.remove_confirm_id.reset(); return;
    case K::Connect: start_connect(t, env, i); return;
    case K::Disconnect: reset_connection(t); return;
    case K::SaveEditor:
      if (t.editor) save_editor(t, env);
      return;
    case K::TestConnection:
      if (t.editor && !t.editor->busy) test_editor(t, env);
      return;
    case K::CancelEditor:
      if (t.editor && t.editor->dirty) {
        t.unsaved_dialog = true;
      } else {
        close_editor(t);
      }
      return;
    case K::DiscardEditor: close_editor(t); return;
    case K::KeepEditing: t.unsaved_dialog = false; return;
    case K::ProviderChanged:
      if (t.editor) provider_changed(*t.editor);
      return;
    case K::DriveSignIn:
      if (!t.editor || t.editor->signin_waiting) return;
      t.editor->signin_waiting = true;
      t.editor->error.reset();
      t.drive_task.abort();
      t.drive_task = runtime::spawn(env.executor, drive_sign_in_task(t.result_tx, t.editor_gen, env.open_url));
      return;
    case K::CancelDriveSignIn:
      if (!t.editor || !t.editor->signin_waiting) return;
      t.drive_task.abort();
      t.drive_task = {};
      t.editor->signin_waiting = false;
      t.editor->signin_url.reset();
      return;
    case K::Refresh: start_listing(t, env); return;
    case K::FolderUp: navigate(t, env, parent_folder(t.prefix)); return;
    case K::OpenFolder: navigate(t, env, join_remote_path(t.prefix, a.text)); return;
    case K::Navigate: navigate(t, env, a.text); return;
    case K::UploadFile: pick_upload(t, env, false); return;
    case K::UploadFolder: pick_upload(t, env, true); return;
    case K::DownloadFile:
    case K::DownloadFolder: ask_download(t, env, i); return;
    case K::ReplaceRemote:
      if (auto r = std::exchange(t.pending_rename, std::nullopt)) {
        start_rename(t, env, std::move(*r));
        return;
      }
      if (auto r = std::exchange(t.pending_upload, std::nullopt)) start_upload(t, env, std::move(*r), Placement::Replace);
      check_next_upload(t, env);
      return;
    case K::KeepBothRemote:
      if (auto r = std::exchange(t.pending_upload, std::nullopt)) start_upload(t, env, std::move(*r), Placement::KeepBoth);
      check_next_upload(t, env);
      return;
    case K::CancelRemoteConflict:
      if (std::exchange(t.pending_rename, std::nullopt)) return;
      t.pending_upload.reset();
      check_next_upload(t, env);
      return;
    case K::ReplaceLocal:
      if (auto r = std::exchange(t.pending_download, std::nullopt))
        start_download(t, env, std::move(*r), Placement::Replace);
      return;
    case K::KeepBothLocal:
      if (auto r = std::exchange(t.pending_download, std::nullopt))
        start_download(t, env, std::move(*r), Placement::KeepBoth);
      return;
    case K::CancelLocalConflict: t.pending_download.reset(); return;
    case K::CancelTransfer: {
      auto it = std::find_if(t.transfers.begin(), t.transfers.end(), [&](const StorageTransfer& x) { return x.id == i; });
      if (it == t.transfers.end()) return;
      stop_transfer(*it);
      t.transfers.erase(it);
      t.status = tr("s3.canceled");
      return;
    }
    case K::CancelAllTransfers:
      for (auto& x : t.transfers) stop_transfer(x);
      t.transfers.clear();
      t.status = tr("s3.canceled_all");
      return;
    case K::RunSpeedTest: {
      auto active = active_connection(t);
      if (!active) return;
      active->connection = transfer_connection(t, active->connection);
      t.speedtest_running = true;
      t.speedtest_result.reset();
      t.error.reset();
      t.status.reset();
      start_detached(env, storage_speedtest_task(t.result_tx, std::move(*active)));
      return;
    }
    case K::Autotune: {
      auto active = active_connection(t);
      if (!active) return;
      t.autotune_running = true;
      t.error.reset();
      t.status.reset();
      start_detached(env, autotune_task(t.result_tx, std::move(*active)));
      return;
    }
    case K::CreateBucket: {
      auto index = profile_index(t, t.missing_bucket_id);
      if (!index || t.creating_bucket) return;
      t.creating_bucket = true;
      t.error.reset();
      start_detached(env, create_bucket_task(t.result_tx, t.profiles[*index]));
      return;
    }
    case K::AskDelete:
      if (i >= t.entries.size()) return;
      t.delete_confirm = i;
      t.rename_index.reset();
      return;
    case K::ConfirmDelete: {
      if (auto index = std::exchange(t.delete_confirm, std::nullopt)) start_delete(t, *index, env);
      return;
    }
    case K::CancelDelete: t.delete_confirm.reset(); return;
    case K::StartRename:
      if (i >= t.entries.size()) return;
      t.rename_text = t.entries[i].name;
      t.rename_index = i;
      t.delete_confirm.reset();
      return;
    case K::ConfirmRename: {
      if (auto wrong = validate_object_name(t.rename_text)) {
        t.error = *wrong;
        return;
      }
      auto index = std::exchange(t.rename_index, std::nullopt);
      auto active = active_connection(t);
      if (!index || *index >= t.entries.size() || !active || t.entries[*index].is_dir) return;
      RenameRequest request{t.entries[*index], std::string(core::trim_unicode_space(t.rename_text))};
      // The name as it was: nothing to rename.
      if (request.name == request.entry.name) return;
      // Another object of the new name in the folder would be replaced: the remote-conflict
      // dialog asks first, as it does for an upload onto it.
      const auto other = std::find_if(t.entries.begin(), t.entries.end(), [&](const StorageEntry& e) {
        return !e.is_dir && e.name == request.name && e.key != request.entry.key;
      });
      if (other != t.entries.end()) {
        t.pending_rename = std::move(request);
        return;
      }
      start_rename(t, env, std::move(request));
      return;
    }
    case K::CancelRename: t.rename_index.reset(); return;
    case K::StartNewFolder:
      t.new_folder_open = true;
      t.new_folder_text.clear();
      return;
    case K::CreateFolder: {
      if (auto wrong = validate_object_name(t.new_folder_text)) {
        t.error = *wrong;
        return;
      }
      auto active = active_connection(t);
      if (!active) return;
      t.new_folder_open = false;
      t.op_running = true;
      t.error.reset();
      start_detached(env, new_folder_task(t.result_tx, std::move(*active), t.prefix,
                                          std::string(core::trim_unicode_space(t.new_folder_text))));
      return;
    }
    case K::CancelNewFolder: t.new_folder_open = false; return;
    case K::DismissError: t.error.reset(); return;
    case K::ChooseDownloadDir: pick_download_dir(t, env); return;
  }
}

}  // namespace nilvo::gui::views::storage

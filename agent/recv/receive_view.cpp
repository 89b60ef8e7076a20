#include "agent/recv/receive_view.hpp"

#include "agent/sink/sink.hpp"

#include <algorithm>
#include <unordered_map>

namespace nilvo::agent {

namespace {

std::string_view row_key(std::string_view rel_path, std::string_view name) { return rel_path.empty() ? name : rel_path; }

std::uint64_t non_negative(std::int64_t v) { return v > 0 ? static_cast<std::uint64_t>(v) : 0; }

// The row's relative path is the whole of `path` or its end, just after a "/".
bool ends_path(std::string_view path, std::string_view rel_path) {
  if (rel_path.empty() || rel_path.size() > path.size() || !path.ends_with(rel_path)) return false;
  return rel_path.size() == path.size() || path[path.size() - rel_path.size() - 1] == '/';
}

}  // namespace

void refresh_receive_rows(ReceiveViewState& view, const std::vector<FileManifest>& files) {
  std::lock_guard lock(view.mutex);
  // The last row of each key gives its state, its saved name and its failure.
  std::unordered_map<std::string_view, const ReceiveFileRow*> kept_rows;
  kept_rows.reserve(view.rows.size());
  for (const auto& row : view.rows) kept_rows.insert_or_assign(row_key(row.rel_path, row.name), &row);
  std::vector<ReceiveFileRow> rows;
  rows.reserve(files.size());
  for (const auto& f : files) {
    const auto kept = kept_rows.find(row_key(f.rel_path, f.name));
    const ReceiveFileRow* old = kept == kept_rows.end() ? nullptr : kept->second;
    rows.push_back(ReceiveFileRow{.name = f.name,
                                  .rel_path = f.rel_path,
                                  .size = non_negative(f.size),
                                  .avg_rate = 0.0,
                                  .hash_eta_ms = non_negative(f.hash_eta_ms),
                                  .pending = f.pending,
                                  .state = old ? old->state : ReceiveRowState::Listed,
                                  .saved_name = old ? old->saved_name : std::string(),
                                  .failure = old ? old->failure : std::string()});
  }
  // The map's keys and values point into the old rows; it is not read once they are replaced.
  view.rows = std::move(rows);
}

void mark_row_saved(ReceiveViewState& view, std::string_view final_path, std::uint64_t bytes, std::uint64_t us) {
  std::string path(final_path);
  std::replace(path.begin(), path.end(), '\\', '/');
  const auto slash = path.rfind('/');
  const std::string_view base = slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
  const double rate = us == 0 ? 0.0 : static_cast<double>(bytes) * 1e6 / static_cast<double>(us);

  std::lock_guard lock(view.mutex);
  auto downloading = [](const ReceiveFileRow& r) { return r.state == ReceiveRowState::Downloading; };
  auto& rows = view.rows;
  auto it = std::find_if(rows.begin(), rows.end(),
                         [&](const ReceiveFileRow& r) { return downloading(r) && ends_path(path, r.rel_path); });
  if (it == rows.end())
    it = std::find_if(rows.begin(), rows.end(), [&](const ReceiveFileRow& r) { return downloading(r) && r.name == base; });
  if (it == rows.end()) it = std::find_if(rows.begin(), rows.end(), downloading);
  if (it == rows.end()) return;
  it->state = ReceiveRowState::Saved;
  it->avg_rate = rate;
  it->failure.clear();
  it->saved_name = base == it->name ? std::string() : std::string(base);
}

void mark_row_failed(ReceiveViewState& view, std::string_view path, std::string_view error) {
  if (!disk_fault(error)) return;
  std::lock_guard lock(view.mutex);
  for (auto& r : view.rows) {
    if (r.state != ReceiveRowState::Downloading || row_key(r.rel_path, r.name) != path) continue;
    r.state = ReceiveRowState::Listed;
    r.failure = std::string(error);
    return;
  }
}

ReceiverObservers receive_view_observers(ReceiveViewStatePtr view, TransferProgressPtr progress,
                                         std::function<void()> repaint) {
  ReceiverObservers out;
  out.catalog = [view, repaint](std::vector<FileManifest> files) {
    refresh_receive_rows(*view, files);
    if (repaint) repaint();
  };
  out.file_saved = [view, progress = std::move(progress), repaint](std::string_view final_path) {
    // The rate of what came over the link for this file: a file resumed after a pause or a lost
    // link already held part of its bytes, which took no time now.
    const std::uint64_t bytes = progress->last_file_bytes.load(), held = progress->resumed_bytes.load();
    mark_row_saved(*view, final_path, bytes > held ? bytes - held : 0, progress->last_file_us.load());
    if (repaint) repaint();
  };
  out.file_failed = [view, repaint](std::string_view path, std::string_view error) {
    mark_row_failed(*view, path, error);
    if (repaint) repaint();
  };
  return out;
}

}  // namespace nilvo::agent

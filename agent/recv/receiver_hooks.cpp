#include "agent/recv/receiver_hooks.hpp"

#include <algorithm>

#include "runtime/task.hpp"

namespace nilvo::agent {

namespace {

void start_update(ReceiverHooks& hooks, SessionUpdate update) {
  if (!hooks.apply || !hooks.executor) return;
  runtime::spawn_detached(hooks.executor, hooks.apply(std::move(update)));
}

}  // namespace

SessionUpdate catalog_update(ReceiverHooks& hooks, const std::vector<FileManifest>& files,
                             std::uint64_t skipped, std::vector<std::string> skipped_names) {
  SessionUpdate u;
  u.skipped = skipped;
  u.skipped_names = std::move(skipped_names);
  {
    std::lock_guard stats_lock(hooks.stats->mutex);
    u.context_a = hooks.stats->context_a;
    u.context_b = hooks.stats->context_b;
  }
  u.transfer_id = hooks.transfer_id;
  u.role = "receiver";
  u.state = "catalog";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    u.total_bytes += static_cast<std::uint64_t>(std::max<std::int64_t>(f.size, 0));
    u.files.push_back(SessionFileEntry{f.name, f.rel_path, i, f.size, f.hash_eta_ms, f.pending, f.root_hash});
  }
  return u;
}

double saved_file_rate(std::uint64_t bytes, std::uint64_t ms) {
  return ms > 0 ? static_cast<double>(bytes) / (static_cast<double>(ms) / 1000.0) : 0.0;
}

SessionUpdate file_ready_update(ReceiverHooks& hooks, const TransferProgress& progress,
                                std::string_view final_path) {
  SessionUpdate u;
  u.bytes = progress.last_file_bytes.load();
  u.elapsed_ms = progress.last_file_ms.load();
  const std::uint64_t held = progress.resumed_bytes.load();
  u.rate = saved_file_rate(u.bytes > held ? u.bytes - held : 0, u.elapsed_ms);
  if (const std::uint64_t current = progress.current_index.load(); current > 0) u.file_index = current - 1;
  u.transfer_id = hooks.transfer_id;
  u.role = "receiver";
  u.state = "fileReady";
  u.saved_path = std::string(final_path);
  auto cut = final_path.find_last_of("/\\");
  u.file_name = std::string(cut == std::string_view::npos ? final_path : final_path.substr(cut + 1));
  return u;
}

void publish_catalog(ReceiverHooks& hooks, std::vector<FileManifest> files, std::uint64_t skipped,
                     std::vector<std::string> skipped_names) {
  std::lock_guard lock(hooks.mutex);
  if (hooks.observers.catalog) hooks.observers.catalog(hooks.apply ? files : std::move(files));
  if (hooks.apply) start_update(hooks, catalog_update(hooks, files, skipped, std::move(skipped_names)));
}

void publish_file_ready(ReceiverHooks& hooks, const TransferProgress& progress, std::string_view final_path) {
  std::lock_guard lock(hooks.mutex);
  if (hooks.observers.file_saved) hooks.observers.file_saved(final_path);
  if (hooks.apply) start_update(hooks, file_ready_update(hooks, progress, final_path));
}

void publish_file_failed(ReceiverHooks& hooks, std::string_view path, std::string_view error) {
  std::lock_guard lock(hooks.mutex);
  if (hooks.observers.file_failed) hooks.observers.file_failed(path, error);
}

}  // namespace nilvo::agent

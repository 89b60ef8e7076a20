#include "agent/runner/receive_board.hpp"

#include "agent/recv/catalog_moves.hpp"

#include <algorithm>

namespace nilvo::agent {

std::string_view board_state_name(BoardState s) {
  switch (s) {
    case BoardState::idle: return "idle";
    case BoardState::queued: return "queued";
    case BoardState::receiving: return "receiving";
    case BoardState::done: return "done";
    case BoardState::paused: return "paused";
  }
  return "idle";
}

BoardFile* ReceiveBoard::find(std::uint64_t index) {
  return index < files_.size() ? &files_[index] : nullptr;
}

void ReceiveBoard::dequeue(std::uint64_t index) {
  queue_.erase(std::remove(queue_.begin(), queue_.end(), index), queue_.end());
}

void ReceiveBoard::catalog(const std::vector<SessionFileEntry>& files) {
  std::lock_guard lock(mu_);
  const CatalogMoves moves = catalog_moves(offered_, files);
  std::vector<BoardFile> next;
  next.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    next.push_back(BoardFile{i, f.name, f.rel_path, f.size, f.pending, f.hash_eta_ms});
  }
  for (std::size_t i = 0; i < files_.size(); ++i) {
    auto j = moved_index(moves, i);
    if (!j) continue;
    next[*j].state = files_[i].state;
    next[*j].saved_bytes = files_[i].saved_bytes;
    next[*j].saved_bps = files_[i].saved_bps;
    next[*j].saved_name = files_[i].saved_name;
    next[*j].kept_bytes = files_[i].kept_bytes;
  }
  std::deque<std::uint64_t> queue;
  for (auto i : queue_) {
    auto j = moved_index(moves, i);
    if (j && (next[*j].state == BoardState::queued || next[*j].state == BoardState::receiving)) queue.push_back(*j);
  }
  files_ = std::move(next);
  queue_ = std::move(queue);
  offered_ = files;
}

std::vector<std::uint64_t> ReceiveBoard::request(const std::vector<std::uint64_t>& indices) {
  std::lock_guard lock(mu_);
  std::vector<std::uint64_t> kept;
  for (auto i : indices) {
    auto* f = find(i);
    if (f == nullptr || f->hashing) continue;
    if (f->state != BoardState::idle && f->state != BoardState::paused) continue;
    if (std::find(kept.begin(), kept.end(), i) != kept.end()) continue;
    kept.push_back(i);
  }
  std::sort(kept.begin(), kept.end());
  for (auto i : kept) {
    files_[i].state = BoardState::queued;
    files_[i].kept_bytes = 0;
    queue_.push_back(i);
  }
  return kept;
}

std::vector<std::uint64_t> ReceiveBoard::receiving(std::uint64_t current) {
  std::lock_guard lock(mu_);
  if (current == 0) return {};
  auto* f = find(current - 1);
  if (f == nullptr || f->state != BoardState::queued) return {};
  f->state = BoardState::receiving;
  return {current - 1};
}

std::vector<std::uint64_t> ReceiveBoard::pause(std::uint64_t current) {
  std::lock_guard lock(mu_);
  std::optional<std::uint64_t> index;
  if (current != 0) index = current - 1;
  else if (!queue_.empty()) index = queue_.front();
  if (!index) return {};
  auto* f = find(*index);
  if (f == nullptr || (f->state != BoardState::queued && f->state != BoardState::receiving)) return {};
  f->state = BoardState::paused;
  dequeue(*index);
  return {*index};
}

std::vector<std::uint64_t> ReceiveBoard::pause_all() {
  std::lock_guard lock(mu_);
  std::vector<std::uint64_t> changed;
  for (auto& f : files_) {
    if (f.state != BoardState::queued && f.state != BoardState::receiving) continue;
    f.state = BoardState::paused;
    changed.push_back(f.index);
  }
  queue_.clear();
  return changed;
}

std::vector<std::uint64_t> ReceiveBoard::kept(std::uint64_t index, std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  auto* f = find(index);
  if (f == nullptr || f->state != BoardState::paused) return {};
  f->kept_bytes = bytes;
  return {index};
}

std::vector<std::uint64_t> ReceiveBoard::ready(std::uint64_t index, std::uint64_t bytes, double bps,
                                               std::string_view saved_as) {
  std::lock_guard lock(mu_);
  auto* f = find(index);
  if (f == nullptr) return {};
  f->state = BoardState::done;
  f->saved_bytes = bytes;
  f->saved_bps = bps;
  f->saved_name = saved_as.empty() || saved_as == f->name ? std::string() : std::string(saved_as);
  dequeue(index);
  return {index};
}

std::vector<std::uint64_t> ReceiveBoard::link_lost() {
  std::lock_guard lock(mu_);
  std::vector<std::uint64_t> changed;
  for (auto& f : files_) {
    if (f.state != BoardState::receiving) continue;
    f.state = BoardState::queued;
    changed.push_back(f.index);
  }
  // The file that was being received is asked for first again.
  std::stable_partition(queue_.begin(), queue_.end(), [&](std::uint64_t i) {
    return std::find(changed.begin(), changed.end(), i) != changed.end();
  });
  return changed;
}

std::vector<std::uint64_t> ReceiveBoard::queue() const {
  std::lock_guard lock(mu_);
  return {queue_.begin(), queue_.end()};
}

std::vector<BoardFile> ReceiveBoard::files() const {
  std::lock_guard lock(mu_);
  return files_;
}

std::vector<BoardFile> ReceiveBoard::files(const std::vector<std::uint64_t>& indices) const {
  std::lock_guard lock(mu_);
  std::vector<BoardFile> out;
  for (auto i : indices) {
    if (i < files_.size()) out.push_back(files_[i]);
  }
  return out;
}

BoardTotals ReceiveBoard::totals(std::uint64_t current_bytes) const {
  std::lock_guard lock(mu_);
  BoardTotals t;
  for (const auto& f : files_) {
    if (f.state == BoardState::idle) continue;
    const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(f.size, 0));
    ++t.files;
    t.bytes += size;
    if (f.state == BoardState::done) {
      ++t.files_done;
      t.bytes_done += size;
    } else if (f.state == BoardState::receiving) {
      t.bytes_done += std::min(current_bytes, size);
    }
    if (f.state == BoardState::queued || f.state == BoardState::receiving) t.active = true;
  }
  return t;
}

bool ReceiveBoard::whole() const {
  std::lock_guard lock(mu_);
  return !files_.empty() &&
         std::all_of(files_.begin(), files_.end(), [](const BoardFile& f) { return f.state == BoardState::done; });
}

}  // namespace nilvo::agent

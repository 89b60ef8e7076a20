/*
 * Settles which offered files to receive and keeps that choice across reconnects. The first call
 * fixes the cleaned choice; each call then subtracts the files saved by that moment, so the answer
 * can shrink while the remembered choice stays the same.
 */
#include "agent/runner/file_selection.hpp"

#include <algorithm>

namespace nilvo::agent {

SelectionRequest selection_request(bool pick, const std::vector<std::uint64_t>& files) {
  // Asking wins even when a list was given as well; that list is then dropped.
  if (pick) return {SelectionRequest::Kind::Ask, {}};
  if (!files.empty()) return {SelectionRequest::Kind::List, files};
  return {SelectionRequest::Kind::All, {}};
}

std::vector<std::uint64_t> all_indices(std::size_t n) {
  std::vector<std::uint64_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = i;
  return v;
}

std::vector<std::uint64_t> select_without_done(const std::vector<std::uint64_t>& sorted,
                                               const std::map<std::uint64_t, std::string>& done) {
  std::vector<std::uint64_t> out;
  out.reserve(sorted.size());
  for (auto i : sorted) {
    if (!done.contains(i)) out.push_back(i);
  }
  return out;
}

std::vector<std::uint64_t> remembered_selection(RememberedSelection& remembered, SavedFiles& saved_files,
                                                std::size_t n,
                                                const std::function<std::vector<std::uint64_t>()>& first_choice) {
  std::vector<std::uint64_t> chosen;
  {
    std::lock_guard lock(remembered.mutex);
    if (!remembered.indices) {
      // An empty choice is remembered like any other, so choosing nothing is not asked again.
      std::vector<std::uint64_t> candidates = first_choice ? first_choice() : all_indices(n);
      std::erase_if(candidates, [n](std::uint64_t i) { return i >= n; });
      // unique drops only neighbouring equals, hence the sort first: with n = 3, {5, 2, 0, 2}
      // becomes {0, 2}.
      std::sort(candidates.begin(), candidates.end());
      candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
      remembered.indices = std::move(candidates);
    }
    // Copied under the lock, so the two mutexes are never held together here.
    chosen = *remembered.indices;
  }
  std::lock_guard lock(saved_files.mutex);
  return select_without_done(chosen, saved_files.paths);
}

}  // namespace nilvo::agent

#include "agent/recv/catalog_moves.hpp"

#include <deque>
#include <string>
#include <unordered_map>

namespace nilvo::agent {

namespace {

std::string same_file_key(const std::string& name, const std::string& rel_path, std::int64_t size) {
  std::string key = rel_path;
  key += '\0';
  key += name;
  key += '\0';
  key += std::to_string(size);
  return key;
}

// A file still being hashed has no root hash yet: it is the same as the hashed copy of itself.
bool same_content(bool pending_a, const Hash32& a, bool pending_b, const Hash32& b) {
  return pending_a || pending_b || a == b;
}

template <class File, class Pending>
CatalogMoves moves_of(const std::vector<File>& before, const std::vector<File>& after, Pending pending) {
  std::unordered_map<std::string, std::deque<std::uint64_t>> waiting;
  for (std::uint64_t j = 0; j < after.size(); ++j)
    waiting[same_file_key(after[j].name, after[j].rel_path, after[j].size)].push_back(j);
  CatalogMoves out(before.size());
  std::vector<bool> taken(after.size(), false);
  for (std::size_t i = 0; i < before.size(); ++i) {
    const File& f = before[i];
    auto it = waiting.find(same_file_key(f.name, f.rel_path, f.size));
    if (it == waiting.end()) continue;
    auto& candidates = it->second;
    for (auto c = candidates.begin(); c != candidates.end(); ++c) {
      const File& g = after[*c];
      if (!same_content(pending(f), f.root_hash, pending(g), g.root_hash)) continue;
      out[i] = *c;
      taken[*c] = true;
      candidates.erase(c);
      break;
    }
  }
  // A file the sender hashes again (it changed after it was added) is listed pending at its new
  // size under its name and folder: the same file, when nothing else matched either.
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (out[i]) continue;
    for (std::uint64_t j = 0; j < after.size(); ++j) {
      if (taken[j] || !pending(after[j]) || after[j].name != before[i].name || after[j].rel_path != before[i].rel_path)
        continue;
      out[i] = j;
      taken[j] = true;
      break;
    }
  }
  return out;
}

}  // namespace

CatalogMoves catalog_moves(const std::vector<FileManifest>& before, const std::vector<FileManifest>& after) {
  return moves_of(before, after, [](const FileManifest& f) { return f.pending; });
}

CatalogMoves catalog_moves(const std::vector<SessionFileEntry>& before, const std::vector<SessionFileEntry>& after) {
  return moves_of(before, after, [](const SessionFileEntry& f) { return f.pending; });
}

std::optional<std::uint64_t> moved_index(const CatalogMoves& moves, std::uint64_t index) {
  if (index >= moves.size()) return std::nullopt;
  return moves[index];
}

}  // namespace nilvo::agent

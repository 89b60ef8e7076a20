#include "agent/sink/manifest_rules.hpp"

#include "core/crypto.hpp"
#include "core/env.hpp"

#include <algorithm>
#include <unordered_set>

namespace nilvo::agent {

std::expected<void, std::string> validate_manifest(const FileManifest& m) {
  auto bad = std::unexpected(std::string(kBadManifest));
  if (!valid_name_component(m.name)) return bad;
  if (m.size < 0 || m.size > kMaxFileSize) return bad;
  if (m.chunk_size < kMinChunkSize || m.chunk_size > kMaxChunkSize) return bad;
  const std::int64_t want = (m.size + m.chunk_size - 1) / m.chunk_size;
  if (m.chunk_count < 0 || m.chunk_count > kMaxChunkCount || m.chunk_count != want) return bad;
  if (!m.rel_path.empty()) {
    const auto last = core::relative_path_last(m.rel_path);
    if (!last || *last != m.name) return bad;
  }
  return {};
}

std::expected<void, std::string> validate_catalog_paths(std::span<const std::string> paths) {
  if (paths.size() > kMaxCatalogDirs) return std::unexpected(std::string(kBadCatalog));
  for (const auto& p : paths) {
    if (!core::relative_path_last(p)) return std::unexpected(std::string(kBadCatalog));
  }
  return {};
}

bool catalog_folders_within(std::span<const FileManifest> files, std::span<const std::string> empty_dirs,
                            std::size_t limit) {
  std::unordered_set<std::string_view> folders;
  // The folder and those above it, from the deepest up: a folder counted already has every folder
  // above it counted too, so the walk stops there.
  auto count = [&](std::string_view folder) {
    while (!folder.empty() && folders.insert(folder).second) {
      if (folders.size() > limit) return false;
      const auto cut = folder.rfind('/');
      if (cut == std::string_view::npos) break;
      folder = folder.substr(0, cut);
    }
    return true;
  };
  for (const auto& f : files) {
    const std::string_view path = f.rel_path;
    if (const auto cut = path.rfind('/'); cut != std::string_view::npos && !count(path.substr(0, cut))) return false;
  }
  for (const auto& d : empty_dirs) {
    if (!count(d)) return false;
  }
  return true;
}

bool manifest_matches(const FileManifest& hello, const FileManifest& requested) {
  if (!validate_manifest(hello)) return false;
  if (hello.name != requested.name || hello.rel_path != requested.rel_path ||
      hello.size != requested.size) {
    return false;
  }
  if (requested.pending) return true;
  const bool hash_equal = core::constant_time_equal(hello.root_hash, requested.root_hash);
  return hash_equal && hello.chunk_size == requested.chunk_size &&
         hello.chunk_count == requested.chunk_count;
}

std::optional<std::vector<std::string>> manifest_components(const FileManifest& m) {
  if (m.rel_path.empty()) {
    if (!valid_name_component(m.name)) return std::nullopt;
    return std::vector<std::string>{m.name};
  }
  return valid_relative_path(m.rel_path);
}

}  // namespace nilvo::agent

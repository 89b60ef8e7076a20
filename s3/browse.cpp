#include "s3/browse.hpp"

#include "core/text.hpp"
#include "s3/folders.hpp"

#include <algorithm>

namespace nilvo::s3 {

std::string key_leaf_name(std::string_view key) {
  while (key.ends_with('/')) key.remove_suffix(1);
  const auto cut = key.rfind('/');
  return std::string(cut == std::string_view::npos ? key : key.substr(cut + 1));
}

std::expected<std::vector<StorageEntry>, std::string> list_folder(const StorageClient& connection,
                                                                  std::string_view path) {
  const std::string dir = join_key_path(connection.prefix, path);
  const std::string location = dir.empty() ? std::string() : dir + "/";
  auto page = connection.store->list(location, "/");
  if (!page) return std::unexpected(page.error());
  std::vector<StorageEntry> entries;
  for (const auto& folder : page->common_prefixes) {
    std::string key = folder;
    while (key.ends_with('/')) key.pop_back();
    if (key.empty()) continue;
    std::optional<std::int64_t> modified;
    if (const auto at = page->prefix_modified.find(folder); at != page->prefix_modified.end()) modified = at->second;
    entries.push_back(StorageEntry{modified, key, key_leaf_name(key), 0, true});
  }
  // Object stores make an empty folder visible with a ".keep" marker (make_folder); Drive has real
  // folders, so a Drive file of that name is the user's own and listed.
  const bool markers = connection.kind != BackendKind::GoogleDrive;
  for (const auto& object : page->objects) {
    if (object.key == dir || object.key == location) continue;
    const std::string name = key_leaf_name(object.key);
    if ((markers && name == ".keep") || name.empty()) continue;
    std::optional<std::int64_t> modified;
    if (object.modified != 0) modified = object.modified;
    entries.push_back(StorageEntry{modified, object.key, name, object.size, false});
  }
  // Folders first, then by the lower-cased names (every letter, not only A-Z), byte for byte.
  std::vector<std::string> lowered;
  lowered.reserve(entries.size());
  for (const auto& e : entries) lowered.push_back(core::unicode_lower(e.name));
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (entries[a].is_dir != entries[b].is_dir) return entries[a].is_dir;
    return lowered[a] < lowered[b];
  });
  std::vector<StorageEntry> sorted;
  sorted.reserve(entries.size());
  for (const std::size_t i : order) sorted.push_back(std::move(entries[i]));
  entries = std::move(sorted);
  return entries;
}

std::expected<void, std::string> drive_about(const StorageClient& connection) {
  if (connection.kind == BackendKind::GoogleDrive) return connection.store->check();
  // The first entry under the prefix is enough: a large bucket is not listed to the end.
  return connection.store->list_first(connection.prefix.empty() ? std::string() : connection.prefix + "/");
}

}  // namespace nilvo::s3

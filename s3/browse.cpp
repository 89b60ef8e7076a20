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
    entries.push_back(StorageEntry{std::nullopt, key, key_leaf_name(key), 0, true});
  }
  for (const auto& object : page->objects) {
    if (object.key == dir || object.key == location) continue;
    const std::string name = key_leaf_name(object.key);
    if (name == ".keep" || name.empty()) continue;
    std::optional<std::int64_t> modified;
    if (object.modified != 0) modified = object.modified;
    entries.push_back(StorageEntry{modified, object.key, name, object.size, false});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const StorageEntry& a, const StorageEntry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return core::ascii_lower(a.name) < core::ascii_lower(b.name);
  });
  return entries;
}

std::expected<void, std::string> drive_about(const StorageClient& connection) {
  if (connection.kind == BackendKind::GoogleDrive) return connection.store->check();
  auto listed = connection.store->list(connection.prefix.empty() ? std::string() : connection.prefix + "/", "/");
  if (!listed) return std::unexpected(listed.error());
  return {};
}

}  // namespace nilvo::s3

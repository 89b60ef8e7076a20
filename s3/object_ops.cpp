#include "s3/object_ops.hpp"

#include "core/text.hpp"
#include "s3/folders.hpp"

namespace nilvo::s3 {

std::expected<void, std::string> rename_item(const StorageClient& connection, std::string_view from,
                                             std::string_view to) {
  const bool drive = connection.kind == BackendKind::GoogleDrive;
  const std::string source = drive ? std::string(core::trim(from, "/")) : object_path(from);
  const std::string target = drive ? std::string(core::trim(to, "/")) : object_path(to);
  // Copy-then-delete onto the same key would delete it: the object already is where asked.
  if (source == target) return {};
  return connection.store->rename(source, target);
}

std::expected<std::uint64_t, std::string> remove_folder(const StorageClient& connection, std::string_view sub) {
  const std::string dir = join_key_path(connection.prefix, sub);
  const bool drive = connection.kind == BackendKind::GoogleDrive;
  if (dir.empty()) return std::unexpected(std::string(drive ? kDriveRootText : kWholeBucketText));
  auto page = connection.store->list(dir + "/");
  if (!page) return std::unexpected(page.error());
  if (drive) {
    if (auto gone = connection.store->remove(dir); !gone) return std::unexpected(gone.error());
    return page->objects.size();
  }
  for (const auto& object : page->objects)
    if (auto gone = connection.store->remove(object.key); !gone) return std::unexpected(gone.error());
  return page->objects.size();
}

std::expected<std::uint64_t, std::string> rename_folder(const StorageClient& connection, std::string_view sub,
                                                        std::string_view name) {
  const std::string dir = join_key_path(connection.prefix, sub);
  const bool drive = connection.kind == BackendKind::GoogleDrive;
  if (dir.empty() || join_key_path("", sub).empty())
    return std::unexpected(std::string(drive ? kRenameDriveRootText : kRenameBucketText));
  const auto [parent, old_name] = split_key_name(dir);
  const std::string target = join_key_parts({parent, name});
  if (target == dir) return 0;
  if (drive) {
    if (auto moved = rename_item(connection, dir, target); !moved) return std::unexpected(moved.error());
    return 0;
  }
  auto taken = connection.store->list(target + "/");
  if (!taken) return std::unexpected(taken.error());
  if (!taken->objects.empty()) return std::unexpected(std::string(kFolderExistsText) + target);
  auto page = connection.store->list(dir + "/");
  if (!page) return std::unexpected(page.error());
  std::vector<std::string> copied;
  for (const auto& object : page->objects) {
    const std::string to = target + object.key.substr(dir.size());
    if (auto made = connection.store->copy(object.key, to); !made) {
      for (const auto& key : copied) (void)connection.store->remove(key);
      return std::unexpected(made.error());
    }
    copied.push_back(to);
  }
  for (const auto& object : page->objects)
    if (auto gone = connection.store->remove(object.key); !gone) return std::unexpected(gone.error());
  return page->objects.size();
}

}  // namespace nilvo::s3

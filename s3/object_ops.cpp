/*
 * Puts paths into the form the connection's backend expects, turns down the requests that would
 * destroy too much, and hands the rest to the store.
 */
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
  // The trailing "/" keeps siblings out: for "photos" the listing asks for "photos/", which
  // "photos2/a.jpg" does not start with.
  auto page = connection.store->list(dir + "/");
  if (!page) return std::unexpected(page.error());
  // On Drive one remove of the folder does the work, and the listing only supplies the count.
  if (drive) {
    if (auto gone = connection.store->remove(dir); !gone) return std::unexpected(gone.error());
    return page->objects.size();
  }
  // The first failure ends the loop; objects removed before it stay removed.
  for (const auto& object : page->objects)
    if (auto gone = connection.store->remove(object.key); !gone) return std::unexpected(gone.error());
  return page->objects.size();
}

}  // namespace nilvo::s3

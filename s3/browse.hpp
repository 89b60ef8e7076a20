#pragma once
// One folder level of an open integration as a front end shows it, and the first request a new
// connection makes. Blocking: the store's requests are made in the call.

#include "s3/store.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::s3 {

// One row of a folder listing: `key` is the full key (the connection's prefix included, no
// trailing "/"), `name` its last segment.
struct StorageEntry {
  std::optional<std::int64_t> modified;  // Unix seconds, when the store tells
  std::string key;
  std::string name;
  std::uint64_t size = 0;
  bool is_dir = false;

  friend bool operator==(const StorageEntry&, const StorageEntry&) = default;
};

// The last "/"-separated segment of a key, trailing "/" ignored.
std::string key_leaf_name(std::string_view key);

// One level of the connection below its prefix and `path`: folders first, then by lower-cased
// name (Unicode lower case); the folder's own marker object and, on object stores, the ".keep"
// markers are left out.
std::expected<std::vector<StorageEntry>, std::string> list_folder(const StorageClient& connection,
                                                                  std::string_view path);

// The first request on a new connection: the Drive account, else a listing under the prefix of
// which only the first entry is asked for where the store can (ObjectStore::list_first).
std::expected<void, std::string> drive_about(const StorageClient& connection);

}  // namespace nilvo::s3

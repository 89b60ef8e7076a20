#pragma once
// The changes a front end makes to the open connection's items, with the guards every front end
// needs: a rename onto the key it already has moves nothing (a copy-then-delete would delete the
// object), and a folder whose path trims to nothing is never removed (it would be the whole
// bucket, or the Drive root). Blocking: the store's requests are made in the call.

#include "s3/store.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace nilvo::s3 {

inline constexpr std::string_view kWholeBucketText = "refusing to delete the whole bucket";
inline constexpr std::string_view kDriveRootText = "refusing to delete the Drive root";

// The item at `from` to `to` (full keys as the listing gives them; on Drive every leading and
// trailing "/" is trimmed, on object stores one of each as object_path drops them). The same
// key on both sides succeeds without a request.
std::expected<void, std::string> rename_item(const StorageClient& connection, std::string_view from,
                                             std::string_view to);

// Everything below the folder `sub` (relative to the connection's prefix), one object at a
// time; on Drive the folder itself. How many objects (Drive: files at any depth) it held.
// A folder that is the connection's root is refused with kWholeBucketText (Drive: kDriveRootText).
std::expected<std::uint64_t, std::string> remove_folder(const StorageClient& connection, std::string_view sub);

}  // namespace nilvo::s3

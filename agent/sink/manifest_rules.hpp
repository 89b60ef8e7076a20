#pragma once
// The rules every file manifest, file name and path from a peer must pass before the receiver
// creates a folder, reserves a destination or sizes a bitmap for it. Pure functions, any thread.
//
// Once a manifest passed validate_manifest the receiving code may rely on: size <= 2^44,
// chunk size 64 KiB..64 MiB, chunk count <= 2^28 and == ceil(size / chunk size).

#include "agent/control/chunk_bitmap.hpp"  // missing_chunks
#include "agent/control/messages.hpp"      // FileManifest
#include "core/catalog_names.hpp"

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::agent {

inline constexpr std::int64_t kMaxFileSize = std::int64_t{1} << 44;
inline constexpr std::int64_t kMinChunkSize = 65'536;
inline constexpr std::int64_t kMaxChunkSize = 67'108'864;
inline constexpr std::int64_t kMaxChunkCount = std::int64_t{1} << 28;
inline constexpr std::size_t kMaxCatalogDirs = 4096;
// The folders a catalog may make below the destination, all counted once: the folders its
// files' paths run through and its empty folders with the folders above them. One for each
// file and one for each empty folder the catalog may list (4096 of each).
inline constexpr std::size_t kMaxCatalogFolders = 8192;
using core::kMaxNameLen;
using core::kMaxRelativePathLen;

inline constexpr std::string_view kBadManifest = "bad_manifest";
inline constexpr std::string_view kBadCatalog = "bad_catalog";

// The name rules (core/catalog_names.hpp), shared with the hub's check of tag offers.
using core::valid_name_component;
using core::valid_relative_path;
// Nothing, or "bad_manifest".
std::expected<void, std::string> validate_manifest(const FileManifest& m);
// Nothing, or "bad_catalog" (more than 4096 entries, or an entry that is not a valid path).
std::expected<void, std::string> validate_catalog_paths(std::span<const std::string> paths);
// Whether the folders that `files` (their relPaths) and `empty_dirs` make, each counted once,
// are at most `limit`. Given paths that passed the rules above; stops at the first folder past
// the limit, and a path under a folder counted already costs only its own new folders.
bool catalog_folders_within(std::span<const FileManifest> files, std::span<const std::string> empty_dirs,
                            std::size_t limit = kMaxCatalogFolders);
// The Hello's manifest describes the requested catalog entry (only name, path and size for
// a pending entry). False when the Hello's manifest fails validate_manifest.
bool manifest_matches(const FileManifest& hello, const FileManifest& requested);
// The components a file lands under: its relPath split, or its name alone when relPath is
// empty; nothing when they do not pass the rules.
std::optional<std::vector<std::string>> manifest_components(const FileManifest& m);

}  // namespace nilvo::agent

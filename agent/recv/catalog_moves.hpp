#pragma once
// Where the files of one catalog are in the next one the sender pushes: its files can be taken
// off the offer (and others added) while a transfer runs, and every index a receiver holds (its
// queue, the file it receives, the state of each row) names a file of the catalog it was taken
// from. A file is the same when its name, relative path and size are, and its root hash once
// both copies are hashed; files that are the same in every way are matched in their order. A
// file left without its match is the same as one of its name and folder being hashed (again) at
// another size: a sender hashes a file again that changed after it was added.

#include "agent/control/messages.hpp"
#include "agent/recv/receiver_hooks.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace nilvo::agent {

// For each file of `before`, its index in `after`; none for a file no longer offered.
using CatalogMoves = std::vector<std::optional<std::uint64_t>>;

CatalogMoves catalog_moves(const std::vector<FileManifest>& before, const std::vector<FileManifest>& after);
CatalogMoves catalog_moves(const std::vector<SessionFileEntry>& before, const std::vector<SessionFileEntry>& after);

// Where `index` of the catalog before is now; none when it is gone or was out of range.
std::optional<std::uint64_t> moved_index(const CatalogMoves& moves, std::uint64_t index);

}  // namespace nilvo::agent

#pragma once
// The Catalog writer and the catalog update task of a sender session, and the process-wide
// web-seed table whose addresses the Catalog carries.

#include "agent/base/hub_view.hpp"
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/control/messages.hpp"
#include "agent/send/host_state.hpp"
#include "transport/link.hpp"

namespace nilvo::agent {

// --- web-seed table ---------------------------------------------------------------------------
// Addresses of HTTP mirrors, filled by the web daemon's mirroring. An address is stored for one
// file content: its name and its root hash. A file is offered a seed only when both match, so
// two files that merely share a name never get each other's mirror, and a pending file (no
// root hash yet) gets none.
void set_web_seed_url(std::string_view name, const Hash32& root_hash, std::string url);
void remove_web_seed_url(std::string_view name, const Hash32& root_hash);
void clear_web_seed_urls();
// The stored address of this file, if any.
std::optional<std::string> web_seed_url_for(const FileManifest& m);

// The files of `files` that a mirror named `name` (the command line's NAME=URL) is for: the
// file whose relative path is `name`; otherwise the files whose own name is `name`, but only
// when they all hold the same content (one root hash). A name shared by different files in
// different folders is ambiguous and names none of them: a mirror of one file is never
// offered for another. Positions in `files`, ascending.
struct WebSeedTargets {
  std::vector<std::size_t> files;
  bool ambiguous = false;
};
WebSeedTargets web_seed_targets(const std::vector<FileManifest>& files, std::string_view name);

// Catalog body: features "redial", "st-invite" less the hub's disabled capabilities; webSeeds
// one entry per file when the table holds any address and there are files; `skipped` the count
// of folder entries the walk left out (HostState::skipped_entries).
std::string serialize_catalog(const std::string& transfer_id, const std::vector<FileManifest>& files,
                              const std::vector<std::string>& empty_dirs, const HubView& hub,
                              std::uint64_t skipped = 0, std::vector<std::string> skipped_names = {});
// The count and notes of what the host's walks left out, for its catalog.
std::string serialize_host_catalog(const std::string& transfer_id, const std::vector<FileManifest>& files,
                                   const std::vector<std::string>& empty_dirs, const HubView& hub, const HostState& host);

// Sends a fresh Catalog on a unidirectional stream of its own after every change of the host's
// catalog, until the link closes or the HostState is gone (it is held weakly).
boost::asio::awaitable<void> send_catalog(transport::LinkPtr link, std::string transfer_id,
                                          std::weak_ptr<HostState> host, HubView hub);

}  // namespace nilvo::agent

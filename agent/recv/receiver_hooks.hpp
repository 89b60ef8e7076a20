#pragma once
// The receiving session's hooks into its front end: the catalog hook (the offered files, each
// time the catalog is accepted or replaced) and the file hook (a file is verified and in
// place). Each builds one session-table update and hands it to the front end's update task,
// started on its own; the receiving session never waits for the front end.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/control/messages.hpp"

namespace nilvo::agent {

// The context texts the front end shows with every update, shared with it.
struct SessionStats {
  std::mutex mutex;
  std::string context_a;
  std::string context_b;
};

// A file received whole, as its record tells it.
struct ReadyFile {
  std::optional<std::uint64_t> index;  // its position in the catalog
  std::uint64_t bytes = 0;             // its size
  std::uint64_t moved = 0;             // the bytes that came over the link (not those held from before)
  std::uint64_t ms = 0;                // from its Hello to its Done
};

struct SessionFileEntry {
  std::string name;
  std::string rel_path;
  std::uint64_t index = 0;
  std::int64_t size = 0;
  std::int64_t hash_eta_ms = 0;
  bool pending = false;
  Hash32 root_hash{};  // all zero while pending
  bool operator==(const SessionFileEntry&) const = default;
};

// One update of the front end's session table; fields a hook does not fill stay empty / 0.
struct SessionUpdate {
  std::string transfer_id;
  std::string role;   // "receiver"
  std::string state;  // "catalog", "fileReady"
  std::string context_a;
  std::string context_b;
  std::vector<SessionFileEntry> files;
  std::uint64_t total_bytes = 0;
  std::string file_name;
  std::optional<std::uint64_t> file_index;  // "fileReady": the file's position in the catalog
  std::uint64_t bytes = 0;
  double rate = 0;  // bytes per second
  std::uint64_t elapsed_ms = 0;
  std::uint64_t skipped = 0;  // "catalog": folder entries the sender left out
};

// The front end's refusal of an offered catalog: the ProtoError written to the sender and the
// session's own error text.
struct CatalogRefusal {
  ProtoError proto;
  std::string error;
};
// The front end's check of the sender's first catalog, once it has passed the session's own
// checks and before it is published or anything is requested; nullopt accepts it. Runs on the
// session's task and must not block.
using CatalogCheckHook = std::function<std::optional<CatalogRefusal>(const std::vector<FileManifest>&)>;

// The front end's update task for one record.
using SessionUpdateTask = std::function<boost::asio::awaitable<void>(SessionUpdate)>;

struct ReceiverHooks {
  boost::asio::any_io_executor executor;  // where update tasks are started
  std::mutex mutex;
  std::string transfer_id;
  std::shared_ptr<SessionStats> stats = std::make_shared<SessionStats>();
  SessionUpdateTask apply;  // may be empty: nothing is published
  CatalogCheckHook check;   // may be empty: every catalog is accepted
};
using ReceiverHooksPtr = std::shared_ptr<ReceiverHooks>;

// The catalog update record (role "receiver", state "catalog", the files with their positions,
// the sum of the sizes) for `files`.
SessionUpdate catalog_update(ReceiverHooks& hooks, const std::vector<FileManifest>& files,
                             std::uint64_t skipped = 0);
// The "fileReady" record: the file name (after the last "/" or "\" of the final path), its index,
// its size and milliseconds M, and the rate of the bytes that moved, moved / (M / 1000) (0 when
// M is 0): a resumed file's rate counts only what came after the resume.
SessionUpdate file_ready_update(ReceiverHooks& hooks, std::string_view final_path, const ReadyFile& file);

void publish_catalog(ReceiverHooks& hooks, std::vector<FileManifest> files, std::uint64_t skipped = 0);
void publish_file_ready(ReceiverHooks& hooks, std::string_view final_path, const ReadyFile& file);

}  // namespace nilvo::agent

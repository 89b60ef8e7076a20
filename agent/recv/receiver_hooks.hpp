#pragma once
// The receiving session's hooks into its front end: the catalog hook (the offered files, each
// time the catalog is accepted or replaced) and the file hook (a file is verified and in
// place). Two strategies, either or both:
//   - the update task (the command line's and the daemon's): each hook builds one session-table
//     update and hands it to the front end's update task, started on its own; the receiving
//     session never waits for the front end;
//   - observers (the desktop's, agent/recv/receive_view.hpp): called in the session's task,
//     under the hooks' mutex, with the files or the final path; they update a record of the
//     front end's own and return at once.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/control/messages.hpp"
#include "agent/progress/transfer_progress.hpp"

namespace nilvo::agent {

// The session's context, shared with the front end.
struct SessionStats {
  std::mutex mutex;
  std::string context_a;
  std::string context_b;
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
  // "fileReady": the path the file was saved under (the destination folder, the file's folders
  // and the name it was given, which may carry a collision number), as the sink placed it.
  std::string saved_path;
  std::optional<std::uint64_t> file_index;  // "fileReady": the file's position in the catalog
  std::uint64_t bytes = 0;
  double rate = 0;  // bytes per second
  std::uint64_t elapsed_ms = 0;
  std::uint64_t skipped = 0;  // "catalog": folder entries the sender left out
  std::vector<std::string> skipped_names;  // "catalog": what the sender said of them (paths and why)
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

// A front end that follows the session in a record of its own. Both run in the session's task
// with the hooks' mutex held, so they take their record's lock after it, never before, and must
// not block. Either may be empty.
struct ReceiverObservers {
  // A copy of the files of each catalog the session accepts: the first, and every later one
  // that passes the same checks and replaces it.
  std::function<void(std::vector<FileManifest> files)> catalog;
  // A file received, verified and in place under `final_path`, before the session resets the
  // per-file counters of its progress record (last_file_bytes and last_file_ms are the file's).
  std::function<void(std::string_view final_path)> file_saved;
  // A file that could not be received: its path in the catalog (relPath, else its name) and the
  // error that ended it (a pause is no failure and is not told).
  std::function<void(std::string_view path, std::string_view error)> file_failed;
};

struct ReceiverHooks {
  boost::asio::any_io_executor executor;  // where update tasks are started
  std::mutex mutex;  // held for each hook's whole run, observers included
  std::string transfer_id;
  std::shared_ptr<SessionStats> stats = std::make_shared<SessionStats>();
  SessionUpdateTask apply;      // may be empty: nothing is published
  ReceiverObservers observers;  // may be empty: nothing is observed
  CatalogCheckHook check;       // may be empty: every catalog is accepted
};
using ReceiverHooksPtr = std::shared_ptr<ReceiverHooks>;

// The average rate of a received file: bytes / (milliseconds / 1000) in bytes per second; 0
// when the time is 0.
double saved_file_rate(std::uint64_t bytes, std::uint64_t ms);

// The catalog update record (role "receiver", state "catalog", the files with their positions,
// the sum of the sizes) for `files`.
SessionUpdate catalog_update(ReceiverHooks& hooks, const std::vector<FileManifest>& files,
                             std::uint64_t skipped = 0, std::vector<std::string> skipped_names = {});
// The "fileReady" record: the final path, the file name (after its last "/" or "\"), the
// file's catalog index (current_index), its bytes B and milliseconds M from the progress record
// (last_file_bytes, last_file_ms) and the rate of the bytes that came over the link,
// (B - resumed_bytes) / (M / 1000) (0 when M is 0): a resumed file's rate counts only what came
// after the resume.
SessionUpdate file_ready_update(ReceiverHooks& hooks, const TransferProgress& progress,
                                std::string_view final_path);

// Each runs the observer, then starts the update task, under the hooks' mutex.
void publish_catalog(ReceiverHooks& hooks, std::vector<FileManifest> files, std::uint64_t skipped = 0,
                     std::vector<std::string> skipped_names = {});
void publish_file_ready(ReceiverHooks& hooks, const TransferProgress& progress, std::string_view final_path);
// Runs the failure observer under the hooks' mutex (no update task: the session's end says it).
void publish_file_failed(ReceiverHooks& hooks, std::string_view path, std::string_view error);

}  // namespace nilvo::agent

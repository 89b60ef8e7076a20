#pragma once
// The desktop's receive rows: one row per file of the sender's catalog, kept current by the two
// observers its receiving session runs (ReceiverObservers, agent/recv/receiver_hooks.hpp):
//
//   auto view = std::make_shared<ReceiveViewState>();
//   spec.observers = receive_view_observers(view, progress, [] { request_repaint(); });
//
// The catalog observer rebuilds the rows from each accepted catalog, carrying every row's state
// over by its key (the relative path, else the name); the file observer marks the row of a file
// that was received and stored as saved, with its average rate. The desktop moves rows between
// Listed, Downloading and Paused itself, on the user's requests; only the file observer makes a
// row Saved, and only from Downloading.
//
// Locks: the session holds its hooks' mutex around each observer, which takes the view's mutex
// after it and releases it before it asks for the repaint. The window reads the rows under the
// view's mutex.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/control/messages.hpp"
#include "agent/progress/transfer_progress.hpp"
#include "agent/recv/receiver_hooks.hpp"

namespace nilvo::agent {

enum class ReceiveRowState : std::uint8_t { Listed, Downloading, Paused, Saved };

struct ReceiveFileRow {
  std::string name;
  std::string rel_path;  // empty when the catalog entry has none
  std::uint64_t size = 0;
  double avg_rate = 0.0;  // bytes per second once saved; 0 until then, and after a catalog refresh
  std::uint64_t hash_eta_ms = 0;  // the sender's estimate of the hashing still to do
  bool pending = false;           // the sender is still hashing the file
  ReceiveRowState state = ReceiveRowState::Listed;
  // Saved under another name than offered ("notes (1).txt" beside an older "notes.txt"): that
  // name; empty when saved under its own.
  std::string saved_name{};
  // The destination could not take the file (a full disk, a read-only folder, no right to
  // write: agent::disk_fault of it): the error; the row is Listed again. Empty otherwise.
  std::string failure{};

  bool operator==(const ReceiveFileRow&) const = default;
};

struct ReceiveViewState {
  std::mutex mutex;
  std::vector<ReceiveFileRow> rows;  // in catalog order
};
using ReceiveViewStatePtr = std::shared_ptr<ReceiveViewState>;

// Replaces the rows with one per file, in order, each Listed unless a current row has its key
// (the last such row gives its state); takes the view's lock.
void refresh_receive_rows(ReceiveViewState& view, const std::vector<FileManifest>& files);

// Marks one Downloading row Saved with the rate of `bytes` over `us` microseconds (0.0 when us is
// 0; a file of a few bytes takes well under a millisecond, which would make its rate up): the
// first whose relative path ends the final path (backslashes read as "/") at a "/" or is all of
// it; else the first whose name is the path's last component; else the first Downloading row.
// Nothing changes when no row is Downloading. Takes the view's lock.
void mark_row_saved(ReceiveViewState& view, std::string_view final_path, std::uint64_t bytes,
                    std::uint64_t us);

// The row of `path` (its relative path, else its name) that is Downloading becomes Listed with
// `error` as its failure, when the error is the destination's (agent::disk_fault); any other
// error (a lost link, which the next link resumes) changes nothing. Takes the view's lock.
void mark_row_failed(ReceiveViewState& view, std::string_view path, std::string_view error);

// The three observers over `view`: the file observer reads the saved file's bytes and time from
// `progress` (its rate counts only the bytes that came after a resume, as the daemon's does). Each ends with `repaint` (may be empty), called after the view's lock is released,
// whether or not a row changed.
ReceiverObservers receive_view_observers(ReceiveViewStatePtr view, TransferProgressPtr progress,
                                         std::function<void()> repaint);

}  // namespace nilvo::agent

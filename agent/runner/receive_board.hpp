#pragma once
// What a receiving road knows of each offered file, for every view of the transfer: the
// catalog's files with their state (not asked for, queued, being received, saved, paused), the
// figures of each saved file, and the whole of what was asked for (files and bytes, done and in
// all). A front end that shows the transfer anew (a reloaded page, a second one) draws it from
// here instead of from what it saw happen.
//
// The queue follows the receiving session's own order (agent/recv/receiver_session.cpp): each
// request's new indices ascending, behind those already queued; a pause ends the file being
// received, and the session goes on with the next queued one. A lost link puts the file being
// received back at the head of the queue, and a new session is asked for the queue again.
//
// Shared by the road's tasks and the front end's readers: every member takes the board's lock
// for its own work only.

#include "agent/recv/receiver_hooks.hpp"

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::agent {

enum class BoardState : std::uint8_t { idle, queued, receiving, done, paused };

// "idle", "queued", "receiving", "done", "paused".
std::string_view board_state_name(BoardState s);

struct BoardFile {
  std::uint64_t index = 0;
  std::string name;
  std::string rel_path;
  std::int64_t size = 0;
  bool hashing = false;  // still being hashed by the sender: it cannot be asked for yet
  std::int64_t hash_eta_ms = 0;
  BoardState state = BoardState::idle;
  std::uint64_t saved_bytes = 0;  // done: its size
  double saved_bps = 0;           // done: the bytes that moved over the time it took
  std::string saved_name{};       // done under another name than offered ("a (1).txt"); else empty
  std::uint64_t kept_bytes = 0;   // paused: what the file holds on disk once its pause is over
  bool operator==(const BoardFile&) const = default;
};

// The whole of what was asked for in this transfer (every file not idle).
struct BoardTotals {
  std::uint64_t files = 0;
  std::uint64_t files_done = 0;
  std::uint64_t bytes = 0;
  std::uint64_t bytes_done = 0;  // the saved files, and what the file being received holds
  bool active = false;           // a file is queued or being received
  bool operator==(const BoardTotals&) const = default;
};

class ReceiveBoard {
 public:
  // The session's catalog (again on every update and every new link): a file of the catalog
  // before keeps its state wherever it is now (agent/recv/catalog_moves.hpp), and its place in
  // the queue; a new one starts idle, and one no longer offered is gone.
  void catalog(const std::vector<SessionFileEntry>& files);
  // A download request: each listed index of an idle or paused file that is not hashing becomes
  // queued. The indices that changed.
  std::vector<std::uint64_t> request(const std::vector<std::uint64_t>& indices);
  // The file the session receives now (1 + its index; 0: none): from queued to receiving.
  std::vector<std::uint64_t> receiving(std::uint64_t current);
  // A pause: the file being received (1 + its index; 0: the head of the queue) becomes paused.
  std::vector<std::uint64_t> pause(std::uint64_t current);
  // A whole pause: the file being received and every queued one become paused, the queue empty.
  std::vector<std::uint64_t> pause_all();
  // A paused file's pause is over: what it holds on disk. Nothing changes for a file no longer
  // paused (asked for again meanwhile).
  std::vector<std::uint64_t> kept(std::uint64_t index, std::uint64_t bytes);
  // A file received whole: its size and rate, and the name it was saved under.
  std::vector<std::uint64_t> ready(std::uint64_t index, std::uint64_t bytes, double bps, std::string_view saved_as = {});
  // The link is gone: a file being received is queued again, at the head of the queue.
  std::vector<std::uint64_t> link_lost();
  // The queue, in order: what a new session is asked for.
  std::vector<std::uint64_t> queue() const;

  std::vector<BoardFile> files() const;
  std::vector<BoardFile> files(const std::vector<std::uint64_t>& indices) const;
  // `current_bytes`: what the file being received holds now.
  BoardTotals totals(std::uint64_t current_bytes) const;
  // Every file of the catalog is saved (false before the first catalog).
  bool whole() const;

 private:
  BoardFile* find(std::uint64_t index);
  void dequeue(std::uint64_t index);

  mutable std::mutex mu_;
  std::vector<BoardFile> files_;
  std::vector<SessionFileEntry> offered_;  // the catalog files_ was made from
  std::deque<std::uint64_t> queue_;
};

}  // namespace nilvo::agent

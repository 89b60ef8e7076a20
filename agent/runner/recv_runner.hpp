#pragma once
// The receiving side of one connected, SAS-confirmed attempt of a command-line transfer, on
// top of the receiving session: when the catalog arrives the selection is made (once per
// transfer, through the remembered selection), the chosen files are requested, each finished
// file is entered in `saved`, and the session is closed when every requested file is in.
// run_recv_loop wraps it in the reconnecting attempt loop.

#include "agent/base/hub_view.hpp"
#include "agent/base/session_link.hpp"
#include "agent/progress/transfer_progress.hpp"
#include "agent/runner/connect_ladder.hpp"
#include "agent/runner/link_usage.hpp"
#include "agent/runner/file_selection.hpp"
#include "agent/recv/held_files.hpp"
#include "agent/recv/receiver_hooks.hpp"
#include "agent/sink/sink.hpp"
#include "signal/cells.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace nilvo::agent {

// The destination sink of a receive.
using ReceiveSink = Sink;

// The indices to request for the offered files (blocking allowed: it runs on the pool).
using SelectionOp = std::function<std::vector<std::uint64_t>(const std::vector<OfferedFile>&)>;

// What one receive command shares between its attempts.
struct RecvShared {
  // The command's saved_files: catalog index -> saved path, kept across attempts; its indices
  // are left out of every later selection.
  std::shared_ptr<SavedFiles> saved = std::make_shared<SavedFiles>();
  std::shared_ptr<std::vector<OfferedFile>> catalog = std::make_shared<std::vector<OfferedFile>>();
  std::shared_ptr<std::mutex> catalog_mutex = std::make_shared<std::mutex>();
  std::shared_ptr<RememberedSelection> remembered = std::make_shared<RememberedSelection>();
  // Entries of the offered folders the sender left out, as its latest catalog says.
  std::shared_ptr<std::atomic<std::uint64_t>> skipped = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The sink's destination folder: saved paths in receipts are given under it.
  std::string dest_dir;
  // The user's own web-seed URL (`recv --web-seed`), for a selection of exactly one file.
  std::optional<std::string> web_seed_override;
  // The saved files the sender has not confirmed (agent/recv/held_files.hpp): a link lost before
  // it did is reconnected to tell it.
  HeldFilesPtr held = std::make_shared<HeldFiles>();
  // Set once an attempt had every selected file saved: the receive has succeeded whatever a
  // later attempt, made only to tell the sender, meets.
  std::shared_ptr<std::atomic<bool>> all_saved = std::make_shared<std::atomic<bool>>(false);
  // The front end's own check of the sender's catalog, after the plan limit's (the command
  // line's --files against what is offered); empty: none.
  CatalogCheckHook check;
};

// The refusal of a catalog holding a file over the account's plan limit (every offered file
// counts, selected or not): "offered file \"<path>\" (<size> bytes) exceeds your <plan> plan
// limit (<limit> bytes)"; none without a plan or with a limit of 0.
std::optional<std::string> plan_limit_refusal(const std::vector<SessionFileEntry>& files,
                                              const std::optional<signal::PlanCell>& plan);
// The receiving session's catalog check for it: the refusal goes to the sender as ProtoError
// "bad_manifest" / "file exceeds this account's plan limit". Reads the plan at each call.
CatalogCheckHook plan_limit_check(HubView hub);

// The names of the files saved in this attempt, in order of completion. A reconnected link's
// sender is waited for at most kReconnectCatalogWait for its catalog.
boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> run_recv_transfer(
    SessionLink& session, std::shared_ptr<ReceiveSink> sink, RecvShared shared, TransferProgressPtr progress,
    SelectionOp select, bool reconnected = false);

struct RecvLoopInputs {
  ReconnectInputs reconnect;  // role 1; default wait 30 s
  SinkPtr sink;
  RecvShared shared;
  SelectionOp select;
  LinkUsagePtr usage;  // optional: one usage report per link, started after the SAS check
};

boost::asio::awaitable<std::expected<void, std::string>> run_recv_loop(RecvLoopInputs in);

}  // namespace nilvo::agent

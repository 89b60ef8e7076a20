#pragma once
// The transfer commands `send`, `recv` and `batch`, and the transfer set-up that runs before
// them (settings, security posture, the SAS handler, the link certificate).

#include "agent/base/conn_config.hpp"
#include "agent/progress/transfer_progress.hpp"
#include "agent/runner/send_outcome.hpp"
#include "agent/runner/file_selection.hpp"
#include "agent/runner/recv_runner.hpp"
#include "agent/runner/send_runner.hpp"
#include "cli/args.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nilvo::cli {

// Fills the process-wide cells the engine reads and makes the link certificate.
std::expected<agent::LinkCert, std::string> transfer_setup(const Cli& cli);

// "--web-seed must be NAME=URL, got '…'" for a value without "="; later names replace earlier.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> parse_web_seeds(
    const std::vector<std::string>& values);

struct BatchJob {
  std::string code;
  std::vector<std::string> files;
};
// The queue file's text -> jobs, or "parse {path}: …", "batch queue is empty", "job i: …".
std::expected<std::vector<BatchJob>, std::string> read_batch_queue(std::string_view text,
                                                                   std::string_view path);
// The first path of a job, in queue order, that is not there ("job 2: <path>: No such file or
// directory (os error 2)"), so that a queue does not stop half-sent on what could be known before.
std::optional<std::string> missing_batch_path(const std::vector<BatchJob>& jobs);

// One transfer in a room (a code or a tag room's token), with its progress meter: the send or
// receive runner's result, its progress record and, for a receive, the names received.
struct RoomTransfer {
  std::expected<void, std::string> result;
  agent::TransferProgressPtr progress;
  agent::Delivered delivered;  // a send: what the receiver took
  std::vector<std::string> names;
  // A receive: where each of `names` was saved, below the destination folder ("med (1).bin"
  // when "med.bin" was taken); the name itself for a file not saved.
  std::vector<std::string> saved;
  // Folder entries left out of the offer: by this sender's walk, or as the sender's catalog said.
  std::uint64_t skipped = 0;
};
// The result line of a received file: two blanks and the path it was saved under, with the name
// it was offered as when that differs ("  med (1).bin (offered as med.bin)"), safe for a terminal.
std::string received_file_line(const std::string& name, const std::string& saved);
// "1 folder entry" / "<n> folder entries".
std::string folder_entries_text(std::uint64_t n);
// What a sending command ends with when its walk left `skipped` entries out and the user did
// not pass --skip-unsendable; nothing otherwise.
std::optional<std::string> unsendable_refusal(std::uint64_t skipped, bool accepted);
// The notes on standard error, for `skipped` > 0: the sender's when the user accepted leaving
// entries out, and the receiver's when the sender's catalog said entries were left out.
void note_left_out(std::uint64_t skipped);
void note_sender_left_out(std::uint64_t skipped);
// Told the offer once it is walked and hashed, before the room is joined.
using OfferedHook = std::function<void(agent::HostState& host)>;
boost::asio::awaitable<RoomTransfer> send_in_room(ConnArgs conn, std::string code, agent::LinkCert cert,
                                                  std::vector<std::string> paths, std::string label,
                                                  agent::WebSeedArgs seeds = {}, OfferedHook on_offered = {});
// "offering 3 file(s); waiting for the receiver's selection…" (with " and 2 empty folder(s)"
// before the ";" when the offer holds empty folders), and its line feed.
std::string offering_line(agent::HostState& host);
// The notes of a selection whose options overrule one another: --pick over --files, --files over
// --all.
std::vector<std::string> recv_selection_notes(const RecvCmd& cmd);
boost::asio::awaitable<RoomTransfer> receive_in_room(ConnArgs conn, std::string code, agent::LinkCert cert,
                                                     std::string out_dir, std::string label,
                                                     agent::SelectionRequest request,
                                                     std::chrono::seconds default_wait);
// What a stop of the program (SIGINT, SIGTERM) says of a receive of several files under way:
// "[recv] stopped: 563 of 2000 file(s) saved in <folder>; receive again …"; nothing for a single
// file, which tells its kept chunks itself. tell_receive_kept writes it for the receive this run
// makes, if one is under way (the program's stop handler calls it before the links close).
std::optional<std::string> receive_kept_text(const agent::RecvShared& shared);
void tell_receive_kept();
// "delivered 3 file(s), 1.5 MB at 12.0 MB/s": what a send's receiver took.
std::string delivered_text(const agent::Delivered& delivered);
// The engine's notices, each written as a "note: " line; and the bytes the transfer moved.
std::vector<std::string> print_transfer_notices(agent::TransferProgress& progress);
std::uint64_t transferred_bytes(const agent::TransferProgress& progress);

boost::asio::awaitable<std::expected<void, std::string>> run_send_command(SendCmd cmd, agent::LinkCert cert);
boost::asio::awaitable<std::expected<void, std::string>> run_recv_command(RecvCmd cmd, agent::LinkCert cert);
// The queue file read and checked: its jobs, or the refusal (the read's, read_batch_queue's, or
// missing_batch_path's text).
boost::asio::awaitable<std::expected<std::vector<BatchJob>, std::string>> load_batch_queue(std::string path);
boost::asio::awaitable<std::expected<void, std::string>> run_batch_command(BatchCmd cmd, std::vector<BatchJob> jobs,
                                                                           agent::LinkCert cert);

}  // namespace nilvo::cli

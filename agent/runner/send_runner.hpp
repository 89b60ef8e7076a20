#pragma once
// The sending side of one command-line transfer, from the first connection attempt to the
// end: connect, confirm the SAS on the first link, run the sender, and reconnect after a
// transient failure (the receiver resumes where it stands).

#include "agent/base/conn_config.hpp"
#include "agent/progress/transfer_progress.hpp"
#include "agent/runner/connect_ladder.hpp"
#include "agent/runner/retry_policy.hpp"
#include "agent/runner/send_outcome.hpp"
#include "agent/send/host_state.hpp"
#include "agent/send/sender_session.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace nilvo::agent {

// Stops a companion task that runs beside a transfer (a progress printer, a usage report):
// fires `stop` when there is one, aborts the task when `abort` is set, then, when there is a
// handle, waits until the task has ended and drops its outcome, an abnormal end included.
using StopSignal = runtime::OneshotSender<std::monostate>;
boost::asio::awaitable<void> stop_and_join_task(std::optional<StopSignal> stop,
                                                std::optional<runtime::Task<void>> task, bool abort = false);

// Mirrors named on the command line (NAME=URL), in the order given.
using WebSeedArgs = std::vector<std::pair<std::string, std::string>>;

// Puts the mirrors into the process-wide web-seed table for the files of `host` they name (see
// `web_seed_targets`); returns the notes for names that matched no file or several different
// files. `advertised` receives the (name, root hash) keys stored, for withdraw_web_seeds.
std::vector<std::string> advertise_web_seeds(HostState& host, const WebSeedArgs& seeds,
                                             std::vector<std::pair<std::string, Hash32>>& advertised);
void withdraw_web_seeds(const std::vector<std::pair<std::string, Hash32>>& advertised);

// Fails a send whose walk left every file out: nothing the user named would reach the
// receiver, though the receiver would report an empty offer as a success.
inline constexpr std::string_view kAllEntriesSkipped = "no files to send (folder empty or all entries skipped)";

// The catalog of the given paths, walked and completely hashed on the blocking pool (hash_offer)
// before it is returned, so every manifest it offers is final. `skipped` (when given) receives
// the walk's notes on the entries it left out, also when the result is an error; when it left
// out entries (files that cannot be read included) and kept no file the result is kAllEntriesSkipped. The hashing is counted on
// `progress` when given.
boost::asio::awaitable<std::expected<HostStatePtr, std::string>> prepare_send_host(
    std::vector<std::string> paths, std::vector<std::string>* skipped = nullptr,
    TransferProgressPtr progress = nullptr);

struct SendTransferInputs {
  ConnConfig config;
  std::string hub_url;
  std::string code;
  LinkCert cert;
  std::vector<std::string> paths;
  // The catalog already prepared (prepare_send_host), when the caller made it: then `paths` and
  // `on_skipped` are not used.
  HostStatePtr host;
  // Advertised in the catalog for the files they name, for the length of this transfer.
  WebSeedArgs web_seeds;
  TransferProgressPtr progress;
  RetryPolicy policy = kCommandRetryPolicy;
  SenderOptions options;
  EventSink events;
  Connector connect;  // empty: connect_with_route_policy
  // Called once, before any connection, with the notes on the entries the walk left out
  // (names not usable on the receiver, symbolic links, paths too long) when there are any.
  std::function<void(const std::vector<std::string>&)> on_skipped;
};

// "no files to send" for an empty path list and no prepared catalog; otherwise what the receiver
// took, over every link of the transfer, once it took everything it asked for; or the last error
// text. A receiver that ended the session before taking what it asked for (nothing at all
// included) ends the send with receiver_left_error, not retried.
boost::asio::awaitable<std::expected<Delivered, std::string>> run_send_transfer(SendTransferInputs in);

}  // namespace nilvo::agent

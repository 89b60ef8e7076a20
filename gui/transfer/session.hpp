#pragma once
// The desktop client's transfer session: its start from a click on Send or Receive
// (start_gui_session, on the window's thread), the task that runs it (gui_session_task: a link
// identity, then the sending road or the receiving road of gui/transfer/*_road.hpp), and the
// controls the views call while it runs (disconnect_session, request_file_download).
//
// Everything the session shows reaches the views through TransferShared (the record's
// transfer_shared): the task writes it under its mutex and then asks for a repaint; no lock is
// held across a wait. The views learn the outcome of a start only from that record and the
// notice list.

#include "agent/base/conn_config.hpp"
#include "agent/base/conn_env.hpp"
#include "agent/progress/transfer_progress.hpp"
#include "agent/runner/receive_road.hpp"
#include "agent/send/host_state.hpp"
#include "gui/app/record.hpp"
#include "gui/transfer/offer_report.hpp"
#include "gui/transfer/runner_settings.hpp"
#include "gui/transfer/web_seeds.hpp"
#include "net/http_client.hpp"
#include "tag/peer_table.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace nilvo::gui {

// What a started session takes over from the record: copies of the settings it needs and
// shared pointers to the cells it writes.
struct SessionInputs {
  std::uint8_t role = 0;  // 0 send, 1 receive; another value starts nothing
  agent::ConnConfig config;
  std::string signal_url;
  std::string code;
  std::string out_dir;
  agent::CompressSetting compress;
  bool lan = false;
  agent::TransferProgressPtr progress;
  std::shared_ptr<TransferShared> transfer;
  std::uint64_t session = 0;  // TransferState::session of this run
  agent::HostStatePtr host;
  std::function<void()> repaint;  // asks the window for a frame; may be empty
  std::shared_ptr<net::HttpClient> http;  // the public address lookup; none: not asked
  runtime::Receiver<agent::DownloadRequest> requests;
  runtime::Receiver<agent::PauseRequest> pauses;
  RunnerSettings settings{};
  // A send's web-seed mirror: the integration the settings name (empty: none), the chosen
  // paths (their regular files are mirrored) and the blocking mirror (empty: none).
  std::string web_seed_integration;
  std::vector<std::string> send_paths;
  MirrorFiles mirror{};
  // The tag offer the session carries (its id is taken out when the session completes and
  // reported), the report, and the tag room's peer entered for the SAS step, held while the
  // session runs. All empty for a session started with a code.
  SharedPtr<std::optional<PendingRoom>> offer;
  OfferReport report_offer{};
  std::shared_ptr<tag::TagPeerTable::Registration> tag_peer;
};

// The connection settings of a session from the record's settings: the engine's rule for a
// hosted (send) or joined (receive) transfer (TURN servers from the environment through the
// agent's settings, the interfaces that are addresses, the rate cap, the flags), fan-out only
// for a send without the LAN switch, and this transfer's own cipher.
agent::ConnConfig session_conn_config(const SettingsMirror& settings, std::uint8_t role, bool lan);

// Starts a session of the selected tab (Send or Receive). Refused with the notice
// "conflict.already_running" while one runs, a receive of a typed code the hub cannot take with
// the form's words ("form.code_bad_characters", "form.code_too_long", "form.code_min"), a receive
// whose save folder cannot be one with "client.save_to_unusable" (the engine's reason); a send
// with an empty send list does nothing (both
// leave a waiting accepted offer where it is). An accepted offer is taken over (a tagged start:
// its room becomes code_field, its peer the tag room's SAS context, its id the offer context;
// no fan-out, no LAN switch) when it fits the tab: an incoming one on the receive tab with the
// code empty or a tag room's ("t#..."), an own one on the send tab while it targets a tag and no queue
// runs. Otherwise a send gets a fresh code in code_field (twelve words with gen_words, else 30
// characters) unless it runs a queue (whose entry's target is kept); a receive keeps the typed
// one. Resets TransferShared to its start values (phase 1), makes a fresh progress record with
// the bandwidth cap, opens the two channels (64 requests, 8 pauses) and spawns gui_session_task
// on the record's runtime. True when a session was started.
bool start_gui_session(GuiApp& app);

// The session task: the link identity ("identity: {error}" in phase 4 when it cannot be made),
// then the road of the role. Ends by itself when the road ends; disconnect_session aborts it.
boost::asio::awaitable<void> gui_session_task(SessionInputs in);

// The user stops the session: the channel senders are dropped, the task aborted, and
// TransferShared reads phase 3 with "disconnected" (its lists keep their last rows). A receive
// stopped mid-file adds the notice that the file stays partly received (partial_kept_notice).
void disconnect_session(GuiApp& app);
// "{name} stays partly received ({pct}%) in {dir}: …" for a running receive whose file being
// received holds part of its bytes (with the file and the folder); none otherwise.
std::optional<KeptPartial> partial_kept_notice(GuiApp& app);
// A receive of several files stopped with at least two of those asked for not received: how many,
// of how many, and where the received ones stay.
std::optional<std::string> files_left_notice(GuiApp& app);

// The receiver list asks the running session for files (catalog indices; the one-element list
// {kSpeedTestRequest} asks for a peer speed test). False when no session listens or its queue is
// full (the request is dropped); a request made while the road backs off waits for the next link.
bool request_file_download(GuiApp& app, agent::DownloadRequest indices);
// A pause signal to the running session; false as above.
bool request_pause(GuiApp& app);
// A whole pause: the file being received and every file asked for after it.
bool request_pause_all(GuiApp& app);

// TransferShared's writing discipline for a session task: `change` runs under the lock while the
// record still belongs to `session`, then `repaint`; false when it belongs to another (a stop
// or a later start), and nothing changed.
bool write_transfer(TransferShared& shared, std::uint64_t session, const std::function<void(TransferState&)>& change,
                    const std::function<void()>& repaint);

}  // namespace nilvo::gui

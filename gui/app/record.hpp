#pragma once
// GuiApp: the desktop client's application record, the only state that lives from one frame to
// the next. Only the window's thread touches it; background work meets it through the shared,
// mutex-guarded cells it also holds (each locked only to copy, take or replace a value).
//
// The record grows with the pages: a page's own state is a sub-record here (cloud_tab,
// storage_tab, speedtest_page, ...) that its family's views take by reference. Each thing has
// one name; gui/README.md keeps the table of one name per thing.

#include "agent/lan/lan_addresses.hpp"
#include "agent/progress/transfer_progress.hpp"
#include "agent/runner/receive_road.hpp"
#include "agent/send/host_state.hpp"
#include "gui/app/format.hpp"
#include "gui/app/launch.hpp"
#include "gui/app/hooks.hpp"
#include "gui/app/incoming_offer.hpp"
#include "gui/app/sas_request.hpp"
#include "gui/app/services.hpp"
#include "gui/app/shell_state.hpp"
#include "gui/app/sessions.hpp"
#include "gui/app/tag_ui.hpp"
#include "gui/toolkit/context.hpp"
#include "gui/app/transfer_views.hpp"
#include "settings/app_settings.hpp"
#include "signal/hub_check.hpp"
#include "speedtest/job.hpp"
#include "tag/peer_table.hpp"
#include "update/fetch.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nilvo::gui {

struct GuiApp;
struct AccountSteps;  // account_tasks.hpp
struct ChatPrefsWriter;  // tag_prefs.hpp
struct SignInUrl {
  std::string url;
  bool opened = true;  // the browser was started on it
};

// The tab of the transfer area. `session_role` uses kNoRole for "no session".
enum class Page : std::uint8_t { Send = 0, Receive = 1, Cloud = 2, Connections = 3 };
inline constexpr std::uint8_t kNoRole = 4;

// A mutex-guarded value shared with background work.
template <class T>
struct Shared {
  std::mutex mutex;
  T value{};
  T copy() {
    std::lock_guard lock(mutex);
    return value;
  }
  void set(T v) {
    std::lock_guard lock(mutex);
    value = std::move(v);
  }
};
template <class T>
using SharedPtr = std::shared_ptr<Shared<T>>;

// The firewall state the start thread and the add/remove jobs write; `firewall` names the
// firewall that manages the rules and `port` the peer port the exception opens.
struct FirewallState {
  bool checked = false;
  bool enabled = false;
  bool rule_present = false;
  bool busy = false;
  bool dismissed = false;
  std::optional<std::string> message;
  std::optional<runtime::SteadyTime> message_at;
  std::string firewall;
  std::uint16_t port = 0;
};

struct AccountRecord {
  std::optional<std::string> display;
  std::optional<std::string> account_id;
  std::optional<std::string> picture;
  std::optional<std::string> plan;
  bool busy = false;
  // The last account action's error (shown in red) and notice; every sign-out raises the
  // generation, and a sign-in or two-factor task keeps its result only while it is unchanged.
  std::optional<std::string> error{};
  std::optional<std::string> notice{};
  std::uint64_t generation = 0;
};

// The unlock of the current profile: NotChecked, Checking, Unlocked (generation), NoKeyOffered, Failed.
struct ProfileStatus {
  enum class Kind : std::uint8_t { NotChecked, Checking, Unlocked, NoKeyOffered, Failed };
  Kind kind = Kind::NotChecked;
  std::uint32_t generation = 0;
  std::string error;
};

// The session's peer speed test, shared with the session task (atomics, no lock); its three
// texts each in their own cell.
struct PeerSpeedtest {
  std::atomic<std::uint64_t> last_result{0};  // bytes per second
  std::atomic<bool> running{false};
  std::atomic<bool> cancel{false};
  std::shared_ptr<Shared<std::optional<std::string>>> texts[3] = {
      std::make_shared<Shared<std::optional<std::string>>>(), std::make_shared<Shared<std::optional<std::string>>>(),
      std::make_shared<Shared<std::optional<std::string>>>()};
  // This side's location, as the opener's lookup finds it (gui/app/peer_speedtest.hpp).
  std::shared_ptr<Shared<std::optional<std::string>>> own_place = std::make_shared<Shared<std::optional<std::string>>>();
};

// The hardware benchmark's hand-off to the frame: nothing, an error text or a result.
struct BenchOutcome {
  std::optional<std::string> error;
  std::optional<nlohmann::json> result;  // a HardwareBaseline record as stored
};

// Page states whose settings the record mirrors (their views come with their pages).
namespace views {
struct CloudTab;  // gui/views/cloud/cloud_tab.hpp
}
struct CloudTabState {
  std::string dest_dir;
  bool quic = false;
  std::uint8_t http_mode = 3;  // 0 auto, 1 h2-adaptive, 2 http1, 3 not set
  // The cloud tab's own record, made by its page on first use (a profile change drops it).
  std::shared_ptr<views::CloudTab> page;
};
struct S3TabState {
  std::string dest_dir;
  std::uint64_t parallelism = 8;  // storage transfers: 1 to 32
  bool multipath = false;
  std::optional<std::vector<std::string>> ifaces;
};
struct SpeedtestPageState {
  std::string server{speedtest::kServiceSpeedtestServer};
  bool https = false;  // the transport: https (true) or quic
  std::uint64_t streams = 8;
  std::uint64_t secs = 10;
  bool multiconnect = false;
  std::optional<nlohmann::json> bench_report;  // saved as the setting hw_bench
  std::optional<std::string> bench_error;
  SharedPtr<BenchOutcome> bench_outcome = std::make_shared<Shared<BenchOutcome>>();
  // Set on exit: a running hardware test stops (as the speed test's job does, by its cancel flag).
  std::shared_ptr<std::atomic<bool>> bench_stop = std::make_shared<std::atomic<bool>>(false);
  // The speed-test family's own (gui/views/speedtest): the run's job (live record, cancel flag
  // and the history, newest first, unbounded, in memory only), the interfaces chosen for a
  // multiconnect run (empty: all), the custom-address choice, the run the results card shows,
  // the history card's filter and order, the hardware card's order and running stage, and the
  // export's outcome for the toast.
  std::shared_ptr<speedtest::SpeedtestJob> job = std::make_shared<speedtest::SpeedtestJob>();
  std::vector<std::string> st_ifaces;
  bool custom_server = false;
  std::optional<std::size_t> selected_run;
  std::string history_filter;
  std::uint8_t history_transport = 0;    // 0 all, 1 QUIC, 2 HTTPS
  std::uint8_t history_sort_column = 0;  // 0 date, 1 transport, 2 download, 3 upload, 4 ping
  bool history_sort_desc = true;
  std::uint8_t bench_sort = 0;  // 0 default, 1 by speed, 2 by name
  SharedPtr<std::string> bench_stage = [] {
    auto cell = std::make_shared<Shared<std::string>>();
    cell->value = "disk";
    return cell;
  }();
  SharedPtr<std::optional<std::string>> export_news = std::make_shared<Shared<std::optional<std::string>>>();
  std::optional<runtime::Task<void>> export_job;
};

// The settings page's state beyond settings_section: the start with the session and the "Send
// with Nilvo" entry as found on disk, unknown until the General section first reads them.
enum class EntryState : std::uint8_t { Unknown, On, Off };
// The local diagnostics' summary the Security section shows, with the time it was counted.
// The diagnostics ledger as every front end counts it (agent::ledger_counts): the records stored
// in this profile's files (what `nilvo diagnostics status` reads) and their bytes, and apart from
// them this run's records held in memory only (no profile key is held).
struct LedgerCounts {
  std::uint64_t records = 0;  // stored in ledger files
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> oldest;  // Unix seconds of the oldest ledger file
  runtime::SteadyTime at{};
  std::uint64_t unsaved = 0;  // held in memory only, for this run
};
// The last hub address the Connection section saved and what it answered (none while the check
// runs).
struct HubCheck {
  std::string address;
  std::optional<signal::HubAnswer> answer;
};
// The Connection section's typed texts not yet taken: the hub address and the speed limit.
struct SettingsDrafts {
  std::optional<std::string> hub, speed_limit;
  bool operator==(const SettingsDrafts&) const = default;
};
struct SettingsPageState {
  EntryState autostart_state = EntryState::Unknown;
  EntryState shell_menu_state = EntryState::Unknown;
  std::optional<LedgerCounts> ledger_status;  // emptied by the clear, counted again when next drawn
  // The Connection section's typed fields until the user is done with them (Enter, or the field
  // left): the hub address and the speed limit, each with the reason a text was refused.
  std::optional<std::string> hub_draft, speed_limit_draft;
  std::optional<std::string> hub_error, speed_limit_error;
  // The refused drafts a close of the window was held for (settings_drafts.hpp).
  std::optional<SettingsDrafts> close_held_for;
  SharedPtr<std::optional<HubCheck>> hub_check = std::make_shared<Shared<std::optional<HubCheck>>>();
  std::optional<runtime::Task<void>> hub_check_task;
};

// The user's settings as typed fields (the keys of gui_settings.json; enumerations as bytes).
struct SettingsMirror {
  std::optional<std::uint32_t> settings_rev;
  std::string language = "auto";
  std::string signal;
  std::uint8_t transport = 0;  // 0 auto, 1 quic, 2 https
  std::uint8_t cipher = 0;     // 0 auto, 1 aes128, 2 aes256, 3 chacha20
  bool relay = false;
  bool no_fallback = false;
  bool allow_fanout = false;
  std::string web_seed_s3;
  bool force_turn = false;
  bool multiconnect = false;
  std::vector<std::string> selected_ifaces;
  double bandwidth_mbps = 0;
  std::uint8_t compress_codec = 0;  // 0 off, 1 zstd, 2 lz4
  std::uint8_t last_codec = 1;
  std::uint8_t compress_level = 1;  // 0 fast, 1 default, 2 max
  std::string theme = "auto";
  bool resume_on_start = false;
  bool auto_update = false;
  bool gen_words = false;
  bool show_start_page = true;
  bool tag_enabled = true;
  bool share_usage = true;
  bool share_diagnostics = true;
  bool diagnostics_enabled = true;
  bool enforce_verification = false;
  std::string out_dir;
};

struct GuiApp {
  explicit GuiApp(AppServices services);
  ~GuiApp();
  GuiApp(const GuiApp&) = delete;
  GuiApp& operator=(const GuiApp&) = delete;

  AppServices services;
  toolkit::ToolkitContext toolkit;

  // --- sub-states -------------------------------------------------------------------------
  CloudTabState cloud_tab;
  S3TabState storage_tab;
  SpeedtestPageState speedtest_page;
  SettingsPageState settings_page;

  // --- navigation and pages ---------------------------------------------------------------
  Page selected_tab = Page::Send;
  bool overlay_settings = false;
  bool overlay_activity = false;
  bool overlay_start = false;
  bool overlay_speedtest = false;
  bool overlay_contacts = false;
  bool rail_collapsed = false;
  std::uint8_t settings_section = 0;
  bool window_fitted = false;
  bool applied_dark = true;  // also the dark_mode setting
  bool vpn_warning_dismissed = false;
  std::optional<std::pair<std::string, std::string>> pending_handoff;

  // --- transfer form and sessions ----------------------------------------------------------
  std::string code_field;
  std::string recipient_text;
  agent::HostStatePtr send_list;
  std::uint8_t session_role = kNoRole;
  std::uint8_t conflict_marker = kNoRole;
  std::shared_ptr<TransferShared> transfer_shared = std::make_shared<TransferShared>();
  // Paths the frame handed to the send list and not yet taken by its walk (the send view's
  // add_to_send_list takes them over).
  std::vector<std::string> pending_send_paths;
  // The regular files the send list's walks entered (the list, the entry's id, the full path),
  // for a send's web-seed mirror: a start takes those of the current list still on it; the
  // list's Clear empties it.
  struct SendFile {
    std::weak_ptr<agent::HostState> list;
    std::uint64_t id = 0;
    std::string path;
  };
  SharedPtr<std::vector<SendFile>> send_files = std::make_shared<Shared<std::vector<SendFile>>>();
  // The rate meter: the smoothed transfer rate in bytes per second.
  double speed_ewma = 0;
  // The running session (gui/transfer/session.hpp; its progress record is transfer_progress):
  // the senders of its two channels (download requests, pause signals), its task, the next
  // start's LAN-only switch and the running one's.
  std::optional<runtime::Sender<agent::DownloadRequest>> session_tx;
  std::optional<runtime::Sender<agent::PauseRequest>> session_tx2;
  std::optional<runtime::Task<void>> session_task;
  bool lan_request = false;
  bool session_lan = false;
  // The send and receive views' own state (the dialog, the send target, the contact picker).
  TransferViews transfer_views;

  // --- profile and account -----------------------------------------------------------------
  SharedPtr<AccountRecord> account_state = std::make_shared<Shared<AccountRecord>>();
  std::optional<std::string> settings_account;
  bool key_held = false;
  std::uint32_t key_generation = 0;
  SharedPtr<ProfileStatus> profile_status = std::make_shared<Shared<ProfileStatus>>();
  bool profile_locked_notice_shown = false;
  std::uint8_t security_level = 3;  // 0 simple, 1 standard, 2 paranoid, 3 not chosen
  std::uint8_t security_choice = 1;

  // --- notices, dialogs, service state -----------------------------------------------------
  std::vector<std::string> notice_list;
  // Which texts of notice_list tell of items a send leaves out (skipped entries of the send list,
  // paths that could not be added): the panel shows them under their own header.
  std::vector<std::string> item_notices;
  // Notices that tell of a state that ends (the files a stopped receive left, a save folder
  // refused, a resume under way, a hub that took no message), each with its topic: the notice
  // goes when what it tells is no longer so (withdraw_notices).
  std::vector<std::pair<std::string, std::string>> notice_topics;  // topic, text
  std::optional<std::pair<std::string, runtime::SteadyTime>> flash_message;
  bool stop_confirm_open = false;
  // The stop confirmation was opened by closing the window: confirming stops and then quits.
  bool quit_after_stop = false;
  bool reset_profile_confirm_open = false;
  bool diagnostics_clear_open = false;
  bool account_modal_open = false;
  bool show_firewall_window = false;
  bool connection_modal_open = false;
  std::vector<agent::LocalInterface> interfaces;
  runtime::SteadyTime interfaces_refreshed_at{};
  SharedPtr<FirewallState> firewall_cell = std::make_shared<Shared<FirewallState>>();
  // The start-up firewall check and the last exception add or removal (gui/app/firewall_tasks.hpp).
  std::optional<runtime::Task<void>> firewall_check;
  std::optional<runtime::Task<void>> firewall_add;
  // The desktop's colour scheme, read on the blocking pool and kept here for the frame.
  std::shared_ptr<std::atomic<OsTheme>> os_theme = std::make_shared<std::atomic<OsTheme>>(OsTheme::Unknown);
  std::optional<runtime::Task<void>> os_theme_task;
  // Short platform jobs (system notifications) on the blocking pool; finished ones are dropped
  // when the next one starts, the rest aborted with the record.
  std::vector<runtime::Task<void>> platform_jobs;

  // --- shell: rail badges, cards, upkeep, drops, update notices (shell_state.hpp) ---------
  ShellHooks hooks;
  std::vector<NotificationCard> notification_cards;
  // The running transfer's counters and notices (written by the session task).
  std::shared_ptr<agent::TransferProgress> transfer_progress = std::make_shared<agent::TransferProgress>();
  // The rate meter beside speed_ewma.
  std::optional<double> transfer_secs;
  std::deque<std::pair<runtime::SteadyTime, std::uint64_t>> rate_samples;
  std::optional<runtime::SteadyTime> rate_start;
  std::uint64_t rate_start_bytes = 0;
  double avg_rate = 0;
  SharedPtr<std::optional<std::string>> avatar_url = std::make_shared<Shared<std::optional<std::string>>>();
  SharedPtr<std::optional<AvatarPicture>> avatar_cell = std::make_shared<Shared<std::optional<AvatarPicture>>>();
  SharedPtr<UpdateStatus> update_status = std::make_shared<Shared<UpdateStatus>>();
  bool update_notice_shown = false;
  bool upgrade_notice_shown = false;
  bool advised_notice_shown = false;
  // The installer this run downloaded and verified (update_tasks.hpp), the update tasks, and
  // the flag an installer's start raises (the window then closes).
  SharedPtr<std::optional<update::StagedInstaller>> staged_installer =
      std::make_shared<Shared<std::optional<update::StagedInstaller>>>();
  std::vector<runtime::Task<void>> update_tasks;
  std::shared_ptr<std::atomic<bool>> install_started = std::make_shared<std::atomic<bool>>(false);
  // The send list's folder walks (add_to_send_list), each on the blocking pool, and what they
  // report for the notice list.
  std::vector<runtime::Task<void>> send_walks;
  SharedPtr<std::vector<std::string>> send_walk_notices = std::make_shared<Shared<std::vector<std::string>>>();
  // The speed-test and hardware-test tasks (their cells are speedtest_page's).
  std::optional<runtime::Task<void>> speedtest_task;
  std::optional<runtime::Task<void>> bench_task_handle;

  // --- tags, offers, chat, notifications, queued sends ----------------------------------------
  TagUiState tag_state;
  ChatState chat;
  std::optional<SentOffer> outgoing_offer;
  std::optional<PendingRoom> pending_room;
  // The notice that an accepted offer waits for the user's Send or Receive (it was accepted while
  // a transfer ran): taken off the notices once the offer starts or ends; `field_settled` once
  // the code field was emptied for it after that transfer (offers.cpp).
  struct OfferWait {
    std::string notice;
    bool field_settled = false;
  };
  std::optional<OfferWait> offer_wait;
  bool offer_creating = false;
  // The next send session takes pending_room: set when the recipient accepted the own offer,
  // cleared when a send takes it.
  bool accepted_offer_armed = false;
  std::optional<std::string> offer_dialog_text;  // the offer dialogs' line, cleared with them
  // The transfer task's offer context (start_gui_session fills it).
  SharedPtr<std::optional<PendingRoom>> offer_context = std::make_shared<Shared<std::optional<PendingRoom>>>();
  // Incoming connection requests so far (raised by the hosting task) and the count the frame saw.
  SharedPtr<std::uint64_t> connection_requests = std::make_shared<Shared<std::uint64_t>>();
  std::uint64_t seen_connection_requests = 0;
  // Sends waiting to run one after another: (target, send list).
  std::deque<std::pair<std::string, agent::HostStatePtr>> send_queue;
  bool queue_mode = false;
  // The transfer runner; none until it is built (then sessions are not started by the steps).
  std::shared_ptr<GuiSessions> sessions;
  // The one writer of the chat preferences (made by the first save; tag_prefs.hpp).
  std::shared_ptr<ChatPrefsWriter> chat_prefs_writer;

  // --- settings ------------------------------------------------------------------------------
  SettingsMirror settings;
  std::string saved_settings_json;
  // The record saved_settings_json was built from: a save lays over the file only the fields
  // that differ from it. The running save (autosave_settings), if any.
  settings::AppSettings saved_settings;
  std::optional<runtime::Task<void>> settings_save_job;
  runtime::SteadyTime created_at{};

  // --- modals, SAS questions and the profile's tasks (modal_host.hpp, sas_modal.hpp,
  // profile_switch.hpp, account_watch.hpp) ------------------------------------------------
  // The content routines of the modals and the actions of other families (hooks.hpp), set by
  // the composition.
  ModalContents modal_contents;
  ModalHooks modal_hooks;
  // Pending SAS confirmations, oldest first (the handler appends, the frame answers).
  SharedPtr<SasQueueValue> sas_queue = std::make_shared<Shared<SasQueueValue>>();
  // The tag peers of running tag-room transfers (tag_peer_cell): the SAS handler reads them.
  std::shared_ptr<tag::TagPeerTable> tag_peer_cell = std::make_shared<tag::TagPeerTable>();
  // Outcomes of the pins the SAS modal wrote (none: pinned; a text: why not), for the frame.
  SharedPtr<std::vector<std::optional<std::string>>> pin_news =
      std::make_shared<Shared<std::vector<std::optional<std::string>>>>();
  // File offers waiting for an answer in the offer modal (the tag events task fills it).
  std::deque<IncomingOffer> incoming_offers;
  std::optional<std::string> shown_offer_id;
  bool add_sender_trusted = false;
  // The peer speed-test modal: 0 shown and pending or running, 1 finished, 2 closed.
  std::uint8_t speedtest_modal = 2;
  double speedtest_modal_value = 0;
  runtime::SteadyTime speedtest_opened_at{};
  std::uint64_t speedtest_baseline = 0;
  bool speedtest_seen_running = false;
  std::optional<std::string> speedtest_modal_text;
  std::shared_ptr<PeerSpeedtest> peer_speedtest = std::make_shared<PeerSpeedtest>();
  // The account watcher, the sign-in restore and the unlock tasks (aborted with the record).
  std::vector<runtime::Task<void>> profile_tasks;
  // Starts the profile unlock task with its hub URL (spawn_profile_unlock; tests count).
  std::function<void(GuiApp&, std::string)> start_profile_unlock;
  // reload_profile_state reads the profile's gui_settings.json (off in tests that give none).
  bool load_profile_settings = true;
  // The account actions (account_tasks.hpp): the sign-in client's steps (none: the live ones)
  // and the running sign-in's URL for the views.
  std::shared_ptr<AccountSteps> account_steps;
  SharedPtr<std::optional<SignInUrl>> sign_in_url_cell = std::make_shared<Shared<std::optional<SignInUrl>>>();
  // The running sign-in or two-factor task, for its Cancel.
  std::optional<runtime::Task<void>> sign_in_job;
  // Textures, made and released on the window's thread by the window's functions (none in
  // headless runs: the views then draw without pictures). The account picture's texture and the
  // address it was made for (avatar_task.hpp), and the application icon's.
  struct Textures {
    std::function<ImTextureID(std::uint32_t width, std::uint32_t height, const std::uint8_t* rgba)> make;
    std::function<void(ImTextureID)> release;
  } textures;
  std::optional<ImTextureID> avatar_texture;
  std::optional<std::string> avatar_texture_address;
  std::optional<ImTextureID> icon_texture;
  // The hosted storage's plan and usage for the account window (the cloud tab's last status);
  // none: the window shows the identity and the plan row only.
  struct AccountUsage {
    std::string plan;
    std::uint64_t storage_limit = 0, ingress_limit = 0, egress_limit = 0;  // 0: unlimited
    std::uint64_t storage_used = 0;
    std::string month;
    std::uint64_t ingress = 0, egress = 0;
    std::uint64_t shared_links = 0;
  };
  std::function<std::optional<AccountUsage>(GuiApp&)> account_usage;
  // The hosted cloud's transport for the status bar (the cloud tab's protocol line and its hover
  // text); none before the tab's client has had an answer.
  struct CloudTransportLine {
    std::string text, tip;
  };
  std::function<std::optional<CloudTransportLine>(GuiApp&)> cloud_transport_line;
  // The cloud tab's uploads and downloads for the status bar while no session runs: which way
  // files move and the rate of each way (bytes per second); none while no job runs.
  struct CloudActivity {
    bool uploading = false, downloading = false;
    double up_rate = 0, down_rate = 0;
  };
  std::function<std::optional<CloudActivity>(GuiApp&)> cloud_activity;

  // Appends a notice (the list keeps the newest 50).
  void add_notice(std::string text);
  // Appends a notice of `topic` in place of the one that topic had.
  void add_notice(std::string text, std::string topic);
  // The notices of `topic` go: what they told is no longer so.
  void withdraw_notices(std::string_view topic);
  // Whether a notice of `topic` is shown.
  bool notice_shown(std::string_view topic) const;
  // Appends a notice of items a send leaves out (also kept in item_notices).
  void add_item_notice(std::string text);
  // The notices of items a send leaves out go (the send list was cleared).
  void withdraw_item_notices();
  // Dismiss: every notice goes.
  void clear_notices();
};

inline constexpr std::size_t kNoticeLimit = 50;

// The text sizes and spacing of the toolkit style (the palette is written every frame).
void apply_base_style(ImGuiStyle& style);

// Carries out the launch request on a built record: SendFiles opens Send with the paths handed
// on (pending_send_paths), Receive switches to Receive and puts the code in code_field.
void apply_launch_request(GuiApp& app, LaunchRequest request);

// Selects `tab` as the navigation rail does (already on it: the overlays close; otherwise the tab
// is selected, the overlays close and pending_handoff empties; for Receive, an idle client
// empties code_field). show_send_page does the same for Send and refills an empty code field.
void switch_tab(GuiApp& app, Page tab);
void show_send_page(GuiApp& app);

}  // namespace nilvo::gui

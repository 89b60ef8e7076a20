#pragma once
// `WebdState`: what every route handler of the local web API shares. Built once by the
// daemon's start-up before the router exists; handlers get copies, which copy the plain texts
// and share every handle.
//
// Handles that the transfer, picker, storage, cloud, tag, speed-test and benchmark handlers
// own join this record together with those handlers.

#include "agent/runner/engine_switches.hpp"
#include "runtime/mutex.hpp"
#include "runtime/notify.hpp"
#include "webd/shell/events.hpp"
#include "webd/shell/opener_page.hpp"
#include "webd/shell/startup_settings.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace nilvo::s3 {
struct StorageState;  // s3/storage_state.hpp
}  // namespace nilvo::s3

namespace nilvo::tag {
class TagPeerTable;  // tag/peer_table.hpp
}  // namespace nilvo::tag

namespace nilvo::webd {

struct CloudState;     // webd/cloud/cloud_state.hpp
struct FirewallState;  // webd/machine/firewall_routes.hpp
class PendingSas;      // webd/transfers/sas_confirm.hpp
class StagingArea;     // webd/transfers/staging.hpp
struct TagStatus;      // webd/tags/tag_status.hpp

// A set of paths behind a mutex held only for a lookup or an update.
struct PathSet {
  std::mutex mu;
  std::set<std::filesystem::path> paths;
};

// The account's moving parts that several routes touch.
struct AccountState {
  // Bumped by every sign-out: a sign-in that read an older value when it began was overtaken
  // by a sign-out and must not stand.
  std::atomic<std::uint64_t> sign_in_generation{0};
  // Wakes the profile-key loader: sign-in, sign-out, two-factor set-up, the settings save with
  // tag_enabled, the profile reset, the tag settings and the tag claim notify it.
  runtime::Notify account_changed;
  // Empties the storage connection (sign-in, sign-out, profile reset); the storage handlers
  // install it, nothing by default.
  std::function<void()> reset_storage_connection;
  // Forgets the hosted cloud's jobs and confirmations of the old account (sign-in, sign-out);
  // the cloud handlers install it, nothing by default.
  std::function<void()> reset_cloud;
};

struct WebdState {
  std::string csrf_token;                                  // immutable
  std::shared_ptr<const std::string> local_token;          // immutable
  // The value of the page's cookie nilvo_local: drawn for this run (never the access token,
  // since the browser sends it to every port of the host); immutable.
  std::shared_ptr<const std::string> page_cookie;
  // The file the browser was opened on, removed once the page is reached (webd/shell/opener_page.hpp).
  std::shared_ptr<OpenerPage> opener_page;
  std::string signal_url;                                  // --signal, or the embedded hub's URL
  std::string speedtest_hub_url;  // the embedded hub's URL when it serves speed tests; else empty
  bool hub_embedded = false;      // the hub in use (signal_url) is the one this daemon runs
  bool hub_without_sign_in = false;  // the hub in use is the embedded one and trusts no sign-in service
  std::string download_dir;                                // settings::default_download_dir()
  std::uint16_t port = 0;                                  // the port the listener is bound to
  std::shared_ptr<const std::vector<std::string>> allowed_hosts;  // lower-case host names
  std::shared_ptr<LiveSessions> live;                      // events channel and session table
  std::shared_ptr<PathSet> picked_paths;                   // files and folders chosen by the user
  std::shared_ptr<PathSet> picked_dirs;                    // destination folders, seeded at start
  std::shared_ptr<std::atomic<bool>> picker_busy;          // a native dialog is open (webd/transfers/picker.hpp)
  std::shared_ptr<AccountState> account;
  // Serialises every read-modify-write of the profile's settings (and later its chat
  // preferences and the stored benchmark); held across the file work, which runs on the
  // blocking pool under the store's own file lock.
  std::shared_ptr<runtime::Mutex> profile_write_lock;
  agent::EngineSwitches switches;                          // as start-up read them
  std::shared_ptr<FirewallState> firewall;                 // the firewall exception's record
  std::shared_ptr<PendingSas> pending_sas;                 // SAS questions waiting for the page
  std::shared_ptr<tag::TagPeerTable> tag_peers;            // the tag peers of running tag-room transfers
  std::shared_ptr<s3::StorageState> storage;               // the storage connection and its jobs
  std::shared_ptr<TagStatus> tag_status;                   // the account's tag as the daemon knows it
  std::shared_ptr<CloudState> cloud;                       // the hosted-cloud routes' jobs and confirmations
  std::shared_ptr<StagingArea> staging;                    // this daemon's folder for dropped uploads
};


}  // namespace nilvo::webd

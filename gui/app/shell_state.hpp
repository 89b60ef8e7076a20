#pragma once
// The record's parts for the shell's own steps beyond the panels' frame: the notification cards,
// the update-check state the notices read, the account picture's cells, the speed-test run the
// central panel composes, and the hooks through which the shell reaches what other families of
// the client own (chat threads, offers, the update check, the avatar download, the firewall add,
// the speed-test views). A hook left empty does nothing: the step that calls it goes on.

#include "gui/app/format.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "speedtest/report.hpp"
#include "update/manifest.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nilvo::gui {

struct GuiApp;
struct Frame;
struct StatusSnapshot;

// What a notification card opens when clicked: a chat (with its tag), the offers (the Receive
// tab) or the connections (the Activity page).
struct NotifyTarget {
  enum class Kind : std::uint8_t { Chat, Offers, Connections };
  Kind kind = Kind::Offers;
  std::string tag;  // the chat's tag, for Kind::Chat
  bool operator==(const NotifyTarget&) const = default;
};

struct NotificationCard {
  std::string title;
  std::string body;  // may be empty
  NotifyTarget target;
  runtime::SteadyTime posted{};
};
inline constexpr std::size_t kCardLimit = 4;

// The update check's state (idle, checking, up to date, available, downloading, ready, failed).
struct UpdateStatus {
  enum class Phase : std::uint8_t { Idle, Checking, UpToDate, Available, Downloading, Ready, Failed };
  Phase phase = Phase::Idle;
  std::string version;  // Available: the new version's text
  std::string error;    // Failed
  // Available: the release notes (on the site, else empty) and the file to download; Ready: the
  // verified installer's path (gui/app/update_tasks.hpp).
  std::string notes_url{};
  update::Asset asset{};
  std::string path{};
};

// The account picture: the decoded image, or none.
struct AvatarPicture {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

// What the speed-test page's three views receive from the central panel: copies of the run's
// live record (stage 1 to 4: running, 5: done, 6: failed) and of its history, newest first.
struct SpeedtestComposition {
  speedtest::SpeedtestProgress run;
  bool running = false;
  std::vector<speedtest::SpeedtestReport> history;
  std::optional<std::size_t> shown;  // the history entry shown as the result
  bool bench_running = false;
};

// A chat thread's unread count and whether the user muted it, as the rail's badge counts them.
struct ChatUnread {
  std::uint64_t unread = 0;
  bool muted = false;
};

// Whether a chat opened by open_chat has its history loaded or loading.
enum class ChatHistoryState : std::uint8_t { Missing, Loading, Loaded };

struct ShellHooks {
  // The tag state's counters (Part of the contacts and chat family).
  std::function<std::vector<ChatUnread>(const GuiApp&)> chat_unread;
  std::function<std::uint64_t(const GuiApp&)> unseen_offers;
  std::function<ChatHistoryState(GuiApp&, const std::string& tag)> open_chat;
  // Requests the chat's newest history page.
  std::function<void(GuiApp&, const std::string& tag)> load_chat_history;
  // The settings page's update check: sets the state to checking and starts the release check.
  std::function<void(GuiApp&)> start_update_check;
  // Downloads the picture at the address into avatar_cell (on the runtime).
  std::function<void(GuiApp&, const std::string& address)> start_avatar_task;
  // Starts adding the firewall exception, or removing it.
  std::function<void(GuiApp&)> start_firewall_add;
  std::function<void(GuiApp&)> start_firewall_remove;
  // The speed-test page's views and the account area's content (drawn where the shell says).
  std::function<void(GuiApp&, const SpeedtestComposition&)> speedtest_run_view;
  std::function<void(GuiApp&, const SpeedtestComposition&)> bench_view;
  std::function<void(GuiApp&, const SpeedtestComposition&)> speedtest_history_view;
  std::function<void(GuiApp&, bool collapsed)> account_area;
  // The settings page: the section list (left column) and the selected section (right side).
  std::function<void(GuiApp&, Frame&)> settings_sections;
  std::function<void(GuiApp&, Frame&)> settings_page;
  // The contacts-and-chat page (its columns manage their own scrolling).
  std::function<void(GuiApp&, Frame&)> contacts_page;
  // The storage page (the Storages tab).
  std::function<void(GuiApp&, Frame&)> storage_page;
  // The bottom panel's status bar, given the frame's snapshot of the session.
  std::function<void(GuiApp&, const StatusSnapshot&)> status_bar;
  // The cloud tab's page (the central panel while the Cloud tab is selected).
  std::function<void(GuiApp&, Frame&)> cloud_page;
  // The transfer family's pages: the start page `usable_height` points high and its footer row,
  // the send and receive page's body, the notices above the storage and cloud tabs, the activity
  // page.
  std::function<void(GuiApp&, bool busy, float usable_height)> start_page;
  std::function<void(GuiApp&)> start_page_footer;
  std::function<void(GuiApp&, bool busy)> transfer_page;
  // The Send and Receive tabs' head above their scroll area (lan_page: the header row with
  // its start, stop, copy and paste controls, or only the page's title while the other role's
  // session runs).
  std::function<void(GuiApp&, bool busy)> lan_page;
  std::function<void(GuiApp&)> tab_notices;
  std::function<void(GuiApp&)> activity_page;
  // The multiconnect switch and adapter list of the settings page (multiconnect_settings_ui),
  // drawn again in the status bar's adapter pop-up.
  std::function<void(GuiApp&)> multiconnect_settings;
};

}  // namespace nilvo::gui

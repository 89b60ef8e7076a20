// The record's own members and the shell's navigation over it (create.hpp); the record's
// construction, which composes the rooms above the shell, is gui/main/create.cpp.
#include "gui/app/record.hpp"

#include "core/code.hpp"
#include "gui/app/i18n.hpp"
#include "gui/app/send_list.hpp"
#include "gui/app/transfer_shared.hpp"

#include <imgui.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace nilvo::gui {

// Sets sizes and spacing only and leaves colours alone. The title alignment of 0 and 0.5 means
// left and vertically centred.
void apply_base_style(ImGuiStyle& style) {
  style.ItemSpacing = ImVec2(8, 8);
  style.WindowPadding = ImVec2(16, 16);
  style.FramePadding = ImVec2(12, 7);
  style.WindowTitleAlign = ImVec2(0.0f, 0.5f);
  style.WindowMinSize = ImVec2(40, 36);
  style.ScrollbarSize = 10;
  style.GrabMinSize = 12;
  style.PopupRounding = 8;
}

// Keeps the newest kNoticeLimit texts: one more than the limit drops the oldest from the front.
void GuiApp::add_notice(std::string text) {
  notice_list.push_back(std::move(text));
  if (notice_list.size() > kNoticeLimit) {
    notice_list.erase(notice_list.begin(), notice_list.begin() + static_cast<std::ptrdiff_t>(notice_list.size() - kNoticeLimit));
  }
}

namespace {

bool listed(const std::vector<std::string>& list, const std::string& text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

}  // namespace

// Withdraws the topic's earlier notice first, so a topic has one text at most. The list gets a
// copy, because the text itself is moved into notice_topics afterwards.
void GuiApp::add_notice(std::string text, std::string topic) {
  withdraw_notices(topic);
  add_notice(text);
  notice_topics.emplace_back(std::move(topic), std::move(text));
  // Only texts still listed keep their topic.
  std::erase_if(notice_topics, [&](const auto& t) { return !listed(notice_list, t.second); });
}

// Notices are matched by their text. Each topic entry removes one equal text, so a second notice
// with the same wording stays listed.
void GuiApp::withdraw_notices(std::string_view topic) {
  std::erase_if(notice_topics, [&](const auto& t) {
    if (t.first != topic) return false;
    if (auto it = std::find(notice_list.begin(), notice_list.end(), t.second); it != notice_list.end()) notice_list.erase(it);
    return true;
  });
}

bool GuiApp::notice_shown(std::string_view topic) const {
  return std::any_of(notice_topics.begin(), notice_topics.end(), [&](const auto& t) { return t.first == topic; });
}

// Removes every listed text equal to an item notice, including one that was added by other means.
void GuiApp::withdraw_item_notices() {
  for (const auto& text : item_notices) std::erase(notice_list, text);
  item_notices.clear();
}

void GuiApp::clear_notices() {
  notice_list.clear();
  item_notices.clear();
  notice_topics.clear();
}

// Each wording is tracked once, which is enough since withdraw_item_notices erases all equal
// texts.
void GuiApp::add_item_notice(std::string text) {
  add_notice(text);
  // Only texts still listed are kept as items.
  std::erase_if(item_notices, [&](const std::string& t) {
    return std::find(notice_list.begin(), notice_list.end(), t) == notice_list.end();
  });
  if (std::find(item_notices.begin(), item_notices.end(), text) == item_notices.end()) item_notices.push_back(std::move(text));
}

GuiApp::GuiApp(AppServices s) : services(std::move(s)) {}

// The single jobs are optional and may never have been started, hence the checks before abort.
GuiApp::~GuiApp() {
  if (settings_save_job) settings_save_job->abort();
  if (os_theme_task) os_theme_task->abort();
  for (auto& job : platform_jobs) job.abort();
  for (auto& task : profile_tasks) task.abort();
  if (sign_in_job) sign_in_job->abort();
  for (auto& walk : send_walks) walk.abort();
}

void switch_tab(GuiApp& app, Page tab) {
  const bool same = app.selected_tab == tab;
  // Done before the check for the same tab, so choosing the current tab still closes an overlay
  // lying over it.
  app.overlay_settings = app.overlay_activity = app.overlay_start = app.overlay_speedtest = app.overlay_contacts = false;
  if (same) return;
  app.selected_tab = tab;
  app.pending_handoff.reset();
  // Keeps a code made for sending from standing in the receive field; during a transfer the code
  // stays.
  if (tab == Page::Receive && !transfer_busy(*app.transfer_shared)) app.code_field.clear();
}

void show_send_page(GuiApp& app) {
  // Read before switch_tab, which overwrites selected_tab.
  const bool same = app.selected_tab == Page::Send;
  switch_tab(app, Page::Send);
  if (same) return;
  // A code already in the field is kept, so coming back to the page does not replace it.
  if (!transfer_busy(*app.transfer_shared) && app.code_field.empty()) {
    app.code_field = app.settings.gen_words ? core::gen_word_code() : core::gen_pairing_code();
  }
}

void apply_launch_request(GuiApp& app, LaunchRequest request) {
  if (auto* send = std::get_if<LaunchSendFiles>(&request)) {
    show_send_page(app);
    for (const auto& path : send->missing) {
      // The generic category turns ENOENT into the system's own wording for a file that does not
      // exist.
      app.add_item_notice(fill_placeholders(tr("notices.add_failed"),
                                       {{"{path}", path}, {"{error}", std::generic_category().message(ENOENT)}}));
    }
    if (!send->paths.empty()) add_to_send_list(app, std::move(send->paths));
  } else if (auto* receive = std::get_if<LaunchReceive>(&request)) {
    // Must come before the code is set: switching to Receive can clear code_field and would wipe
    // the code just given.
    switch_tab(app, Page::Receive);
    app.code_field = std::move(receive->code);
  }
}

}  // namespace nilvo::gui

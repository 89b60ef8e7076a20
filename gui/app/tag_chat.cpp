#include "gui/app/tag_chat.hpp"

#include "core/tag.hpp"
#include "core/text.hpp"
#include "gui/app/record.hpp"
#include "gui/app/tag_service.hpp"

#include <algorithm>
#include <chrono>

namespace nilvo::gui {

bool contact_action(GuiApp& app, ContactVerb verb, const std::string& tag) {
  TagTasks* tasks = tag_tasks(app);
  if (tasks == nullptr || !app.tag_state.account_key || tag.empty()) return false;
  tasks->contact_action(tag_task_args(app), verb, tag);
  return true;
}

std::optional<std::string> send_chat_message(GuiApp& app, const std::string& chat, std::string text) {
  TagTasks* tasks = tag_tasks(app);
  if (tasks == nullptr || chat.empty() || core::trim_unicode_space(text).empty()) return std::nullopt;
  std::string local_id = std::string(kLocalIdPrefix) + std::to_string(++app.chat.local_counter);
  const auto now = app.services.clock().wall_now().time_since_epoch();
  const std::int64_t ts = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  ChatThread& thread = chat_thread(app.chat, chat);
  tag::ChatMessage m;
  m.id = local_id;
  m.body = text;
  m.seq = 0;
  m.ts = ts;
  m.outgoing = true;
  thread.messages.push_back({std::move(m), true, false});
  thread.last_ts = std::max(thread.last_ts, ts);
  app.chat.scroll_to_end = true;
  tasks->send_message(tag_task_args(app), chat, local_id, std::move(text));
  return local_id;
}

bool delete_message_for_both(GuiApp& app, const std::string& chat, const std::string& id) {
  TagTasks* tasks = tag_tasks(app);
  if (tasks == nullptr || id.empty() || std::string_view(id).starts_with(kLocalIdPrefix)) return false;
  ChatThread& thread = chat_thread(app.chat, chat);
  std::erase_if(thread.messages, [&](const HeldMessage& m) { return m.message.id == id; });
  if (thread.quoted && thread.quoted->first == id) thread.quoted.reset();
  tasks->delete_message(tag_task_args(app), chat, id);
  return true;
}

void set_tag_enabled(GuiApp& app, bool enabled) {
  app.settings.tag_enabled = enabled;
  TagUiState& t = app.tag_state;
  t.setting_enabled = enabled;
  t.profile_enabled = enabled;
  if (!t.my_tag) return;
  // Receiving off: the inbox stops first, so that what it started before is dropped.
  if (!enabled) stop_event_stream(t);
  TagTasks* tasks = tag_tasks(app);
  if (tasks == nullptr) return;
  t.settings_in_flight = true;
  tasks->set_enabled(tag_task_args(app), enabled);
}

std::optional<std::chrono::milliseconds> tag_lookup_step(GuiApp& app, std::string_view input,
                                                         std::optional<runtime::SteadyTime>& edited_at,
                                                         runtime::SteadyTime now) {
  if (!edited_at) return std::nullopt;
  if (now - *edited_at < kTagLookupPause) return kTagLookupRecheck;
  edited_at.reset();
  auto name = core::validate_tag(core::trim_unicode_space(input));
  if (!name) return std::nullopt;
  TagTasks* tasks = tag_tasks(app);
  if (tasks == nullptr) return std::nullopt;
  app.tag_state.lookup_loading = true;
  tasks->resolve(tag_task_args(app), std::move(*name));
  return std::nullopt;
}

}  // namespace nilvo::gui

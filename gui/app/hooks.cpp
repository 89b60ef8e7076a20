// The composition's check (hooks.hpp): which of the routines the running program calls are
// still empty.
#include "gui/app/hooks.hpp"

#include "gui/app/record.hpp"

#include <functional>

namespace nilvo::gui {

namespace {

// Every slot is a std::function of the same size: a slot added to a record without a line
// below fails these (a new hook cannot escape the check).
constexpr std::size_t kSlot = sizeof(std::function<void()>);
// The number must equal the count of need lines for the record in unset_hooks. A 26th slot makes
// the size 26 * kSlot and stops the build; add its need line together with the new number, since
// raising the number alone would compile and leave the slot unreported.
static_assert(sizeof(ShellHooks) == 25 * kSlot, "ShellHooks changed: name the new slot in unset_hooks");
static_assert(sizeof(ModalHooks) == 11 * kSlot, "ModalHooks changed: name the new slot in unset_hooks");
static_assert(sizeof(ModalContents) == 10 * kSlot, "ModalContents changed: name the new slot in unset_hooks");

}  // namespace

// Leaves the queue as a default-made SasQueueValue, so sas_waiting turns false and the offer modal
// may show again.
void empty_sas_queue(GuiApp& app) {
  SasQueueValue dropped;
  {
    std::lock_guard lock(app.sas_queue->mutex);
    // The swap keeps the time under the mutex short, and the old entries live on in the local
    // until the function returns.
    dropped.swap(app.sas_queue->value);
  }
  // Dropped outside the lock: each waiting side sees its reply channel closed.
}

// Only tests whether each slot is set and calls none of them. The result is empty when everything
// is connected; otherwise it holds the names in the order of the checks below.
std::vector<std::string> unset_hooks(const GuiApp& app) {
  std::vector<std::string> out;
  // The name is typed by hand beside each test, so renaming a slot means changing both the
  // expression and its text.
  const auto need = [&out](bool set, const char* name) {
    if (!set) out.emplace_back(name);
  };
  const ShellHooks& h = app.hooks;
  need(bool(h.chat_unread), "hooks.chat_unread");
  need(bool(h.unseen_offers), "hooks.unseen_offers");
  need(bool(h.open_chat), "hooks.open_chat");
  need(bool(h.load_chat_history), "hooks.load_chat_history");
  need(bool(h.start_update_check), "hooks.start_update_check");
  need(bool(h.start_avatar_task), "hooks.start_avatar_task");
  need(bool(h.start_firewall_add), "hooks.start_firewall_add");
  need(bool(h.start_firewall_remove), "hooks.start_firewall_remove");
  need(bool(h.speedtest_run_view), "hooks.speedtest_run_view");
  need(bool(h.bench_view), "hooks.bench_view");
  need(bool(h.speedtest_history_view), "hooks.speedtest_history_view");
  need(bool(h.account_area), "hooks.account_area");
  need(bool(h.settings_sections), "hooks.settings_sections");
  need(bool(h.settings_page), "hooks.settings_page");
  need(bool(h.contacts_page), "hooks.contacts_page");
  need(bool(h.storage_page), "hooks.storage_page");
  need(bool(h.status_bar), "hooks.status_bar");
  need(bool(h.cloud_page), "hooks.cloud_page");
  need(bool(h.start_page), "hooks.start_page");
  need(bool(h.start_page_footer), "hooks.start_page_footer");
  need(bool(h.transfer_page), "hooks.transfer_page");
  need(bool(h.lan_page), "hooks.lan_page");
  need(bool(h.tab_notices), "hooks.tab_notices");
  need(bool(h.activity_page), "hooks.activity_page");
  need(bool(h.multiconnect_settings), "hooks.multiconnect_settings");
  // The modal steps skip an empty hook without a word: without is_trusted a sender counts as not
  // trusted, without queued_sends the count is 0, and without accept_offer a click on Accept
  // leaves the offer in front. This list is where such a gap becomes visible.
  const ModalHooks& m = app.modal_hooks;
  need(bool(m.refresh_contacts), "modal_hooks.refresh_contacts");
  need(bool(m.is_trusted), "modal_hooks.is_trusted");
  need(bool(m.is_known), "modal_hooks.is_known");
  need(bool(m.own_offer_waiting), "modal_hooks.own_offer_waiting");
  need(bool(m.accept_offer), "modal_hooks.accept_offer");
  need(bool(m.decline_offer), "modal_hooks.decline_offer");
  need(bool(m.queued_sends), "modal_hooks.queued_sends");
  need(bool(m.clear_send_queue), "modal_hooks.clear_send_queue");
  need(bool(m.disconnect_session), "modal_hooks.disconnect_session");
  need(bool(m.reload_family_state), "modal_hooks.reload_family_state");
  need(bool(m.reload_pin_cache), "modal_hooks.reload_pin_cache");
  // An empty content still gets its modal, but nothing inside to click. Without incoming_offer,
  // for example, the decision stays unclicked and only Escape moves on.
  const ModalContents& c = app.modal_contents;
  need(bool(c.security), "modal_contents.security");
  need(bool(c.sas_dialog), "modal_contents.sas_dialog");
  need(bool(c.incoming_offer), "modal_contents.incoming_offer");
  need(bool(c.stop_confirm), "modal_contents.stop_confirm");
  need(bool(c.reset_confirm), "modal_contents.reset_confirm");
  need(bool(c.diagnostics_confirm), "modal_contents.diagnostics_confirm");
  need(bool(c.speedtest), "modal_contents.speedtest");
  need(bool(c.account_usage), "modal_contents.account_usage");
  need(bool(c.firewall), "modal_contents.firewall");
  need(bool(c.connection), "modal_contents.connection");
  // From here on the members belong to the record itself or its services, which the size checks
  // above do not cover. A new one has to be added by hand.
  need(app.sessions != nullptr, "sessions");
  need(bool(app.start_profile_unlock), "start_profile_unlock");
  need(bool(app.account_usage), "account_usage");
  need(bool(app.cloud_transport_line), "cloud_transport_line");
  need(bool(app.cloud_activity), "cloud_activity");
  // The platform and the runtime are not listed, as the code using them copes without:
  // run_platform_actions skips notifications when there is no platform and shows them directly
  // when there is no runtime.
  need(app.services.tag_tasks != nullptr, "services.tag_tasks");
  return out;
}

}  // namespace nilvo::gui

#include "gui/app/tag_accept_folder.hpp"

#include "gui/app/record.hpp"
#include "gui/app/tag_offers.hpp"
#include "gui/app/tag_service.hpp"
#include "gui/app/picker.hpp"

#include <algorithm>
#include <utility>

namespace nilvo::gui {

bool ask_receive_folder(GuiApp& app, const std::string& id, const std::string& from, bool also_trust) {
  TagUiState& t = app.tag_state;
  if (t.accept_after_folder) return t.accept_after_folder->id == id;
  if (id.empty() || t.answering_offers.contains(id) || tag_tasks(app) == nullptr) return false;
  if (!start_pick(app, PickFor::OutDir)) return false;
  t.accept_after_folder = TagUiState::AcceptAfterFolder{id, from, also_trust};
  return true;
}

void receive_folder_step(GuiApp& app) {
  TagUiState& t = app.tag_state;
  if (!t.accept_after_folder || picking(app)) return;
  auto& v = app.transfer_views;
  std::optional<std::expected<std::vector<std::string>, std::string>> answer;
  {
    std::lock_guard lock(v.picked->mutex);
    // The Send and Receive page takes a folder answer itself (take_pick): then out_dir is set.
    if (v.pick_for == PickFor::OutDir) answer = std::exchange(v.picked->answer, std::nullopt);
  }
  if (answer && !*answer) app.add_notice(std::move(answer->error()));
  if (answer && *answer && !(*answer)->empty()) app.settings.out_dir = std::move((*answer)->front());
  const auto wait = *std::exchange(t.accept_after_folder, std::nullopt);
  if (app.settings.out_dir.empty()) return;  // cancelled: nothing asked, the offer stays listed
  // Withdrawn, or answered in another window, while the dialog was open: nothing to accept.
  const bool listed = std::any_of(t.pending_offers.begin(), t.pending_offers.end(),
                                  [&](const signal::TagEvent& o) { return o.id == wait.id; });
  if (!listed) return;
  (void)accept_offer(app, wait.id, wait.from, wait.also_trust);
}

}  // namespace nilvo::gui

/*
 * Brings the results of background work into the app's state once a frame. Shared records are
 * copied or emptied under their locks, and the notices are added after those are released. The
 * rate meter runs before the engine's own rate is applied, so that the latter wins. New transfer
 * notices are moved in before the two steps that withdraw outdated ones.
 */
#include "gui/app/upkeep.hpp"
#include "gui/app/resume_on_start.hpp"
#include "gui/app/send_notices.hpp"

#include "gui/app/avatar_task.hpp"

#include "agent/lan/lan_addresses.hpp"
#include "core/code.hpp"

#include <algorithm>
#include <utility>

namespace nilvo::gui {

void pairing_code_upkeep(GuiApp& app, bool busy) {
  // While a transfer runs the token stays; the first idle frame replaces it.
  if (busy || !app.code_field.starts_with("t#")) return;
  if (app.selected_tab == Page::Send) {
    app.code_field = app.settings.gen_words ? core::gen_word_code() : core::gen_pairing_code();
  } else {
    app.code_field.clear();
  }
}

void update_rate_meter(GuiApp& app, std::uint8_t phase, std::uint64_t done, std::uint64_t total,
                       runtime::SteadyTime now) {
  using seconds = std::chrono::duration<double>;
  if (phase == 3 || phase == 4) {
    // transfer_secs also marks the result as taken: later frames in an ended phase keep the first
    // duration and average.
    if (app.rate_start && !app.transfer_secs) {
      const double secs = seconds(now - *app.rate_start).count();
      app.transfer_secs = secs;
      // The counters are unsigned, so a count below the start gives 0 instead of wrapping round.
      const double moved = done > app.rate_start_bytes ? static_cast<double>(done - app.rate_start_bytes) : 0.0;
      app.avg_rate = secs > 0 ? moved / secs : 0.0;
    }
    return;
  }
  if (phase != 2) return;
  // With no total yet the clock is not started. In this function only this branch drops
  // rate_start, which lets the next transfer measure from its own beginning.
  if (total == 0) {
    app.rate_start.reset();
    app.rate_samples.clear();
    app.speed_ewma = 0;
    app.transfer_secs.reset();
    return;
  }
  if (!app.rate_start) {
    app.rate_start = now;
    // Bytes already counted at the start are left out of the average: from 20 MB to 70 MB in 10 s
    // is 5 MB/s.
    app.rate_start_bytes = done;
    app.rate_samples.clear();
    app.speed_ewma = 0;
  }
  app.rate_samples.emplace_back(now, done);
  while (app.rate_samples.size() > 2 && now - app.rate_samples.front().first > kRateWindow) app.rate_samples.pop_front();
  const auto& [oldest_at, oldest_bytes] = app.rate_samples.front();
  const double span = seconds(now - oldest_at).count();
  // Spans under a second are too short for a steady rate, so the last value stands.
  if (span >= 1.0) {
    const double rate = (done > oldest_bytes ? static_cast<double>(done - oldest_bytes) : 0.0) / span;
    // The first rate is taken whole, later ones by a fifth: 10 followed by a measured 20 gives 12.
    app.speed_ewma = app.speed_ewma <= 0 ? rate : 0.8 * app.speed_ewma + 0.2 * rate;
  }
  app.transfer_secs.reset();
}

void avatar_check(GuiApp& app) {
  const std::optional<std::string> address = app.account_state->copy().picture;
  {
    std::lock_guard lock(app.avatar_url->mutex);
    // Compared and stored under one lock, before the download starts, so the next frame sees no
    // change and starts no second one.
    if (app.avatar_url->value == address) return;
    app.avatar_url->value = address;
  }
  // The old picture goes at once, also when the new address is none.
  app.avatar_cell->set(std::nullopt);
  if (address && app.hooks.start_avatar_task) app.hooks.start_avatar_task(app, *address);
}

void move_transfer_notices(GuiApp& app) {
  std::vector<std::string> taken, walked;
  {
    std::lock_guard lock(app.transfer_progress->notices_mutex);
    // Taking the whole list leaves an empty one behind, so no notice is moved twice.
    taken = std::exchange(app.transfer_progress->notices, {});
  }
  {
    std::lock_guard lock(app.send_walk_notices->mutex);
    walked = std::exchange(app.send_walk_notices->value, {});
  }
  for (const auto& n : taken) app.add_notice(host_notice_text(n));
  // The send list's walk tells of the entries it left out.
  for (auto& n : walked) app.add_item_notice(std::move(n));
}

void forget_saved_partials(GuiApp& app) {
  auto& kept = app.transfer_views.kept_partials;
  if (kept.empty()) return;
  agent::ReceiveViewStatePtr files;
  std::string folder;
  {
    std::lock_guard lock(app.transfer_shared->mutex);
    // The pointer and folder are copied out so that the two mutexes are never held together here.
    files = app.transfer_shared->value.files;
    folder = app.transfer_shared->value.save_folder;
  }
  if (!files) return;
  std::lock_guard lock(files->mutex);
  std::erase_if(kept, [&](const KeptPartial& k) {
    // The folder has to match as well, since the same name may be saved elsewhere.
    const bool saved = k.folder == folder && std::any_of(files->rows.begin(), files->rows.end(), [&](const auto& r) {
      // Saved under its own name: the partial file was the one completed.
      return r.state == agent::ReceiveRowState::Saved && r.saved_name.empty() &&
             (r.rel_path.empty() ? r.name : r.rel_path) == k.name;
    });
    if (saved) std::erase(app.notice_list, k.notice);
    return saved;
  });
}

void forget_files_left(GuiApp& app) {
  if (app.session_role != 1) return;
  const bool told = std::any_of(app.notice_topics.begin(), app.notice_topics.end(),
                                [](const auto& t) { return t.first.starts_with(kFilesLeftTopic); });
  // Without such a notice there is nothing to withdraw, and the locks and rows are left alone.
  if (!told) return;
  agent::ReceiveViewStatePtr files;
  std::string folder;
  {
    std::lock_guard lock(app.transfer_shared->mutex);
    const auto& s = app.transfer_shared->value;
    if (s.phase != kPhaseDone || s.ended_by_user) return;
    files = s.files;
    folder = s.save_folder;
  }
  if (!files) return;
  {
    std::lock_guard lock(files->mutex);
    // An empty list would pass the loop below without a single saved file.
    if (files->rows.empty()) return;
    for (const auto& r : files->rows) {
      if (r.state != agent::ReceiveRowState::Saved) return;
    }
  }
  // The folder is part of the topic, so notices about other folders stay.
  app.withdraw_notices(std::string(kFilesLeftTopic) + folder);
}

void upkeep_step(GuiApp& app, Frame& frame) {
  const runtime::SteadyTime now = frame.input.now;
  pairing_code_upkeep(app, transfer_busy(*app.transfer_shared));
  std::uint8_t phase = 0;
  std::optional<double> engine_rate;  // a receive's or a fan-out's, when the engine tells it
  std::vector<std::string> session_notices;
  {
    std::lock_guard lock(app.transfer_shared->mutex);
    phase = app.transfer_shared->value.phase;
    engine_rate = app.transfer_shared->value.receive_rate;
    // The session's own record moves nothing in a fan-out: its receivers' rows carry the rates.
    const auto& receivers = app.transfer_shared->value.receivers;
    if (!receivers.empty()) {
      // The sum replaces receive_rate: receivers at 3 and 5 MB/s show 8.
      double sum = 0;
      for (const auto& r : receivers) sum += r.bytes_per_sec;
      engine_rate = sum;
    }
    session_notices = std::exchange(app.transfer_shared->value.session_notices, {});
  }
  update_rate_meter(app, phase, app.transfer_progress->done_bytes.load(), app.transfer_progress->total_bytes.load(), now);
  // A receive's rate is the engine's (over the link's bytes, across the files of a queue), a
  // fan-out's its receivers' together.
  if (phase == 2 && engine_rate) app.speed_ewma = *engine_rate;
  for (auto& n : session_notices) app.add_notice(std::move(n));
  if (now - app.interfaces_refreshed_at >= kInterfaceRefresh) {
    app.interfaces = agent::list_interfaces();
    app.interfaces_refreshed_at = now;
  }
  avatar_check(app);
  avatar_texture_upkeep(app);
  move_transfer_notices(app);
  forget_saved_partials(app);
  forget_files_left(app);
  resume_upkeep(app, now);
}

}  // namespace nilvo::gui

/*
 * Carries a stopped receive over to a later run through a JSON record in the profile folder,
 * holding its code, its folder and its file names. remember_interrupted_receive writes the record;
 * resume_upkeep, built to be called again and again, reads it once and either offers it or starts
 * it. A start fills resume_wanted, and later upkeep calls shrink that list as the files turn up in
 * the session's rows, or drop it when the session ends.
 */
#include "gui/app/resume_on_start.hpp"

#include "core/sealed.hpp"
#include "core/userdirs.hpp"
#include "gui/app/i18n.hpp"
#include "gui/app/record.hpp"
#include "gui/app/sessions.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

namespace nilvo::gui {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kResumeFileName = "gui_resume.json";
constexpr auto kLockedRetry = std::chrono::seconds(2);

std::optional<fs::path> resume_path() {
  auto dir = core::profile_dir();
  if (!dir) return std::nullopt;
  return *dir / kResumeFileName;
}

// The name a row is stored and later matched under; saving and resuming must both use it, or no
// wanted file would be found again.
std::string shown(const agent::ReceiveFileRow& r) { return r.rel_path.empty() ? r.name : r.rel_path; }

}  // namespace

// Drops the offer in memory and the record on disk together. A record that is not there is no
// error.
void forget_interrupted_receive(GuiApp& app) {
  app.transfer_views.resume_offer.reset();
  std::error_code ec;
  if (auto path = resume_path()) fs::remove(*path, ec);
}

std::string encode_interrupted_receive(const InterruptedReceive& r) {
  return nlohmann::json{{"code", r.code}, {"folder", r.folder}, {"files", r.files}, {"by_user", r.by_user}, {"saved", r.saved}}
      .dump();
}

// Parsing runs without exceptions, so malformed text gives a value that is no object and yields
// none. One entry of the wrong type rejects the whole record.
std::optional<InterruptedReceive> decode_interrupted_receive(std::string_view text) {
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  const auto code = j.find("code"), folder = j.find("folder"), files = j.find("files"), by_user = j.find("by_user");
  if (code == j.end() || !code->is_string() || folder == j.end() || !folder->is_string() || files == j.end() ||
      !files->is_array() || by_user == j.end() || !by_user->is_boolean()) {
    return std::nullopt;
  }
  InterruptedReceive r{code->get<std::string>(), folder->get<std::string>(), {}, by_user->get<bool>()};
  for (const auto& f : *files) {
    if (!f.is_string()) return std::nullopt;
    r.files.push_back(f.get<std::string>());
  }
  // A record kept before the saved files were: none of them.
  if (const auto saved = j.find("saved"); saved != j.end()) {
    if (!saved->is_array()) return std::nullopt;
    for (const auto& f : *saved) {
      if (!f.is_string()) return std::nullopt;
      r.saved.push_back(f.get<std::string>());
    }
  }
  // Saved files alone do not make a record: with nothing unfinished there is nothing to resume.
  if (r.code.empty() || r.files.empty()) return std::nullopt;
  return r;
}

void remember_interrupted_receive(GuiApp& app, bool by_user) {
  // A tag room serves one receive: no code to receive again.
  if (app.session_role != 1 || app.code_field.empty() || app.code_field.starts_with("t#")) return;
  InterruptedReceive r{app.code_field, {}, {}, by_user};
  agent::ReceiveViewStatePtr files;
  {
    // The two mutexes are taken one after the other, never nested; the copied pointer keeps the
    // rows alive in between.
    std::lock_guard lock(app.transfer_shared->mutex);
    files = app.transfer_shared->value.files;
    r.folder = app.transfer_shared->value.save_folder;
  }
  if (!files) return;
  {
    std::lock_guard lock(files->mutex);
    for (const auto& row : files->rows) {
      if (row.state == agent::ReceiveRowState::Downloading || row.state == agent::ReceiveRowState::Paused) {
        r.files.push_back(shown(row));
      } else if (row.state == agent::ReceiveRowState::Saved) {
        r.saved.push_back(shown(row));
      }
    }
  }
  // With one paused and two saved rows the record holds one file and two saved; with saved rows
  // only, nothing is written and an earlier record stays as it was.
  if (r.files.empty() || r.folder.empty()) return;
  if (auto path = resume_path()) (void)core::write_profile_file(*path, encode_interrupted_receive(r));
}

bool resume_interrupted_receive(GuiApp& app, InterruptedReceive r) {
  // `r` is held by value, so it outlives the reset of resume_offer. The record is gone before the
  // start, so a failed start is not repeated from disk.
  forget_interrupted_receive(app);
  if (!app.sessions) return false;
  // The switch comes before the code is set, because switching to Receive can empty code_field.
  switch_tab(app, Page::Receive);
  app.code_field = r.code;
  // It goes on where it was: in its own folder.
  app.settings.out_dir = r.folder;
  // Everything the stopped receive had asked for, what it saved included: the receive is that
  // one again, and the engine sends nothing of a file that is whole where it goes.
  auto& wanted = app.transfer_views.resume_wanted;
  wanted = std::move(r.files);
  wanted.insert(wanted.end(), std::make_move_iterator(r.saved.begin()), std::make_move_iterator(r.saved.end()));
  if (app.sessions->start_gui_session(app)) return true;
  // A list left behind would be asked for in the next receive the user starts.
  wanted.clear();
  return false;
}

void resume_upkeep(GuiApp& app, std::chrono::steady_clock::time_point now) {
  auto& v = app.transfer_views;
  if (!v.resume_checked && (!v.resume_next_check || now >= *v.resume_next_check)) {
    const auto path = resume_path();
    auto stored = path ? core::read_sealed_file(*path) : std::expected<std::optional<std::string>, core::ProfileError>{};
    // Only a locked profile is tried again, two seconds later; any other outcome, a missing path
    // or record included, settles the check for this run.
    if (!stored && stored.error().is_locked()) {
      v.resume_next_check = now + kLockedRetry;  // a sealed profile not unlocked yet
    } else {
      v.resume_checked = true;
      auto record = stored && *stored ? decode_interrupted_receive(**stored) : std::nullopt;
      if (!record || !app.settings.resume_on_start) {
        if (stored && *stored) forget_interrupted_receive(app);
      } else if (record->by_user) {
        // The user stopped it: offered on the Receive page, not started.
        v.resume_offer = std::move(*record);
        switch_tab(app, Page::Receive);
      } else {
        // Built before the record is moved away; it counts the unfinished files, not the saved
        // ones.
        const std::string notice = fill_placeholder(tr("client.resuming"), "{n}", std::to_string(record->files.size()));
        if (resume_interrupted_receive(app, std::move(*record))) app.add_notice(notice, std::string(kResumingTopic));
      }
    }
  }
  if (v.resume_wanted.empty() && !app.notice_shown(kResumingTopic)) return;
  agent::ReceiveViewStatePtr files;
  std::uint8_t phase = 0;
  {
    std::lock_guard lock(app.transfer_shared->mutex);
    files = app.transfer_shared->value.files;
    phase = app.transfer_shared->value.phase;
  }
  // The resumed receive ended (done, failed, stopped): it resumes no more.
  const bool ended = phase == kPhaseDone || phase == kPhaseFailed;
  if (ended) app.withdraw_notices(kResumingTopic);
  if (v.resume_wanted.empty()) return;
  // The resumed receive's files, asked for as the sender lists them (hashed).
  if (ended || (app.session_role != kNoRole && app.session_role != 1)) {
    v.resume_wanted.clear();
    return;
  }
  if (phase != kPhaseRunning || !files || !app.sessions) return;
  std::set<std::string> wanted(v.resume_wanted.begin(), v.resume_wanted.end());
  agent::DownloadRequest ask;
  {
    std::lock_guard lock(files->mutex);
    for (std::size_t i = 0; i < files->rows.size(); ++i) {
      const auto& row = files->rows[i];
      const auto it = wanted.find(shown(row));
      if (it == wanted.end()) continue;
      // With a, b and c wanted, a saved, b at index 1 ready and c still pending, this asks for
      // index 1 and keeps only c for a later call.
      if (row.state == agent::ReceiveRowState::Saved || row.state == agent::ReceiveRowState::Downloading) {
        wanted.erase(it);
      } else if (!row.pending) {
        ask.push_back(i);
        wanted.erase(it);
      }
    }
  }
  // Sent once the lock on the rows is released.
  if (!ask.empty()) (void)app.sessions->request_file_download(app, std::move(ask));
  v.resume_wanted.assign(wanted.begin(), wanted.end());
}

}  // namespace nilvo::gui

#pragma once
// The transfer runner as the shell's steps see it: records each start (with the form and the
// accepted offer it consumed) and end, and plays the session's shared state.

#include "gui/app/record.hpp"

#include <string>
#include <vector>

namespace nilvo::gui::testing {

class FakeSessions final : public GuiSessions {
 public:
  struct Start {
    std::string code;
    agent::HostStatePtr send_list;
    std::optional<PendingRoom> offer;
  };

  bool start_gui_session(GuiApp& app) override {
    if (refuse) return false;
    starts.push_back({app.code_field, app.send_list, std::exchange(app.pending_room, std::nullopt)});
    app.transfer_progress = std::make_shared<agent::TransferProgress>();
    std::lock_guard lock(app.transfer_shared->mutex);
    app.transfer_shared->value.phase = 1;
    return true;
  }
  void disconnect_session(GuiApp& app) override {
    ++ends;
    std::lock_guard lock(app.transfer_shared->mutex);
    app.transfer_shared->value.phase = 3;
    app.transfer_shared->value.status_line = "disconnected";
  }

  bool request_file_download(GuiApp&, std::vector<std::uint64_t> indices) override {
    requests.push_back(std::move(indices));
    return !refuse_requests;
  }

  bool refuse = false;
  bool refuse_requests = false;
  std::vector<Start> starts;
  std::vector<std::vector<std::uint64_t>> requests;
  int ends = 0;
};

}  // namespace nilvo::gui::testing

/*
 * Forwards the GuiSessions interface to the free functions of session.hpp through an object that
 * adds no state of its own.
 */
#include "gui/transfer/runner_sessions.hpp"

#include "gui/transfer/session.hpp"

namespace nilvo::gui {

namespace {

class TransferRunner final : public GuiSessions {
 public:
  // The gui:: qualifier is needed: inside the class the bare name finds this member, not the free
  // function.
  bool start_gui_session(GuiApp& app) override { return gui::start_gui_session(app); }
  void disconnect_session(GuiApp& app) override { gui::disconnect_session(app); }
  bool request_file_download(GuiApp& app, std::vector<std::uint64_t> indices) override {
    return gui::request_file_download(app, std::move(indices));
  }
};

}  // namespace

std::shared_ptr<GuiSessions> transfer_runner() { return std::make_shared<TransferRunner>(); }

}  // namespace nilvo::gui

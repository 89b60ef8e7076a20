#pragma once
// The bodies of the SAS dialog and of the stop confirmation, as the frame's modals show them
// (ModalContents::sas_dialog and ::stop_confirm, set by gui_app_creator): the warning title in
// red for a changed or missing key, the role line, the peer, the relay note, the hint, the code
// large and centred, the first-time note, and the two answers (Abort filled red and answered by
// Enter on a warning); the stop body by the queued sends with Cancel and a red "Stop transfer".
// The frame decides what an answer does.

#include "gui/app/hooks.hpp"
#include "gui/app/record.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace nilvo::gui {

inline constexpr float kSasContentWidth = 380;
inline constexpr float kStopContentWidth = 420;

// The lines of the SAS body above the code, in order: (text, kind) with kind 0 a red warning
// title, 1 plain, 2 weak.
struct SasLine {
  std::string text;
  std::uint8_t kind = 1;
  bool operator==(const SasLine&) const = default;
};
std::vector<SasLine> sas_lines(const SasDialogInput& in);
// The two answers' keys, left to right (the first answers no).
std::pair<std::string, std::string> sas_answer_keys(const SasDialogInput& in);

void sas_dialog(const SasDialogInput& in, std::uint8_t& decision);

// What the stop confirmation says: the queued sends that stop with it; else, for a send, that
// its code reaches no receiver any more; for a receive, that partly received data may remain
// only while a file is on its way or paused (else that the saved files stay). The confirm button
// says the window quits after the stop when the close of the window asked (quit_after_stop).
struct StopConfirmWords {
  std::string body;
  std::string confirm;
};
StopConfirmWords stop_confirm_words(GuiApp& app, std::size_t queued);
void stop_confirm_dialog(const StopConfirmWords& words, bool& cancel, bool& confirm);

}  // namespace nilvo::gui

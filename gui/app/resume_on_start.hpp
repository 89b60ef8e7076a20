#pragma once
// A receive that stopped before it was done, kept for the next start of the window: its code, its
// save folder, the files asked for and not saved yet (their paths in the offer), those it had
// saved already, and whether the user stopped it (Disconnect) or the window was closed under it.
// It is kept in the profile ("gui_resume.json", sealed with the profile) and forgotten once a
// receive of that code starts or the user dismisses it.
//
// At start, with "Automatically resume transfers when the app starts" on, a receive the window's
// closing cut off is received again by itself, and the files it had asked for are asked for once
// the sender lists them; one the user stopped is offered on the Receive page (the settings' note:
// transfers the user paused stay paused), and its Resume does the same. The files saved before
// are asked for again too (the engine finds each whole where it is and sends none of it again):
// the resumed receive then holds what the stopped one had asked for, counts it all, and ends by
// itself once it holds everything the sender offers, as a receive started by hand does.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace nilvo::gui {

struct GuiApp;

struct InterruptedReceive {
  std::string code;
  std::string folder;
  std::vector<std::string> files;  // relative paths (the name for a file sent on its own)
  bool by_user = false;
  std::vector<std::string> saved{};  // the files it had saved already, the same way
  bool operator==(const InterruptedReceive&) const = default;
};

std::string encode_interrupted_receive(const InterruptedReceive& r);
// None for a text that is not such a record.
std::optional<InterruptedReceive> decode_interrupted_receive(std::string_view text);

// The receive of the window's session as it stops now (the rows asked for and not saved), kept
// for the next start; nothing when it is not a receive or nothing of it is left.
void remember_interrupted_receive(GuiApp& app, bool by_user);

// The kept receive goes (a receive started, or the offer dismissed).
void forget_interrupted_receive(GuiApp& app);

// Starts the receive of `r` again: the Receive page, its code, the files it asked for (those
// saved before too) asked again as the sender lists them. Whether the receive started.
bool resume_interrupted_receive(GuiApp& app, InterruptedReceive r);

// Every frame: at the first frames after start (the profile readable), the kept receive is resumed
// or offered as the setting says; while a resumed receive runs, its files are asked for as soon as
// they can be; the notice that it resumes goes when it ends.
void resume_upkeep(GuiApp& app, std::chrono::steady_clock::time_point now);

}  // namespace nilvo::gui

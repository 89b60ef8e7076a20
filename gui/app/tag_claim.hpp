#pragma once
// The tag claim modal: a signed-in user whose profile has no tag is invited to claim one. The
// step asks for suggestions once per tag state, checks the typed name 400 ms after the last
// edit (a name that fails the local rules is never sent), and carries out what the dialog's
// content returns: check a suggestion at once, claim a name, dismiss. Escape dismisses too;
// after a dismissal the modal opens only when another view asks (dialog_requested) until the tag
// state is reset.

#include "gui/app/tag_ui.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace nilvo::gui {

struct GuiApp;
struct Frame;

inline constexpr std::chrono::milliseconds kClaimDebounce{400};

struct ClaimAction {
  enum class Kind : std::uint8_t { Check, Claim, Dismiss };
  Kind kind = Kind::Dismiss;
  std::string name;
  bool operator==(const ClaimAction&) const = default;
};

// Whether the modal shows in this frame (also part of the frame's modal_open).
bool claim_modal_wanted(const GuiApp& app);

// What the typing pause ends in: idle for a blank name, invalid for one the local rules refuse,
// else checking the normalised name (returned beside the state).
TagCheckState claim_check_state(const std::string& input);

// The tag Claim sends: the one the check found available, while the field still holds a text
// that normalises to it (with or without "@", in any case); none otherwise.
std::optional<std::string> claimable_tag(const std::string& input, const TagCheckState& state);

// The modal's content: the text, the name field (an edit restarts `debounce` at `now` and
// returns `state` to idle), the check's state, the suggestions (a click checks one), Claim (for
// a name found available, see claimable_tag) and Later (disabled while a claim runs). Actions in the order the user caused them.
void tag_claim_dialog(std::string& input, TagCheckState& state, std::optional<runtime::SteadyTime>& debounce,
                      const std::vector<std::string>& suggestions, std::vector<ClaimAction>& actions, bool busy,
                      runtime::SteadyTime now);

// Step 15.
void tag_claim_step(GuiApp& app, Frame& frame);

}  // namespace nilvo::gui

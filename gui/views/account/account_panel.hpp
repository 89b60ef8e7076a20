#pragma once
// The account views: the header in the side panel's account area (avatar, name or @tag, a
// click opens the pop-up with the account and plan panel), the panel itself (signing in, signed
// out with Sign in, or the user with plan line, account links, tag, two-factor set-up, profile
// reset, sign-out; the last error in red and the notice below), and the "Account & usage"
// window's body. A sign-in whose browser could not be opened shows its URL with a copy button.

#include "gui/app/record.hpp"

namespace nilvo::gui::views {

// The service site's account pages.
inline constexpr const char* kAccountPage = "https://nilvo.app/account";
inline constexpr const char* kSignInMethodsPage = "https://nilvo.app/account#sign-in";

void account_header(GuiApp& app, bool collapsed);
// The panel; returns how far its lines under the buttons (the running sign-in's URL, the last
// error, the notice) reach below the room it keeps for them, which is one notice line (0 when
// they fit): the pop-up lets that much hang down instead of moving its buttons.
float account_plan_view(GuiApp& app);
void account_window_body(GuiApp& app, const std::optional<std::string>& display,
                         const std::optional<std::string>& limit, bool& open);

// The avatar: the picture as a circle when there is one, else the coloured circle with the
// initials in white.
void draw_avatar(float size, const std::string& initials, ImU32 colour, std::optional<ImTextureID> picture);

// Whether the profile reset is offered: an active account, no key held, a sealed profile.
bool reset_offered();

// The profile-reset confirmation's content, at most 460 points wide: why the profile cannot be
// recovered and what starting over deletes, then Cancel and the red "Start over".
void reset_profile_body(bool& cancel, bool& confirm);

void register_account_views(GuiApp& app);

}  // namespace nilvo::gui::views

#pragma once
// The Profile section of the settings page: the sign-in state as the account record holds it
// (signing in, not signed in, or the account), the account's plan and the links to the site's
// account pages, and the tag group's "Receive files by @tag" switch (the tag_enabled setting).
// The sign-in and sign-out actions and the tag line come with the account tasks and the tag state.

#include "gui/app/record.hpp"

#include <string>

namespace nilvo::gui::views {

enum class SignInShown : std::uint8_t { SigningIn, SignedOut, SignedIn };
// What the section shows for an account record.
SignInShown sign_in_shown(const AccountRecord& account);

// The site's account pages.
inline constexpr const char* kAccountPageUrl = "https://nilvo.app/account";
inline constexpr const char* kSignInMethodsUrl = "https://nilvo.app/account#sign-in";

void profile_settings_view(GuiApp& app);

}  // namespace nilvo::gui::views

#pragma once
// The Profile section of the settings page: the sign-in state as the account record holds it
// (signing in, not signed in, or the account), the account's plan and the links to the site's
// account pages, and the tag group: the tag line (the user's tag, "No tag claimed yet." and, once
// the service says a tag can be chosen, the button that opens the claim dialog), the "Receive
// files by @tag" switch (the tag_enabled setting) and, while the tag's inbox is down, its note.

#include "gui/app/record.hpp"

#include <string>

namespace nilvo::gui::views {

enum class SignInShown : std::uint8_t { SigningIn, SignedOut, SignedIn };
// What the section shows for an account record.
SignInShown sign_in_shown(const AccountRecord& account);

// The tag line and the inbox note of the tag group.
enum class ProfileTagLine : std::uint8_t { Unclaimed, Choose, Current };
struct ProfileTagView {
  ProfileTagLine line = ProfileTagLine::Unclaimed;
  std::string text;      // "Your tag: @…" or "No tag claimed yet."
  bool offline = false;  // a tag, receiving by tag on, the inbox not online
};
ProfileTagView profile_tag_view(const TagUiState& tag, bool signed_in, bool tag_enabled);

// The site's account pages.
inline constexpr const char* kAccountPageUrl = "https://nilvo.app/account";
inline constexpr const char* kSignInMethodsUrl = "https://nilvo.app/account#sign-in";

void profile_settings_view(GuiApp& app);

}  // namespace nilvo::gui::views

#pragma once
// Starting a locked profile over: the state files of the active account's profile folder that
// can no longer be opened (its key is gone for good) are deleted, so that the account begins
// again with an empty profile. Only a locked profile is reset: an account is active, its
// profile key is not held, and the folder carries the seal marker.
//
//   auto removed = core::reset_local_profile();
//   if (!removed && removed.error().kind == ProfileResetError::Kind::NotLocked) ...  // refused
//
// Deleted, in this order: gui_settings.json, s3_profiles.json, tag_pins.json, chat_prefs.json,
// cloud_uploads.json, secrets.json.enc, .sealed, profile.meta.json; the folders s3_multipart
// and diagnostics with their contents; then, unlisted and unreported, every leftover entry whose
// name ends in ".nvtmp" or ".tmp". Nothing else in the folder is touched (secrets.lock stays),
// and no lock is taken.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::core {

// "the profile is not locked — nothing to reset" (U+2014 dash).
inline constexpr std::string_view kProfileNotLockedText =
    "the profile is not locked \xE2\x80\x94 nothing to reset";

struct ProfileResetError {
  enum class Kind {
    NotLocked,  // no active account, the key is held, or the folder is not sealed: nothing done
    Failed,     // the folder cannot be located, or a listed item exists but cannot be deleted
  };
  Kind kind = Kind::NotLocked;
  // NotLocked: kProfileNotLockedText. Failed: profile_dir's text, or "remove <full path>:
  // <OS error>" (the items before it stay deleted, the ones after it are untouched).
  std::string text;
};

// True when an account is active, its profile key is not held and its folder is sealed.
bool profile_locked();

// The bare names of the listed files and folders that were deleted, in deletion order.
std::expected<std::vector<std::string>, ProfileResetError> reset_local_profile();

}  // namespace nilvo::core

#pragma once
// Storage profiles: the saved S3-compatible accounts, in `s3_profiles.json` of the profile
// folder (sealed while the profile key is held). The secret access key is never in the file:
// while the profile key is held it lives in the sealed secrets store as "s3:<id>", otherwise in
// the OS keychain, service "nilvo.s3", item = the profile's id; either way together with the
// endpoint it was saved for (a secret is handed out only for that same endpoint). The profile
// unlock moves keychain secrets into the store (core/unlock.hpp, fed by profile_ids()).

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/profile_key.hpp"

namespace nilvo::s3 {

struct Profile {
  std::string id;
  std::string name;
  std::string provider_id;
  std::string endpoint;
  std::string region;
  std::string bucket;
  std::string access_key;
  bool path_style = false;
  bool allow_http = false;
  std::string prefix;
  bool checksum = false;

  friend bool operator==(const Profile&, const Profile&) = default;
};

inline constexpr std::string_view kProfilesFileName = "s3_profiles.json";
inline constexpr std::string_view kKeychainService = "nilvo.s3";

// The document: {"profiles": [...]}, the profiles in the order they were added, their fields
// in declaration order (snake_case keys). All or nothing: id, name, provider_id and bucket are
// required, the others default to empty or false; a member given twice, a value of the wrong
// type or trailing text fail with the reader's text ("missing field `bucket`", ...). A document
// without "profiles" is the empty list.
std::string profiles_to_json(const std::vector<Profile>& profiles);
std::expected<std::vector<Profile>, std::string> parse_profiles(std::string_view bytes);

// In the active account's profile folder; a missing file is the empty list.
std::expected<std::vector<Profile>, std::string> load_profiles();
std::expected<void, std::string> save_profiles(const std::vector<Profile>& profiles);

// One read-modify-write of the list, under an advisory lock ("s3_profiles.json.lock" beside the
// file) shared with every other program changing it: the list is loaded, `change` runs on it,
// and the list is saved unless `change` failed (its error is the result). Blocking.
using ProfilesChange = std::function<std::expected<void, std::string>(std::vector<Profile>&)>;
std::expected<void, std::string> update_profiles(const ProfilesChange& change);

// A fresh record with id "s3-<hex nanoseconds since the epoch>-<hex per-process counter>".
Profile new_profile(std::string name, std::string provider_id);

// The fields of an integration as a form or a command line gives them, untrimmed.
struct ProfileFields {
  std::string id;  // empty: a new integration
  std::string name;
  std::string provider_id;
  std::string endpoint;
  std::string region;
  std::string bucket;
  std::string access_key;
  std::string prefix;
  bool path_style = false;
  bool allow_http = false;
  bool checksum = false;
};

// The one rule of every front end: each text with leading and trailing Unicode white space
// removed, the prefix then also of every leading and trailing "/"; the trimmed id when it is
// not empty, else a fresh one from new_profile; the switches as given.
Profile profile_from_fields(const ProfileFields& fields);
// The first record whose name, else whose id, equals `text` (byte for byte), in file order.
// "no integration named '<text>' (see `nilvo s3 ls`)" when none does.
std::expected<Profile, std::string> find_profile(const std::vector<Profile>& profiles, std::string_view text);

std::string keychain_error(std::string_view text);
std::string s3_profiles_locked_error(const core::ProfileError& error);

// The keychain record binds the secret to the endpoint (scheme, host and port as
// endpoint_url gives them) it was saved with.
std::expected<void, std::string> store_secret(const Profile& profile, std::string_view secret);
// The secret, or an error when none is stored ("OS keychain: no matching keychain item") or when
// it was saved for another endpoint.
std::expected<std::string, std::string> load_secret(const Profile& profile);
std::expected<void, std::string> remove_secret(const Profile& profile);

// Saves a new profile: its secret first, then the record appended to the list, so that a listed
// profile always has its secret in place. A list that cannot be written takes the secret out
// again: a failed save leaves nothing behind.
std::expected<void, std::string> add_profile(const Profile& profile, std::string_view secret);
// Replaces the saved record with the profile's id where it stands, storing `secret` first unless
// it is empty (then the stored secret stays). "no profile with id <id>" when the list has none.
std::expected<void, std::string> update_profile(const Profile& profile, std::string_view secret);
// The ids of the saved profiles, in file order (what the profile unlock moves the keychain's
// secrets of into the secrets store).
std::expected<std::vector<std::string>, std::string> profile_ids();
// Drops every record with the profile's id from the list, then its secret.
std::expected<void, std::string> delete_profile(const Profile& profile);

inline constexpr std::string_view kNoSuchIntegrationText = "no such integration";
inline constexpr std::string_view kRetypeSecretText = "type the secret again to test changed settings";

// The saved record whose id is `id` (byte for byte); kNoSuchIntegrationText when none.
std::expected<Profile, std::string> saved_profile(std::string_view id);

// Whether a secret stored for `saved` may go where `edited` points: the same endpoint, region,
// path style, plain-HTTP switch and provider. A stored secret goes only where it was saved for.
bool same_destination(const Profile& saved, const Profile& edited);

// The stored secret of the saved profile `edited.id`, for a try of the edited settings before
// they are saved: refused with kRetypeSecretText when they point elsewhere. Blocking.
std::expected<std::string, std::string> stored_secret_for(const Profile& edited);

}  // namespace nilvo::s3

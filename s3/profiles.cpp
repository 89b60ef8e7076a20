/*
 * Keeps the integrations as a JSON list and their secrets apart from it, in the secrets store
 * while the profile key is held and in the OS keychain otherwise. Adding, updating and deleting
 * each pass a change to update_profiles, which holds a lock over load, change and save. A secret
 * is stored as a record that also names its endpoint, and load_secret hands it out only while the
 * profile still yields that endpoint. Adding writes the secret before the list, and deleting saves
 * the list before it removes the secret.
 */
#include "s3/profiles.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "core/file_lock.hpp"
#include "core/profile_key.hpp"
#include "core/sealed.hpp"
#include "core/text.hpp"
#include "core/secrets_store.hpp"
#include "core/strict_json.hpp"
#include "core/userdirs.hpp"
#include "platform/keychain.hpp"
#include "runtime/clock.hpp"
#include "s3/sigv4.hpp"

namespace nilvo::s3 {
namespace {

std::expected<std::filesystem::path, std::string> profiles_path() {
  auto dir = core::profile_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / kProfilesFileName;
}

// The endpoint a secret is bound to, as a request addresses it.
std::expected<std::string, std::string> endpoint_identity(const Profile& profile) {
  auto ep = endpoint_url(profile);
  if (!ep) return std::unexpected(ep.error());
  // store_secret saves this text and load_secret compares it byte for byte, so another format here
  // would make secrets stored earlier count as saved elsewhere. A port of 9000 adds ":9000" after
  // the host; no port adds nothing.
  return fmt::format("{}://{}{}", ep->scheme, ep->host, ep->port ? fmt::format(":{}", *ep->port) : "");
}

std::expected<platform::KeychainEntry, std::string> secret_entry(const Profile& profile) {
  auto entry = platform::KeychainEntry::open(kKeychainService, profile.id);
  if (!entry) return std::unexpected(keychain_error(entry.error().text));
  return std::move(*entry);
}

// The secrets-store name of a profile's secret (used while the profile key is held).
std::string store_name(const Profile& profile) { return "s3:" + profile.id; }

// The stored record of a profile's secret, from the secrets store while the profile key is
// held and it has one there, else from the keychain; none when neither has it.
std::expected<std::optional<std::string>, std::string> stored_record(const Profile& profile) {
  // An error from the secrets store ends the lookup. Only when the store answers that it has no
  // such entry does the search go on to the keychain, where a secret saved without the key may
  // still lie.
  if (core::held_profile_key()) {
    auto sealed = core::secrets_get(store_name(profile));
    if (!sealed) return std::unexpected(s3_profiles_locked_error(sealed.error()));
    if (*sealed) return std::move(*sealed);
  }
  auto entry = secret_entry(profile);
  if (!entry) return std::unexpected(entry.error());
  auto stored = entry->get_secret();
  if (!stored) {
    // A missing item is an answer, not a failure: the empty optional lets load_secret tell it from
    // a keychain that could not be read.
    if (stored.error().missing()) return std::optional<std::string>();
    return std::unexpected(keychain_error(stored.error().text));
  }
  return std::optional<std::string>(std::move(*stored));
}

}  // namespace

std::string profiles_to_json(const std::vector<Profile>& profiles) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::array();
  for (const auto& p : profiles) {
    doc.push_back({{"id", p.id},
                   {"name", p.name},
                   {"provider_id", p.provider_id},
                   {"endpoint", p.endpoint},
                   {"region", p.region},
                   {"bucket", p.bucket},
                   {"access_key", p.access_key},
                   {"path_style", p.path_style},
                   {"allow_http", p.allow_http},
                   {"prefix", p.prefix},
                   {"checksum", p.checksum}});
  }
  return nlohmann::ordered_json{{"profiles", doc}}.dump(2);
}

namespace {

core::JsonResult<Profile> read_profile(const core::JsonNode& v) {
  Profile p;
  auto read = core::read_struct(
      v, {.name = "Profile"},
      {core::required_field("id", p.id), core::required_field("name", p.name),
       core::required_field("provider_id", p.provider_id), core::default_field("endpoint", p.endpoint),
       core::default_field("region", p.region), core::required_field("bucket", p.bucket),
       core::default_field("access_key", p.access_key), core::default_field("path_style", p.path_style),
       core::default_field("allow_http", p.allow_http), core::default_field("prefix", p.prefix),
       core::default_field("checksum", p.checksum)});
  if (!read) return std::unexpected(std::move(read.error()));
  // The id names the profile's secret: an empty one would name no keychain item.
  if (p.id.empty()) return std::unexpected(core::json_invalid_value(v, "a profile with an id"));
  return p;
}

}  // namespace

std::expected<std::vector<Profile>, std::string> parse_profiles(std::string_view bytes) {
  std::vector<Profile> out;
  // The false marks "profiles" as not required; without it `out` stays empty. The callback fills
  // `out` only after the whole list was read, so a bad record fails the parse instead of giving a
  // shortened list.
  auto read = core::read_struct_text(
      bytes, {.name = "ProfilesFile"},
      {core::custom_field("profiles", false, [&](const core::JsonNode& v) -> std::expected<void, core::JsonError> {
        auto list = core::json_list<Profile>(v, read_profile);
        if (!list) return std::unexpected(std::move(list.error()));
        out = std::move(*list);
        return {};
      })});
  if (!read) return std::unexpected(read.error().text_with_path());
  return out;
}

std::expected<std::vector<Profile>, std::string> load_profiles() {
  auto path = profiles_path();
  if (!path) return std::unexpected(path.error());
  auto bytes = core::read_sealed_file(*path);
  if (!bytes) return std::unexpected(s3_profiles_locked_error(bytes.error()));
  // The result is nested: the outer level carries a read error, the inner one is empty when there
  // is no file, as before the first save.
  if (!*bytes) return std::vector<Profile>{};
  auto list = parse_profiles(**bytes);
  if (!list) return std::unexpected(fmt::format("parse {}: {}", path->string(), list.error()));
  return list;
}

std::expected<void, std::string> save_profiles(const std::vector<Profile>& profiles) {
  auto path = profiles_path();
  if (!path) return std::unexpected(path.error());
  auto written = core::write_profile_file(*path, profiles_to_json(profiles));
  if (!written) return std::unexpected(s3_profiles_locked_error(written.error()));
  return {};
}

std::expected<void, std::string> update_profiles(const ProfilesChange& change) {
  auto path = profiles_path();
  if (!path) return std::unexpected(path.error());
  // Taken before the load and held until return. With the lock after the load, two programs each
  // adding a profile could start from the same list, and the later save would drop the other's
  // record.
  core::FileLock lock(path->parent_path() / (std::string(kProfilesFileName) + ".lock"));
  auto list = load_profiles();
  if (!list) return std::unexpected(list.error());
  if (auto changed = change(*list); !changed) return changed;
  return save_profiles(*list);
}

Profile new_profile(std::string name, std::string provider_id) {
  static std::atomic<std::uint64_t> counter{0};
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      runtime::wall_now().time_since_epoch())
                      .count();
  Profile p;
  // The counter separates ids made at the same clock reading: at 255 ns the first two calls give
  // "s3-ff-0" and "s3-ff-1". It is atomic so that two threads do not draw the same number.
  p.id = fmt::format("s3-{:x}-{:x}", static_cast<std::uint64_t>(ns), counter++);
  p.name = std::move(name);
  p.provider_id = std::move(provider_id);
  return p;
}

Profile profile_from_fields(const ProfileFields& f) {
  auto trimmed = [](std::string_view text) { return std::string(core::trim_unicode_space(text)); };
  const std::string id = trimmed(f.id);
  Profile p = new_profile(trimmed(f.name), trimmed(f.provider_id));
  if (!id.empty()) p.id = id;
  p.endpoint = trimmed(f.endpoint);
  p.region = trimmed(f.region);
  p.bucket = trimmed(f.bucket);
  p.access_key = trimmed(f.access_key);
  // White space goes first, since it would shield the slashes from the second trim: " /a/b/ "
  // becomes "/a/b/", then "a/b".
  p.prefix = std::string(core::trim(core::trim_unicode_space(f.prefix), "/"));
  p.path_style = f.path_style;
  p.allow_http = f.allow_http;
  p.checksum = f.checksum;
  return p;
}

std::expected<Profile, std::string> find_profile(const std::vector<Profile>& profiles, std::string_view text) {
  for (const auto& p : profiles)
    if (p.name == text || p.id == text) return p;
  return std::unexpected(fmt::format("no integration named '{}' (see `nilvo s3 ls`)", text));
}

std::string keychain_error(std::string_view text) { return fmt::format("OS keychain: {}", text); }

std::string s3_profiles_locked_error(const core::ProfileError& error) { return error.display(); }

std::expected<void, std::string> store_secret(const Profile& profile, std::string_view secret) {
  auto where = endpoint_identity(profile);
  if (!where) return std::unexpected(where.error());
  // Both inner lists are pairs that start with a string, so the library builds an object, not an
  // array. load_secret relies on these two member names and on both values being strings.
  const nlohmann::ordered_json record = {{"endpoint", *where}, {"secret", secret}};
  if (core::held_profile_key()) {
    auto saved = core::secrets_set(store_name(profile), record.dump());
    if (!saved) return std::unexpected(s3_profiles_locked_error(saved.error()));
    return {};
  }
  auto entry = secret_entry(profile);
  if (!entry) return std::unexpected(entry.error());
  auto set = entry->set_secret(record.dump());
  if (!set) return std::unexpected(keychain_error(set.error().text));
  return {};
}

std::expected<std::string, std::string> load_secret(const Profile& profile) {
  auto where = endpoint_identity(profile);
  if (!where) return std::unexpected(where.error());
  auto stored = stored_record(profile);
  if (!stored) return std::unexpected(stored.error());
  // Nothing in the secrets store nor in the keychain: the keychain's own word for it.
  if (!*stored) return std::unexpected(keychain_error(platform::kKeychainNoEntryText));
  auto record = core::parse_json(**stored);
  // The order matters: members are looked up only once the value is known to be an object, and
  // get<std::string> below would throw on another type. The message names the id and leaves the
  // stored text out.
  if (!record || !record->is_object() || !record->contains("endpoint") || !record->contains("secret") ||
      !(*record)["endpoint"].is_string() || !(*record)["secret"].is_string())
    return std::unexpected(fmt::format("the stored secret of {} is unreadable", profile.id));
  // Reached when the endpoint was edited without giving the secret again: the record still carries
  // the old endpoint, so the secret is withheld from the new one.
  if ((*record)["endpoint"].get<std::string>() != *where)
    return std::unexpected(fmt::format(
        "the secret of {} was saved for another endpoint; save it again for this one", profile.id));
  return (*record)["secret"].get<std::string>();
}

std::expected<void, std::string> remove_secret(const Profile& profile) {
  // With the key held both places are cleared, because stored_record falls back to the keychain
  // and would find a leftover secret there. An item the keychain does not have counts as removed.
  if (core::held_profile_key()) {
    auto removed = core::secrets_remove(store_name(profile));
    if (!removed) return std::unexpected(s3_profiles_locked_error(removed.error()));
  }
  auto entry = secret_entry(profile);
  if (!entry) return std::unexpected(entry.error());
  auto removed = entry->delete_credential();
  if (!removed && !removed.error().missing()) return std::unexpected(keychain_error(removed.error().text));
  return {};
}

std::expected<void, std::string> add_profile(const Profile& profile, std::string_view secret) {
  // Tells a failure after the secret was written from one before it. When the lock, the load or
  // store_secret fails, this stays false and there is nothing to take back; when the save fails,
  // the secret is removed and the caller still gets the save's error.
  bool stored = false;
  auto added = update_profiles([&](std::vector<Profile>& list) -> std::expected<void, std::string> {
    if (auto put = store_secret(profile, secret); !put) return put;
    stored = true;
    list.push_back(profile);
    return {};
  });
  if (!added && stored) (void)remove_secret(profile);
  return added;
}

std::expected<void, std::string> update_profile(const Profile& profile, std::string_view secret) {
  return update_profiles([&](std::vector<Profile>& list) -> std::expected<void, std::string> {
    auto it = std::find_if(list.begin(), list.end(), [&](const Profile& p) { return p.id == profile.id; });
    if (it == list.end()) return std::unexpected("no profile with id " + profile.id);
    // The kept secret stays bound to the endpoint it was saved with, so after a change of endpoint
    // load_secret refuses it until it is given again.
    if (!secret.empty()) {
      if (auto put = store_secret(profile, secret); !put) return put;
    }
    *it = profile;
    return {};
  });
}

std::expected<std::vector<std::string>, std::string> profile_ids() {
  auto list = load_profiles();
  if (!list) return std::unexpected(list.error());
  std::vector<std::string> ids;
  for (const auto& p : *list) ids.push_back(p.id);
  return ids;
}

// When the list cannot be saved the secret is left alone, so the profile that is still listed
// keeps it. An id that matches no record is no error: the list is saved as it was and the secret's
// removal is still tried.
std::expected<void, std::string> delete_profile(const Profile& profile) {
  auto removed = update_profiles([&](std::vector<Profile>& list) -> std::expected<void, std::string> {
    std::erase_if(list, [&](const Profile& q) { return q.id == profile.id; });
    return {};
  });
  if (!removed) return removed;
  return remove_secret(profile);
}

std::expected<Profile, std::string> saved_profile(std::string_view id) {
  auto list = load_profiles();
  if (!list) return std::unexpected(list.error());
  for (auto& p : *list)
    if (p.id == id) return std::move(p);
  return std::unexpected(std::string(kNoSuchIntegrationText));
}

// Name, bucket, access key, prefix and the checksum switch are not compared, so editing them does
// not bar use of the stored secret. The texts are compared as written: an endpoint that differs
// only by a trailing "/" is another destination.
bool same_destination(const Profile& saved, const Profile& edited) {
  return saved.endpoint == edited.endpoint && saved.region == edited.region && saved.path_style == edited.path_style &&
         saved.allow_http == edited.allow_http && saved.provider_id == edited.provider_id;
}

std::expected<std::string, std::string> stored_secret_for(const Profile& edited) {
  auto saved = saved_profile(edited.id);
  if (!saved) return std::unexpected(saved.error());
  // This is stricter than load_secret, which compares scheme, host and port only: a changed
  // region, path style or provider is refused here as well. The secret is then loaded for the
  // saved record, not the edited one.
  if (!same_destination(*saved, edited)) return std::unexpected(std::string(kRetypeSecretText));
  return load_secret(*saved);
}

}  // namespace nilvo::s3

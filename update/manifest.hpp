#pragma once
// The release manifest that the service site publishes at "/api/latest" for the desktop
// client's update check, its reader, and the choice of the file to offer from it.
//
//   auto manifest = update::read_update_manifest(reply.body);
//   if (!manifest) report(update::bad_manifest_text(manifest.error()));
//   else if (auto offer = update::update_candidate(*manifest, {.site_base = base});
//            offer && is_newer(offer->version, own_version)) ...
//
// The reader is strict (core/strict_json.hpp): one JSON value and nothing after it; each record
// an object (keys in any order, unknown keys skipped with their values, a key given twice
// refused by name, a missing required key refused by name) or an array of its values in
// declared order; every value but `assets` a string, null included nowhere. A failed read
// gives no record at all.
//
// The document comes from outside (the site, or whoever answers for it): the choice keeps only
// a file whose address lies under the site's own base and that has a published SHA-256 digest,
// and a notes address only under that base.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/strict_json.hpp"

namespace nilvo::update {

// One published file of the release. Declared order: platform, kind, file, url (required),
// sha256, version (absent: empty).
struct Asset {
  std::string platform;  // "windows-amd64", ...
  std::string kind;      // "installer", ...
  std::string file;      // the published file's name; the download names its file itself
  std::string url;
  std::string sha256;    // 64 hex digits; empty: no digest published
  std::string version;   // the file's release where it differs from the manifest's; empty: that one

  bool operator==(const Asset&) const = default;
};

// Declared order: version (required), notes_url, assets (absent: empty).
struct Manifest {
  std::string version;
  std::string notes_url;
  std::vector<Asset> assets;  // in the publisher's order

  bool operator==(const Manifest&) const = default;
};

// The whole body of the "/api/latest" reply.
core::JsonResult<Manifest> read_update_manifest(std::string_view body);
// The update check's report of an unreadable body: "bad manifest: " and the reader's text
// (naming the key or the expected record, ending with the line and column).
std::string bad_manifest_text(const core::JsonError& error);

// What the client looks for. `site_base` is the site's HTTPS address ending in "/" (scheme,
// host, "/"), so that a host whose name merely begins with the site's does not pass.
struct UpdateTarget {
  std::string_view platform = "windows-amd64";
  std::string_view kind = "installer";
  std::string_view site_base;
};

// Exactly 64 digits or letters a to f in either case, once white space is trimmed from both ends.
bool published_sha256(std::string_view sha256);
// 1 to 32 characters of digits, ASCII letters, "." and "-", beginning with a digit and ending
// with a digit or a letter.
bool is_usable_version(std::string_view version);
// The asset's platform and kind are the target's (byte for byte), its digest is published and
// its address begins with the site base. The download step tests the chosen one again.
bool asset_qualifies(const Asset& asset, const UpdateTarget& target);

struct UpdateCandidate {
  std::string version;    // the chosen asset's version, else the manifest's; usable
  std::string notes_url;  // the manifest's when it begins with the site base, else empty
  Asset asset;
};
// The first qualifying asset in order with its release version, when that version is usable;
// nothing otherwise (no error: such a manifest offers no update). Whether the version is newer
// than the program's own is the update check's comparison.
std::optional<UpdateCandidate> update_candidate(const Manifest& manifest, const UpdateTarget& target);

}  // namespace nilvo::update

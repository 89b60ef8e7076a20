#include "update/manifest.hpp"

#include "core/text.hpp"

namespace nilvo::update {

namespace {

using core::JsonError;
using core::JsonNode;

core::JsonResult<Asset> read_asset(const JsonNode& v) {
  Asset a;
  auto r = core::read_struct(v, {"Asset"},
                             {core::required_field("platform", a.platform), core::required_field("kind", a.kind),
                              core::required_field("file", a.file), core::required_field("url", a.url),
                              core::default_field("sha256", a.sha256), core::default_field("version", a.version)});
  if (!r) return std::unexpected(std::move(r.error()));
  return a;
}

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

core::JsonResult<Manifest> read_update_manifest(std::string_view body) {
  Manifest m;
  auto r = core::read_struct_text(
      body, {"Manifest"},
      {core::required_field("version", m.version), core::default_field("notes_url", m.notes_url),
       core::custom_field("assets", false, [&m](const JsonNode& v) -> std::expected<void, JsonError> {
         auto list = core::json_list<Asset>(v, read_asset);
         if (!list) return std::unexpected(std::move(list.error()));
         m.assets = std::move(*list);
         return {};
       })});
  if (!r) return std::unexpected(std::move(r.error()));
  return m;
}

std::string bad_manifest_text(const JsonError& error) { return "bad manifest: " + error.text_with_path(); }

bool published_sha256(std::string_view sha256) {
  const auto digest = core::trim_unicode_space(sha256);
  if (digest.size() != 64) return false;
  for (char c : digest)
    if (!hex_digit(c)) return false;
  return true;
}

bool is_usable_version(std::string_view version) {
  if (version.empty() || version.size() > 32) return false;
  for (char c : version)
    if (!ascii_alnum(c) && c != '.' && c != '-') return false;
  const char first = version.front(), last = version.back();
  return first >= '0' && first <= '9' && ascii_alnum(last);
}

bool asset_qualifies(const Asset& asset, const UpdateTarget& target) {
  return asset.platform == target.platform && asset.kind == target.kind && published_sha256(asset.sha256) &&
         !target.site_base.empty() && asset.url.starts_with(target.site_base);
}

std::optional<UpdateCandidate> update_candidate(const Manifest& manifest, const UpdateTarget& target) {
  for (const auto& asset : manifest.assets) {
    if (!asset_qualifies(asset, target)) continue;
    std::string version = asset.version.empty() ? manifest.version : asset.version;
    if (!is_usable_version(version)) return std::nullopt;
    const bool notes_on_site = !target.site_base.empty() && manifest.notes_url.starts_with(target.site_base);
    return UpdateCandidate{std::move(version), notes_on_site ? manifest.notes_url : std::string(), asset};
  }
  return std::nullopt;
}

}  // namespace nilvo::update

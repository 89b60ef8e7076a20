// The release manifest as the update check reads it from the service site: any body either
// reads or is refused with a report, a manifest read back from its own JSON is the same, and an
// offered file always passes the tests the download step makes again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/fuzz/fuzz_check.hpp"
#include "update/manifest.hpp"

using nilvo::fuzz::check;

namespace {

nlohmann::ordered_json as_json(const nilvo::update::Manifest& m) {
  nlohmann::ordered_json assets = nlohmann::ordered_json::array();
  for (const auto& a : m.assets)
    assets.push_back({{"platform", a.platform}, {"kind", a.kind}, {"file", a.file}, {"url", a.url}, {"sha256", a.sha256},
                      {"version", a.version}});
  return {{"version", m.version}, {"notes_url", m.notes_url}, {"assets", assets}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nilvo::update;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto manifest = read_update_manifest(body);
  if (!manifest) {
    check(bad_manifest_text(manifest.error()).starts_with("bad manifest: "));
    return 0;
  }
  // Texts that are not valid UTF-8 cannot be written back as JSON; the rest must read the same.
  try {
    const auto again = read_update_manifest(as_json(*manifest).dump());
    check(again && *again == *manifest);
  } catch (const nlohmann::json::exception&) {
  }
  const UpdateTarget target{.site_base = "https://nilvo.test/"};
  if (auto offer = update_candidate(*manifest, target)) {
    check(asset_qualifies(offer->asset, target));
    check(is_usable_version(offer->version));
    check(offer->notes_url.empty() || offer->notes_url.starts_with(target.site_base));
  }
  return 0;
}

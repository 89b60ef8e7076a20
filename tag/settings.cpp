/*
 * Reads the tag client's environment variables anew on each call, leaving the URL untrimmed and
 * turning a blank pins path into none.
 */
#include "tag/settings.hpp"

#include "core/env.hpp"
#include "core/text.hpp"

namespace nilvo::tag {

std::optional<std::string> tag_url_setting() { return core::env::get("NILVO_TAG_URL"); }

std::optional<std::string> pins_path_setting() {
  auto value = core::env::get("NILVO_TAG_PINS_PATH");
  if (!value) return std::nullopt;
  auto trimmed = core::trim_unicode_space(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace nilvo::tag

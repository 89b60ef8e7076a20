#include "tag/settings.hpp"

#include "core/env.hpp"

namespace nilvo::tag {

std::optional<std::string> tag_url_setting() { return core::env::get("NILVO_TAG_URL"); }

}  // namespace nilvo::tag

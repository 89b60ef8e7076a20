#include "cli/settings.hpp"

#include "core/env.hpp"

namespace nilvo::cli {

std::optional<std::string> code_setting() { return core::env::get("NILVO_CODE"); }

}  // namespace nilvo::cli

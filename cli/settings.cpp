/*
 * Looks up two environment variables on each call and keeps no copy.
 */
#include "cli/settings.hpp"

#include "core/env.hpp"

namespace nilvo::cli {

std::optional<std::string> code_setting() { return core::env::get("NILVO_CODE"); }

std::optional<std::string> s3_secret_setting() { return core::env::get("NILVO_S3_SECRET"); }

}  // namespace nilvo::cli

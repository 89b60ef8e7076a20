#pragma once
// The program version: the release every program of this build is. `nilvo --version` shows it,
// the daemon's defaults report it, the hub join names it ("appVersion") and the hub refuses to
// block its own release.

#include <string_view>

namespace nilvo::core {

inline constexpr std::string_view kProgramVersion = "0.27.2";

}  // namespace nilvo::core

#pragma once
// Release version texts as the update check and the desktop's version notices compare them:
// numbers separated by ".", whatever follows the first "-" ignored.

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/version.hpp"

namespace nilvo::update {

// The text before the first "-", split at every "." (empty pieces included); each piece an
// unsigned 64-bit decimal with one optional leading "+", else 0. Always at least one number.
std::vector<std::uint64_t> parse_version_parts(std::string_view text);

// Whether `candidate` names a release newer than `own`, comparing position by position (a
// missing position counts as 0). A candidate whose numbers are all 0 and whose text does not
// begin with "0" (an empty text, letters) is unreadable: false.
bool is_newer_version(std::string_view candidate, std::string_view own = core::kProgramVersion);

}  // namespace nilvo::update

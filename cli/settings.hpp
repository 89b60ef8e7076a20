#pragma once
// The command line's own settings from the environment, read here and nowhere else in cli/.
//
//   variable    meaning                                   read
//   NILVO_CODE  the room code when none is given          each time a code is needed
#include <optional>
#include <string>

namespace nilvo::cli {

// NILVO_CODE when set (raw, possibly empty).
std::optional<std::string> code_setting();

}  // namespace nilvo::cli

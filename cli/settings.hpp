#pragma once
// The command line's own settings from the environment, read here and nowhere else in cli/.
//
//   variable    meaning                                   read
//   NILVO_CODE  the room code when none is given          each time a code is needed
//   NILVO_S3_SECRET  the secret of `nilvo s3 add` when      each time `add` needs one
//                    --secret is not given
#include <optional>
#include <string>

namespace nilvo::cli {

// NILVO_CODE when set (raw, possibly empty).
std::optional<std::string> code_setting();
// NILVO_S3_SECRET when set (raw, possibly empty).
std::optional<std::string> s3_secret_setting();

}  // namespace nilvo::cli

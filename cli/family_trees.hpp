#pragma once
// The subcommand trees of the `s3`, `cloud` and `tag` families. Each builder takes the family
// command made by the top-level tree and returns it with its subcommands, their arguments and
// help texts appended; the family's own options and about text come from the top-level tree.

#include "cli/saved_defaults.hpp"

#include <CLI/CLI.hpp>

namespace nilvo::cli {

// `saved`: the defaults the settings hold (saved_defaults.hpp).
CLI::App* s3_command(CLI::App* s3, const SavedDefaults& saved = {});
CLI::App* cloud_command(CLI::App* cloud, const SavedDefaults& saved = {});
CLI::App* tag_command(CLI::App* tag, const SavedDefaults& saved = {});

}  // namespace nilvo::cli

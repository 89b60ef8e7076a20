#pragma once
// The subcommand trees of the `s3`, `cloud` and `tag` families. Each builder takes the family
// command made by the top-level tree and returns it with its subcommands, their arguments and
// help texts appended; the family's own options and about text come from the top-level tree.

#include <CLI/CLI.hpp>

namespace nilvo::cli {

CLI::App* s3_command(CLI::App* s3);
CLI::App* cloud_command(CLI::App* cloud);
CLI::App* tag_command(CLI::App* tag);

}  // namespace nilvo::cli

#pragma once
// The shared option sets of the command tree: the connection options of the transfer commands
// (`ConnArgs`, and `PathArgs` = `--code` + `ConnArgs`), those of the tag transfers
// (`TagConnArgs`) and the six global options.

#include "cli/saved_defaults.hpp"

#include <CLI/CLI.hpp>

namespace nilvo::cli {

// Appends the thirteen connection options in help order; `saved` gives the defaults the
// settings hold (saved_defaults.hpp).
CLI::App* conn_args_command(CLI::App* app, const SavedDefaults& saved = {});
// Appends `--code`, then the connection options.
CLI::App* path_args_command(CLI::App* app, const SavedDefaults& saved = {});
// Appends the eleven connection options of a tag transfer (no `--signal`, `--lan`, `--code`).
CLI::App* tag_conn_args_command(CLI::App* app, const SavedDefaults& saved = {});
// Appends the six global options (accepted on every command level).
void add_global_options(CLI::App* app);

}  // namespace nilvo::cli

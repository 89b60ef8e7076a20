#pragma once
// Small builders of the command tree: every option is long-only, single-valued options and
// flags may be given once, list options take one value per occurrence. A default given here is
// stored as the option's value when the option is absent, after the same check as typed input.

#include <CLI/CLI.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nilvo::cli {

const CLI::Validator& ip_validator();
const CLI::Validator& unsigned_validator();
const CLI::Validator& signed_validator();

CLI::Option* add_text(CLI::App* app, const std::string& name, const std::string& type,
                      const std::string& help);
CLI::Option* add_flag(CLI::App* app, const std::string& name, const std::string& help);
// --skip-unsendable of the commands that offer folders (send, batch, tag send).
CLI::Option* add_skip_unsendable_flag(CLI::App* app);
CLI::Option* add_unsigned(CLI::App* app, const std::string& name, const std::string& type,
                          const std::string& help, std::optional<std::string> def);
CLI::Option* add_signed(CLI::App* app, const std::string& name, const std::string& type,
                        const std::string& help, const std::string& def);
CLI::Option* add_ip_list(CLI::App* app, const std::string& name, const std::string& help);
CLI::Option* add_repeatable(CLI::App* app, const std::string& name, const std::string& type,
                            const std::string& help);
CLI::Option* add_choice(CLI::App* app, const std::string& name, const std::string& type,
                        const std::string& help, std::span<const std::string_view> names,
                        std::optional<std::string> def);
// Positionals, named (and shown) by their value name: one required value; one optional value
// with a default; one or more values taking every remaining word.
CLI::Option* add_positional(CLI::App* app, const std::string& name, const std::string& help);
CLI::Option* add_optional_positional(CLI::App* app, const std::string& name, const std::string& help,
                                     const std::string& def);
CLI::Option* add_rest_positional(CLI::App* app, const std::string& name, const std::string& help);
// Sets the default and makes it the option's value when the option is not given.
CLI::Option* with_default(CLI::Option* o, const std::string& def);

CLI::App* add_command(CLI::App* parent, const std::string& name, const std::string& about);
// Adds the `help` subcommand (after the others).
void add_help_command(CLI::App* app);
// Marks `app` as needing a subcommand and adds its `help` subcommand.
void needs_subcommand(CLI::App* app);

inline constexpr std::string_view kHelpCommand = "help";

}  // namespace nilvo::cli

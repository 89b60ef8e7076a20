#pragma once
// The command tree of `nilvo`: every command, its options in help order, the help texts, and
// the value checks of the parser. Built once per run with cli_args_command; parse_command_line
// (parse.hpp) matches a command line against it.

#include "cli/saved_defaults.hpp"

#include <CLI/CLI.hpp>

#include <cstdint>
#include <expected>
#include <vector>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nilvo::cli {

inline constexpr std::string_view kProgramName = "nilvo";
inline constexpr std::string_view kProgramAbout = "Fast, secure peer-to-peer file transfer";

// Defaults of the tree (public services; tests always pass their own values).
inline constexpr std::string_view kDefaultEgressHost = "api.ipify.org";
inline constexpr std::string_view kDefaultSpeedHost = "speedtest.tele2.net";
inline constexpr std::string_view kDefaultSpeedPath = "/100MB.bin";
// The default of every --signal: the saved hub (cli/saved_hub.hpp), else the public one.
std::string default_signal_url();
// The default of `speedtest --server`: the saved hub, else the https base of the public one.
std::string default_service_url();

// The long description of `config` (shown by --help; -h shows the short one).
std::string config_long_about();

// The top-level command with every subcommand attached, the defaults the active profile's
// settings give (saved_defaults.hpp) in place; or those of `saved`.
std::unique_ptr<CLI::App> cli_args_command();
std::unique_ptr<CLI::App> cli_args_command(const SavedDefaults& saved);
// Appends the eighteen top-level commands (with their subcommands) to `top` and returns it.
CLI::App* cli_command(CLI::App* top, const SavedDefaults& saved = {});

// Value conversions shared by the checks and the extraction.
// Decimal digits with one optional leading "+"; nullopt for anything else or past 2^64 - 1.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);
// One `--files` element: the reason of a refusal, or the value.
struct IndexParse {
  std::optional<std::uint64_t> value;
  std::string reason;
};
IndexParse parse_index(std::string_view text);
// A comma-separated list of such values (no empty element).
std::expected<std::vector<std::uint64_t>, std::string> parse_index_list(std::string_view text);
// Decimal digits with one optional leading "+" or "-", within the signed 64-bit range.
std::optional<std::int64_t> parse_signed(std::string_view text);
// A decimal floating-point number (sign, fraction, exponent); the whole text must parse.
std::optional<double> parse_decimal(std::string_view text);
// An IPv4 dotted quad or an IPv6 address without brackets or zone.
bool is_plain_ip(std::string_view text);

}  // namespace nilvo::cli

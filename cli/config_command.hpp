#pragma once
// `nilvo config get|set|unset|list|path`: the shared settings file `gui_settings.json`, one key
// at a time. Every key is checked against the key table (kind, allowed words), and every change
// against the settings record as a whole before the file is saved.

#include "cli/family_args.hpp"
#include "core/failure.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace nilvo::cli {

enum class SettingKind : std::uint8_t { Bool = 0, Integer = 1, Number = 2, Text = 3, TextList = 4, AppWritten = 5 };

struct SettingSpec {
  std::string_view key;
  SettingKind kind = SettingKind::Text;
  std::span<const std::string_view> allowed;  // empty: any value of the kind
};

// The 42 keys in the declaration order of the settings record (`settings_rev` is not one).
std::span<const SettingSpec> setting_keys();
// The row of `key` (exact match), or "unknown setting '{key}'. Valid keys:\n  {keys}".
std::expected<SettingSpec, std::string> lookup_setting_key(std::string_view key);
// The JSON value that `config set` stores for the typed `value`, or the refusal text.
std::expected<nlohmann::json, std::string> setting_value_from_text(const SettingSpec& spec, std::string_view value);
// How `get` and `list` show a stored value: strings and compact JSON through the terminal
// sanitiser, arrays as their elements joined by ",".
std::string setting_value_text(const nlohmann::json& value);

// The current settings (as every program loads them) as one JSON object, members by name.
std::expected<nlohmann::json, std::string> settings_as_json();
// Accepts `edited` only when it reads as a settings record, then saves it; otherwise
// "rejected by the settings schema: {error}" and nothing is written.
std::expected<void, std::string> check_settings_schema(const nlohmann::json& edited);

// Carries out one subcommand on the file; the text to print on standard output, or the failure:
// a refusal of the key or value typed (class Unknown, never transient, whatever words it holds),
// or a failure of the profile or its file, classed by its words.
std::expected<std::string, core::Failure> config_command_output(const ConfigCommand& cmd);

boost::asio::awaitable<std::expected<void, core::Failure>> run_config_command(ConfigCommand cmd);

}  // namespace nilvo::cli

#pragma once
// The Windows system tools the programs start to manage the firewall and the Explorer entries
// (netsh, PowerShell, reg): each found under the System32 folder of the Windows folder
// (SystemRoot, else C:\Windows) and started in the Windows folder with CREATE_NO_WINDOW, its
// outputs captured. Here the Windows folder is whatever SystemRoot names, so the tools are found
// only where such a folder was laid out; CREATE_NO_WINDOW starts the tool in a session of its
// own, without a controlling terminal.

#include "platform/firewall.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::platform {

// The process creation flag that opens no console window for the tool.
inline constexpr std::uint32_t CREATE_NO_WINDOW = 0x08000000;

// A tool's command, ready for its arguments.
struct ProcessCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::filesystem::path working_dir;
  std::uint32_t creation_flags = 0;
};

// The Windows folder: SystemRoot when it names a folder that exists, else C:\Windows.
std::filesystem::path system_root_dir();
// The tool's executable under <Windows folder>/System32: for "powershell"
// WindowsPowerShell/v1.0/powershell.exe, for any other tool "<tool>.exe"; none when it is not there.
std::optional<std::filesystem::path> powershell_path(std::string_view tool);
// The tool's command, run in the Windows folder; none when its executable is not there.
std::optional<ProcessCommand> system_tool_command(std::string_view tool);

// Runs the command to its end. Error: the system's text when it cannot be started.
std::expected<ProcessOutput, std::string> run_process(const ProcessCommand& command);

// The tool run with `args` (CREATE_NO_WINDOW): its outcome, or "<tool>.exe not found in System32"
// when it is not there, or the system's text when it cannot be started.
std::expected<ProcessOutput, std::string> run_system_tool(std::string_view tool, const std::vector<std::string>& args);
std::expected<ProcessOutput, std::string> netsh_output(const std::vector<std::string>& args);
std::expected<ProcessOutput, std::string> run_reg(const std::vector<std::string>& args);

// `reg query <key>` ran and exited 0.
bool reg_key_exists(std::string_view key);

}  // namespace nilvo::platform

/*
 * Turns a tool name into a full path under the Windows folder's System32, wraps that path in a
 * command and runs it with its output captured. A name passes through powershell_path and
 * system_tool_command to run_system_tool, which adds the arguments and the no-window flag before
 * run_process starts it. No state is kept: the folder and the executable are looked up again on
 * every call.
 */
#include "platform/system_tools.hpp"

#include "platform/settings.hpp"

#include <system_error>

namespace nilvo::platform {

namespace fs = std::filesystem;

fs::path system_root_dir() {
  if (auto root = system_root_setting()) {
    std::error_code ec;
    // The error_code overload gives false instead of throwing when the folder cannot be examined,
    // so such a setting falls through to the default.
    if (fs::is_directory(*root, ec)) return fs::path(*root);
  }
  return fs::path("C:\\Windows");
}

std::optional<fs::path> powershell_path(std::string_view tool) {
  const fs::path system32 = system_root_dir() / "System32";
  const fs::path exe = tool == "powershell" ? system32 / "WindowsPowerShell" / "v1.0" / "powershell.exe"
                                            : system32 / (std::string(tool) + ".exe");
  std::error_code ec;
  if (!fs::is_regular_file(exe, ec)) return std::nullopt;
  return exe;
}

std::optional<ProcessCommand> system_tool_command(std::string_view tool) {
  auto exe = powershell_path(tool);
  if (!exe) return std::nullopt;
  return ProcessCommand{std::move(*exe), {}, system_root_dir(), 0};
}

std::expected<ProcessOutput, std::string> run_process(const ProcessCommand& command) {
  std::vector<std::string> argv{command.program.string()};
  argv.insert(argv.end(), command.args.begin(), command.args.end());
  // CREATE_NO_WINDOW is the one creation flag carried over; other bits have no effect here.
  const ChildPlace place{command.working_dir.string(), (command.creation_flags & CREATE_NO_WINDOW) != 0};
  return run_capture(argv, nullptr, place);
}

std::expected<ProcessOutput, std::string> run_system_tool(std::string_view tool, const std::vector<std::string>& args) {
  auto command = system_tool_command(tool);
  if (!command) return std::unexpected(std::string(tool) + ".exe not found in System32");
  command->args.insert(command->args.end(), args.begin(), args.end());
  command->creation_flags |= CREATE_NO_WINDOW;
  return run_process(*command);
}

std::expected<ProcessOutput, std::string> netsh_output(const std::vector<std::string>& args) {
  return run_system_tool("netsh", args);
}

std::expected<ProcessOutput, std::string> run_reg(const std::vector<std::string>& args) {
  return run_system_tool("reg", args);
}

bool reg_key_exists(std::string_view key) {
  auto ran = run_reg({"query", std::string(key)});
  return ran && ran->exit_code == 0;
}

}  // namespace nilvo::platform

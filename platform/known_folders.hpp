#pragma once
// Per-user application-data folders (Linux stand-in for the Windows known folders).
//
//   RoamingAppData: $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config
//   LocalAppData:   $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share
//   ProgramData:    /etc (machine-wide settings)
//   Cache:          $XDG_CACHE_HOME when it is an absolute path, else $HOME/.cache
// The variables are read at every call. A folder that cannot be resolved (no usable
// XDG variable and no absolute $HOME) is an error; nothing is created here.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace nilvo::platform {

enum class KnownFolder { RoamingAppData, LocalAppData, ProgramData, Cache };

std::expected<std::filesystem::path, std::string> known_folder(KnownFolder folder);

// The running program's own file (/proc/self/exe; the stand-in for GetModuleFileNameW); none
// when the system does not say.
std::optional<std::filesystem::path> executable_path();

}  // namespace nilvo::platform

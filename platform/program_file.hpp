#pragma once
// The running program's own file and folder, as the system reports them (/proc/self/exe: an
// absolute path with its links resolved). Read at every call.

#include <filesystem>
#include <optional>

namespace nilvo::platform {

// The path of the running program's executable; none when the system does not tell it.
std::optional<std::filesystem::path> program_path();

// The folder of that executable; none without a path or when the path has no parent.
std::optional<std::filesystem::path> program_folder();

}  // namespace nilvo::platform

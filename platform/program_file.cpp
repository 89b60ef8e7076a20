/*
 * Reads the /proc/self/exe link for the program's path and takes that path's parent as its folder;
 * failures give an empty optional.
 */
#include "platform/program_file.hpp"

#include <system_error>

namespace nilvo::platform {

namespace fs = std::filesystem;

std::optional<fs::path> program_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

std::optional<fs::path> program_folder() {
  auto exe = program_path();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  return exe->parent_path();
}

}  // namespace nilvo::platform

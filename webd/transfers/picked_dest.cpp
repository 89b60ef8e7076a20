/*
 * Applies the picked-path guard to the folder a receive writes into and turns its refusals into
 * reply texts. The first two functions leave the folder unmade; prepare_picked_destination creates
 * it through the guard, which checks it again afterwards. A state without a set of picked folders
 * is refused by the check and by the creation, while the write probe then reports no problem.
 */
#include "webd/transfers/picked_dest.hpp"

#include "core/crypto.hpp"
#include "webd/transfers/picked_guard.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace nilvo::webd {

std::expected<void, std::string> require_picked_dest_dir(const WebdState& state, std::string_view folder) {
  if (!state.picked_dirs) return std::unexpected(std::string(folder));
  if (auto refused = require_picked_dir(*state.picked_dirs, folder)) return std::unexpected(std::move(*refused));
  return {};
}

std::optional<std::string> destination_write_problem(const WebdState& state, std::string_view folder) {
  if (!state.picked_dirs) return std::nullopt;
  auto resolved = resolve_picked_dir(*state.picked_dirs, folder);
  if (!resolved) return std::nullopt;  // the picked check tells that
  std::filesystem::path at = *resolved;
  // Climbs to the nearest existing ancestor: for /home/u/in/a with only /home/u there, the probe
  // goes into /home/u. The root is its own parent, which ends the loop.
  std::error_code ec;
  while (!std::filesystem::exists(at, ec) && at.has_parent_path() && at.parent_path() != at) at = at.parent_path();
  const auto probe = at / (".nilvo-probe-" + core::hex_encode(core::random_array<8>()));
  // O_EXCL makes the open fail rather than touch a file that already has this name.
  const int fd = ::open(probe.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return "cannot save files in " + std::string(folder) + ": " + std::generic_category().message(errno);
  ::close(fd);
  std::filesystem::remove(probe, ec);
  return std::nullopt;
}

std::expected<std::filesystem::path, std::string> prepare_picked_destination(const WebdState& state,
                                                                             const std::string& folder) {
  if (!state.picked_dirs) return std::unexpected(std::string(kUnpickedDestText) + folder);
  auto made = create_picked_dir(*state.picked_dirs, folder);
  if (made) return made;
  // The guard answers a refusal with the caller's own text, a failed creation with its reason.
  if (made.error() == folder) return std::unexpected(std::string(kUnpickedDestText) + folder);
  // The guard's error already starts with the folder, as in "/mnt/in: Permission denied".
  return std::unexpected("could not create the destination folder " + made.error());
}

}  // namespace nilvo::webd

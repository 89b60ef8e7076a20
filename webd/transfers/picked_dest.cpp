#include "webd/transfers/picked_dest.hpp"

#include "webd/transfers/picked_guard.hpp"

namespace nilvo::webd {

std::expected<void, std::string> require_picked_dest_dir(const WebdState& state, std::string_view folder) {
  if (!state.picked_dirs) return std::unexpected(std::string(folder));
  if (auto refused = require_picked_dir(*state.picked_dirs, folder)) return std::unexpected(std::move(*refused));
  return {};
}

std::expected<std::filesystem::path, std::string> prepare_picked_destination(const WebdState& state,
                                                                             const std::string& folder) {
  if (!state.picked_dirs) return std::unexpected(std::string(kUnpickedDestText) + folder);
  auto made = create_picked_dir(*state.picked_dirs, folder);
  if (made) return made;
  // The guard answers a refusal with the caller's own text, a failed creation with its reason.
  if (made.error() == folder) return std::unexpected(std::string(kUnpickedDestText) + folder);
  return std::unexpected("could not create the destination folder " + made.error());
}

}  // namespace nilvo::webd

#pragma once
// A receive's destination folder, checked by the picked-path guard (webd/transfers/picked_guard.hpp)
// against the folders picked with the native picker or seeded at start (WebdState::picked_dirs),
// with the join route's texts.

#include "webd/shell/state.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace nilvo::webd {

inline constexpr std::string_view kUnpickedDestText =
    "refusing to save into a folder not chosen via the file picker: ";

// Accepted, or refused with the folder text as given. Blocking (file system).
std::expected<void, std::string> require_picked_dest_dir(const WebdState& state, std::string_view folder);

// Whether files can be made in the (picked) folder, or, when it is still to be made, in the
// nearest folder of its path that exists: a probe file is made there and removed at once. The
// whole text of the refusal when not ("cannot save files in /proc/1: No such file or
// directory"), so that a join is refused before it connects instead of failing at its first
// file. Blocking.
std::optional<std::string> destination_write_problem(const WebdState& state, std::string_view folder);

// Creates the folder and checks it again: its resolved path, or the refusal's whole text.
// Blocking.
std::expected<std::filesystem::path, std::string> prepare_picked_destination(const WebdState& state,
                                                                             const std::string& folder);

}  // namespace nilvo::webd

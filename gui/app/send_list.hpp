#pragma once
// Adding chosen paths to the send list: the paths are recorded at once (pending_send_paths, what
// the send page lists while they are prepared) and walked on the blocking pool, never on the
// frame's thread: each path's files and empty folders join the send list as pending entries
// (agent::build_catalog) and are hashed into ready ones (agent::hash_files). A path that cannot
// be added leaves its error text for the notice list; the walk asks for a repaint when done.
// Each regular file the walk entered (its name valid UTF-8) is kept with its path in send_files.

#include "gui/app/record.hpp"

#include <string>
#include <vector>

namespace nilvo::gui {

void add_to_send_list(GuiApp& app, std::vector<std::string> paths);

// The full paths of the regular files on the current send list (files of chosen folders too),
// in the order they were entered: what a send's web-seed mirror copies.
std::vector<std::string> send_file_paths(GuiApp& app);

}  // namespace nilvo::gui

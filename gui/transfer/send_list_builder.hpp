#pragma once
// The send list builder: chosen files and folders walked into the send list (the record's
// HostState) and hashed, both on the runtime's blocking pool, never in a frame. Entries show as
// pending as the walk adds them; what could not be added comes back as notices in the desktop's
// words, which a frame step moves into the notice list.

#include "agent/send/send_list.hpp"
#include "gui/app/frame.hpp"
#include "gui/app/record.hpp"

#include <string>
#include <utility>
#include <vector>

namespace nilvo::gui {

// The notices of one addition, in the order they arose: per chosen path "notices.add_failed" or,
// when the walk left entries out, "notices.skipped" (the first two, then "notices.more"); then
// "plan.file_too_big" for each file the plan's limit took out.
std::vector<std::string> send_list_notices(const agent::SendListAddition& added);

// The (name, path) pairs of the regular files among `jobs` whose final name is UTF-8; blocking
// (metadata).
std::vector<std::pair<std::string, std::string>> send_file_pairs(const std::vector<agent::HashJob>& jobs);

// Starts one job on the runtime that walks `paths` into the send list on the blocking pool,
// tells the frame its notices and files, then hashes the new entries (parallel_for on the pool).
// The job's handle stays in the record: finished ones are dropped at the next call, the rest end
// with the list (clear_send_list) or the record.
void add_to_send_list(GuiApp& app, std::vector<std::string> paths);

// Empties the send list: its jobs are aborted, its entries and send_files go.
void clear_send_list(GuiApp& app);

// Frame step: paths handed over (launch, drops) go to add_to_send_list; the jobs' news goes into
// the notice list and send_files.
void send_list_step(GuiApp& app, Frame& frame);

}  // namespace nilvo::gui

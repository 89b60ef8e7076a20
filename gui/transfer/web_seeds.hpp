#pragma once
// A desktop send's web seeds: when the user named an S3 integration, the regular files of the
// send list are copied into it before the room is joined and each copy's presigned URL is
// advertised to the receivers (the engine's hosting road advertises and withdraws them). A
// failed mirror never stops the send: the status line says why and the receivers pull from
// this computer.

#include "agent/runner/host_road.hpp"
#include "s3/web_seed_mirror.hpp"

#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace nilvo::gui {

// The blocking mirror (the storage module's, by default); replaced in tests.
using MirrorFiles =
    std::function<std::expected<s3::MirrorSeeds, std::string>(const std::string& integration,
                                                              const std::vector<std::string>& paths)>;
MirrorFiles s3_mirror_files();

// The status line of a failed mirror: "web-seed mirror failed: <error>".
std::string mirror_failed_line(const std::string& error);

// The hosting road's mirror for `integration` (trimmed; empty or no files: none) over `paths`,
// run on the blocking pool; `failed` gets the error's text when it fails.
agent::SeedMirror desktop_seed_mirror(std::string integration, std::vector<std::string> paths, MirrorFiles mirror,
                                      std::function<void(const std::string&)> failed);

}  // namespace nilvo::gui

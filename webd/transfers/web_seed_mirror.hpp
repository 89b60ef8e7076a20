#pragma once
// The web-seed mirror of a hosted transfer: the regular files among its chosen paths copied into
// a saved S3 storage integration, each with a presigned GET URL receivers may pull it from.

#include <expected>
#include <string>
#include <vector>

#include "s3/web_seed_mirror.hpp"

namespace nilvo::webd {

// The integration is the first saved one whose name equals `integration` ignoring ASCII case, or
// whose id equals it exactly. Folders and files whose name is not valid UTF-8 are left out
// without a word. All or nothing: any failure is the result's text ("no S3 integration named
// '<name>'", "no regular files to mirror (folders aren't mirrored yet)", "web-seed mirroring
// needs an S3 backend (presigned URLs)", or the profile list's, secret's, connection's, upload's
// or presign's own). Blocking.
std::expected<s3::MirrorSeeds, std::string> mirror_web_seeds(const std::string& integration,
                                                             const std::vector<std::string>& paths);

}  // namespace nilvo::webd

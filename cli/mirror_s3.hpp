#pragma once
// `send --mirror-s3`: each offered regular file is copied into a saved S3 integration and a
// presigned GET URL of the copy is advertised as the file's web seed, so receivers can pull the
// data from the storage provider (every chunk is still checked against the sender's hashes).

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "s3/web_seed_mirror.hpp"

namespace nilvo::cli {

// File name -> presigned URL, in the order of the paths (a later file of the same name replaces
// the earlier entry).
using s3::MirrorSeeds;

// Opens the integration, uploads every regular file among `paths` to "<prefix>/<file name>"
// (the bare name without a prefix) and presigns each copy. `note` gets the lines meant for
// standard error (skipped folders, the "mirroring …" line). Errors: the opening's, "bad file
// name: <path>", "--mirror-s3: no regular files to mirror", "web-seed mirroring needs an S3
// backend (presigned URLs)", the upload's, "presign needs an access key". Blocking.
std::expected<MirrorSeeds, std::string> mirror_send_to_s3(const std::string& integration,
                                                          const std::vector<std::string>& paths,
                                                          const std::function<void(std::string_view)>& note);

// `later` over `earlier`: an entry of `later` replaces the one of the same name.
MirrorSeeds merge_web_seeds(MirrorSeeds earlier, const MirrorSeeds& later);

}  // namespace nilvo::cli

#pragma once
// The web-seed mirror of a hosted transfer: the regular files among its chosen paths copied into
// a saved S3 storage integration, each with a presigned GET URL receivers may pull it from (the
// storage module's mirror, shared with the desktop client).

#include "s3/web_seed_mirror.hpp"

namespace nilvo::webd {

using s3::mirror_web_seeds;

}  // namespace nilvo::webd

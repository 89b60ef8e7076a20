#pragma once
// The bucket (or container) name a storage profile gives, against the naming rule of its
// provider's storage: refused when saved, not only when the storage is reached.

#include "s3/profiles.hpp"

#include <optional>
#include <string>

namespace nilvo::s3 {

// S3-compatible buckets and Google Cloud Storage buckets by bucket_name_error, Azure containers
// by container_name_error, both on the name trimmed of white space; a local folder and Google
// Drive have no such name (nothing). An empty name gives nothing too: the save's own check
// names it.
std::optional<std::string> profile_bucket_error(const Profile& profile);

}  // namespace nilvo::s3

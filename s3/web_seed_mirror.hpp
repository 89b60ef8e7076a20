#pragma once
// Copies of offered files in an S3 bucket, each with a presigned GET URL that receivers can pull
// the file's chunks from (every chunk is still checked against the sender's hashes). Shared by
// the command line's `send --mirror-s3`, the daemon's hosted transfers and the desktop's sends.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "s3/profiles.hpp"
#include "s3/store.hpp"

namespace nilvo::s3 {

// How long a mirrored copy's presigned URL stays valid: one day.
inline constexpr std::int64_t kMirrorPresignSeconds = 86400;

// File name -> presigned URL, in the order the files were mirrored.
using MirrorSeeds = std::vector<std::pair<std::string, std::string>>;

struct MirrorFile {
  std::string name;  // the final component of `path`, valid UTF-8
  std::string path;
};

// Sets `name`'s URL: an earlier entry of the same name goes, the new one is last.
void put_web_seed(MirrorSeeds& seeds, std::string name, std::string url);

// Whether the profile's store can hand out presigned URLs (S3 and S3-compatible providers; an
// unknown provider id counts as S3, its opening reports what is wrong).
bool presignable(const Profile& profile);

// Uploads each file, one at a time in order, to "<prefix>/<name>" (the bare name without a
// prefix) and presigns the copy. All or nothing: the first failed upload or presign is the
// result (copies already made stay in the bucket). Blocking.
std::expected<MirrorSeeds, std::string> upload_and_presign(const StorageClient& integration,
                                                           const std::vector<MirrorFile>& files);

// The whole mirror of a hosted transfer: the integration is the first saved one whose name
// equals `integration` ignoring ASCII case, or whose id equals it exactly; the regular files
// among `paths` are uploaded and presigned (folders and files whose name is not valid UTF-8 are
// left out without a word). All or nothing: any failure is the result's text ("no S3
// integration named '<name>'", "no regular files to mirror (folders aren't mirrored yet)",
// "web-seed mirroring needs an S3 backend (presigned URLs)", or the profile list's, secret's
// (after `secret_prefix`), connection's, upload's or presign's own). Blocking.
std::expected<MirrorSeeds, std::string> mirror_web_seeds(const std::string& integration,
                                                         const std::vector<std::string>& paths,
                                                         std::string_view secret_prefix = {});

}  // namespace nilvo::s3

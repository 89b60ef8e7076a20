#pragma once
// Moving file bytes to and from the hosted storage: download, the folder upload walk, the
// upload source and the upload dispatch with its single-request lane.

#include "cloud/client.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nilvo::cloud {

// The progress of one file of a folder as the folder's: (done before + done, grand total); the
// file's own total is not used. Empty when `job` is.
inline ProgressFn folder_file_progress(ProgressFn job, std::uint64_t done_before, std::uint64_t grand_total) {
  if (!job) return {};
  return [job = std::move(job), done_before, grand_total](std::uint64_t done, std::uint64_t) {
    job(done_before + done, grand_total);
  };
}

// Streams the file at `path` into `dest` (parent folders created, the file truncated). A caller
// that must not touch what is at its target streams into a part file (cloud/targets.hpp).
boost::asio::awaitable<CloudResult<void>> cloud_download(const CloudClient& client, std::string path,
                                                         std::filesystem::path dest, ProgressFn progress = {});

struct WalkEntry {
  std::filesystem::path local;
  std::string relative;  // "/"-joined, never starting with "/"
  std::uint64_t size = 0;
};
// What a folder walk leaves out: a symbolic link, or a folder without any entry.
struct WalkLeftOut {
  std::string relative;  // as WalkEntry's
  bool link = false;     // else an empty folder
};
// Every file below `folder`, depth-first in listing order; links and empty folders are skipped
// (and listed in `left_out` when given).
std::expected<void, std::error_code> walk_upload_dir(const std::filesystem::path& folder, const std::string& prefix,
                                                     std::vector<WalkEntry>& out,
                                                     std::vector<WalkLeftOut>* left_out = nullptr);

// Every file below the local folder `local` (walk_upload_dir, on the blocking pool) under the
// cloud folder `base`, one after the other, progress over the folder's total; the first failure
// ends it ("read <folder>: <why>" for the walk, else the client's text), files sent before it
// stay. How many files it sent.
boost::asio::awaitable<std::expected<std::uint64_t, std::string>> upload_folder(const CloudClient& client,
                                                                               std::filesystem::path local,
                                                                               std::string base, ProgressFn progress);

// The opened local file of one upload.
struct UploadSource {
  std::shared_ptr<core::PositionalFile> file;
  std::shared_ptr<const std::string> display;
};

// The large-file threshold: 16 MiB.
inline constexpr std::uint64_t kLargeFile = 16ull * 1024 * 1024;

// Whether the QUIC lane is tried for a file of `size` bytes (the client's switches and the
// stored measurement).
struct SpeedtestRecord;
bool quic_is_tried(const CloudClient& client, std::uint64_t size, const std::optional<SpeedtestRecord>& measured);

// Puts one local file under `dest_path`: QUIC lane, resumable multipart upload or one PUT.
boost::asio::awaitable<CloudResult<void>> cloud_upload(const CloudClient& client, std::string local_path,
                                                       std::string dest_path, ProgressFn progress = {});
// The single PUT of the whole file.
boost::asio::awaitable<CloudResult<void>> single_put(const CloudClient& client, const UploadSource& source,
                                                     const std::string& dest_path, std::uint64_t size,
                                                     const ProgressFn& progress);

}  // namespace nilvo::cloud

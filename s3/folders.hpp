#pragma once
// Whole folders between the local disk and an integration: the keys a local folder's files
// get, the local paths a listing's objects get, and the folder transfers themselves, as the
// command line runs them and as storage jobs (their outcome recorded in the job table).
//
// All calls block: run them on the blocking pool. A transfer's `TransferProgress` counts the
// bytes as they move; its `cancel` flag stops the transfer between parts and files (a job so
// stopped records nothing).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "s3/jobs.hpp"
#include "s3/store.hpp"

namespace nilvo::s3 {

// The path trimmed of white space and then of every "/" at both ends, under the prefix:
// "prefix/path", or either alone when the other is empty.
std::string join_key_path(std::string_view prefix, std::string_view path);

// Every non-empty "/"-separated segment of the parts, in order, joined with "/".
std::string join_key_parts(std::initializer_list<std::string_view> parts);

// A remote name as a local file name: the part after the last "/" or "\", trimmed of white
// space and dots; NUL, the quotation mark, "*", ":", "<", ">", "?" and "|" become "_";
// "download.bin" when nothing remains.
std::string sanitize_download_name(std::string_view name);

// Where a listed key lands below `destination`: one level per non-empty segment after the
// listing prefix, each through sanitize_download_name. None for a key outside the prefix or
// equal to it, an empty key, and the ".keep" folder markers.
std::optional<std::filesystem::path> download_entry_mapping(std::string_view key, std::string_view listing_prefix,
                                                            const std::filesystem::path& destination);

// The files of a folder transfer at once, and the parts or ranges in flight for each: one
// file at a time spread over the addresses on an S3 integration with `interfaces`, else up to
// eight (`parallel` clamped to 1..8); each file with `parallel` (at least 1) of its own.
std::pair<std::size_t, std::size_t> folder_concurrency(const StorageClient& integration);

// Every object below `folder` (under the integration's prefix) into `destination`, keeping
// their relative paths; `progress_fn`, when set, is told (bytes done, bytes in all) after each
// finished file. Gives the number of objects saved. Errors: the listing's, "no objects under
// '<folder>'", "'<a>' and '<b>' would both be saved as <path>" (before anything is written),
// the first download's. With `gate`, each file takes its name only through it: once its
// cancel returns no further file of the folder is placed (those placed before stay).
std::expected<std::size_t, std::string> download_folder(const StorageClient& integration, std::string_view folder,
                                                        const std::filesystem::path& destination,
                                                        const ProgressFn& progress_fn = {},
                                                        TransferProgress* progress = nullptr,
                                                        PlacementGate* gate = nullptr);

// What a folder upload leaves out: a symbolic link, a folder without any entry, or an entry
// that is neither a file nor a folder (a socket, a FIFO, a device). `relative` is "/"-joined
// below the uploaded folder.
struct LeftOut {
  enum class Kind { Link, EmptyFolder, Special };
  std::string relative;
  Kind kind = Kind::Link;
};

// Every file below the local folder (links and what else is no file left out, and told in
// `left_out` when given) to the key made of the integration's prefix, `dest`, the folder's own
// name and the file's relative path. Gives the number of files uploaded. Errors: "read <the
// folder that cannot be listed>: <why>", "read entry: <why>", "<folder> has no files to
// upload", the first upload's. `remote_name`, when not empty, stands for the folder's own name
// in the keys (a second copy beside a taken name).
std::expected<std::size_t, std::string> upload_folder(const StorageClient& integration,
                                                      const std::filesystem::path& local, std::string_view dest,
                                                      const ProgressFn& progress_fn = {},
                                                      TransferProgress* progress = nullptr,
                                                      std::string_view remote_name = {},
                                                      std::vector<LeftOut>* left_out = nullptr);

// The storage jobs over them: the transfer, then its outcome recorded once in `jobs` (unless
// `progress.cancel` stopped it): "Saved <n> object(s) from <label>/ → <destination>" and
// "Uploaded <n> file(s) from <label>/", or the error text. The job's progress is set after
// each finished file.
void download_stream_task(StorageClient integration, std::string folder, std::string label,
                          std::filesystem::path destination, StorageJobs& jobs, std::string job_id,
                          ProgressFn job_progress, TransferProgress& progress);
void upload_stream_task(StorageClient integration, std::filesystem::path local, std::string dest, std::string label,
                        StorageJobs& jobs, std::string job_id, ProgressFn job_progress, TransferProgress& progress);

}  // namespace nilvo::s3

/*
 * Uploads a local folder file by file and reports progress as one running total. The walk runs on
 * the blocking pool, and all sizes are summed before the first upload starts. The first failure
 * ends the run with its text, leaving files already sent in place.
 */
#include "cloud/transfer.hpp"

#include "core/io_error.hpp"
#include "runtime/blocking_pool.hpp"

#include <fmt/format.h>

namespace nilvo::cloud {

boost::asio::awaitable<std::expected<std::uint64_t, std::string>> upload_folder(const CloudClient& client,
                                                                               std::filesystem::path local,
                                                                               std::string base, ProgressFn progress) {
  auto walking = runtime::run_blocking([local] {
    std::vector<WalkEntry> files;
    auto walked = walk_upload_dir(local, "", files);
    return walked ? std::expected<std::vector<WalkEntry>, std::error_code>(std::move(files))
                  : std::unexpected(walked.error());
  });
  auto files = co_await std::move(walking);
  if (!files) co_return std::unexpected(fmt::format("read {}: {}", local.string(), core::IoError::from_code(files.error()).text));
  std::uint64_t grand_total = 0;
  for (const auto& f : *files) grand_total += f.size;
  std::uint64_t done_before = 0;
  for (const auto& f : *files) {
    auto uploading = cloud_upload(client, f.local.string(), base + "/" + f.relative,
                                  folder_file_progress(progress, done_before, grand_total));
    if (auto r = co_await std::move(uploading); !r) co_return std::unexpected(r.error().text());
    // Counts the size found by the walk: after a 10-byte file in a 30-byte folder, the next one
    // starts at 10.
    done_before += f.size;
  }
  // Also reached for an empty folder, which reports (0, 0).
  if (progress) progress(grand_total, grand_total);
  co_return files->size();
}

}  // namespace nilvo::cloud

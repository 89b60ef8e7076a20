/*
 * Brings cloud files to the local disk, singly or as a folder. download_folder lists the tree
 * through plan_folder, maps each cloud path with folder_file_path and runs download_file for one
 * file after another. download_file fetches into a part file and moves it to the target only once
 * the fetch has succeeded. Disk checks and moves run on the blocking pool.
 */
#include "cloud/local_download.hpp"

#include "cloud/files.hpp"
#include "cloud/targets.hpp"
#include "cloud/transfer.hpp"
#include "core/placement.hpp"
#include "core/text.hpp"
#include "runtime/blocking_pool.hpp"

namespace nilvo::cloud {

namespace asio = boost::asio;
namespace fs = std::filesystem;

fs::path folder_file_path(const fs::path& target, std::string_view base, std::string_view cloud_path) {
  std::string_view rel = cloud_path;
  // With base "docs", "docs/a/b.txt" becomes "/a/b.txt", then "a/b.txt" after trimming, and ends
  // as target/a/b.txt.
  if (!base.empty() && rel.starts_with(base)) rel.remove_prefix(base.size());
  rel = core::trim(rel, "/");
  fs::path local = target;
  while (!rel.empty()) {
    const auto cut = rel.find('/');
    local /= std::string(rel.substr(0, cut));
    rel = cut == std::string_view::npos ? std::string_view() : rel.substr(cut + 1);
  }
  return local;
}

asio::awaitable<CloudResult<void>> download_file(const CloudClient& client, std::string cloud_path, fs::path target,
                                                 std::string id, ProgressFn progress, bool replace) {
  PartFile part(part_path(target, id));
  auto fetching = cloud_download(client, std::move(cloud_path), part.path(), std::move(progress));
  if (auto r = co_await std::move(fetching); !r) co_return r;
  // Capturing by reference works because this coroutine stays suspended, with its frame alive,
  // until the move is done.
  auto placing = runtime::run_blocking([&] { return place_download(part.path(), target, replace); });
  if (auto r = co_await std::move(placing); !r) co_return r;
  // Called only after the move succeeded; on the earlier returns the part file still counts as not
  // placed.
  part.placed();
  co_return CloudResult<void>{};
}

asio::awaitable<CloudResult<std::vector<FolderFile>>> plan_folder(const CloudClient& client, const std::string& base) {
  // An explicit stack replaces recursion. The folder pushed last is listed next, so of subfolders
  // a and b, listed in that order, b is walked first.
  std::vector<std::string> stack{base};
  std::vector<FolderFile> files;
  while (!stack.empty()) {
    const std::string folder = std::move(stack.back());
    stack.pop_back();
    auto listing = cloud_list(client, folder);
    auto entries = co_await std::move(listing);
    if (!entries) co_return std::unexpected(std::move(entries.error()));
    for (const auto& e : *entries) {
      if (e.name.empty() || e.name == "." || e.name == ".." || e.name.find_first_of("/\\") != std::string::npos)
        continue;
      // An empty folder name is the root, whose entries get no leading slash.
      std::string path = folder.empty() ? e.name : folder + "/" + e.name;
      if (e.is_dir) {
        stack.push_back(std::move(path));
      } else {
        files.push_back({std::move(path), e.size});
      }
    }
  }
  co_return files;
}

asio::awaitable<CloudResult<std::uint64_t>> download_folder(const CloudClient& client, std::string cloud_path,
                                                           fs::path target, std::string id, ProgressFn progress) {
  // "/docs/" becomes "docs", the prefix that the planned paths carry and folder_file_path removes.
  const std::string base(core::trim(cloud_path, "/"));
  auto planning = plan_folder(client, base);
  auto files = co_await std::move(planning);
  if (!files) co_return std::unexpected(std::move(files.error()));
  std::uint64_t grand_total = 0;
  for (const auto& f : *files) grand_total += f.size;
  std::uint64_t done_before = 0;
  for (const auto& f : *files) {
    fs::path local = folder_file_path(target, base, f.cloud_path);
    auto looking = runtime::run_blocking([&local] { return core::exists_nofollow(local); });
    const bool was_there = co_await std::move(looking);
    auto fetching = download_file(client, f.cloud_path, std::move(local), id,
                                  folder_file_progress(progress, done_before, grand_total), was_there);
    if (auto r = co_await std::move(fetching); !r) co_return std::unexpected(std::move(r.error()));
    // Advances by the listed size, which keeps the offsets in step with the grand total.
    done_before += f.size;
  }
  if (progress) progress(grand_total, grand_total);
  co_return files->size();
}

}  // namespace nilvo::cloud

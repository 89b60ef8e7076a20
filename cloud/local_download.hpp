#pragma once
// A hosted-cloud file or folder onto the local disk, each file through its part file and placed
// as cloud/targets.hpp says.
//
// A folder is planned first: every file below it, depth first, one listing at a time; names
// that would leave the folder or loop (empty, "..", or holding "/" or "\") are skipped. Its
// files then come one at a time below the local folder, each replacing a file that was there
// when its fetch began (a folder download merges into what is there) and never one that
// appeared meanwhile. The first failure ends the download; files placed before it stay.

#include "cloud/client.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::cloud {

// One cloud file into `target`, through the part file of job `id`; over what is at `target`
// only with `replace`.
boost::asio::awaitable<CloudResult<void>> download_file(const CloudClient& client, std::string cloud_path,
                                                        std::filesystem::path target, std::string id,
                                                        ProgressFn progress, bool replace);

struct FolderFile {
  std::string cloud_path;
  std::uint64_t size = 0;
};

// The local path of the file `cloud_path` of the cloud folder `base` below the local folder
// `target`: each "/"-separated piece below the folder one path component.
std::filesystem::path folder_file_path(const std::filesystem::path& target, std::string_view base,
                                       std::string_view cloud_path);

// Every file below the cloud folder `base`, depth first.
boost::asio::awaitable<CloudResult<std::vector<FolderFile>>> plan_folder(const CloudClient& client,
                                                                        const std::string& base);

// The cloud folder `cloud_path` into the local folder `target` for job `id`: progress runs from
// (0, listed total) to (listed total, listed total). How many files it saved.
boost::asio::awaitable<CloudResult<std::uint64_t>> download_folder(const CloudClient& client, std::string cloud_path,
                                                                  std::filesystem::path target, std::string id,
                                                                  ProgressFn progress);

}  // namespace nilvo::cloud

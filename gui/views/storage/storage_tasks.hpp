#pragma once
// The storage page's background work: each task gets copies of what it needs and the tab's
// result queue, runs its blocking part on the pool and sends exactly one message (none when it
// is stopped). Started by the action handlers and the result application (storage_model.cpp).

#include "gui/views/storage/storage_tab.hpp"

#include <boost/asio/awaitable.hpp>

namespace nilvo::gui::views::storage {

using Results = std::shared_ptr<StorageResults>;

// Spawns a task that is not tracked.
void start_detached(const StorageEnv& env, boost::asio::awaitable<void> work);

boost::asio::awaitable<void> load_profiles_task(Results results);
// The saved record, its endpoint-bound secret, the connection and its first request.
boost::asio::awaitable<void> connect_task(Results results, std::string id, std::uint64_t conn_gen,
                                          s3::ConnectOptions options);
boost::asio::awaitable<void> listing_task(Results results, StorageConnection connection, std::string id,
                                          std::string prefix, std::uint64_t conn_gen);
// The edited settings tried before they are saved: the typed secret, else the stored one only
// where it was saved for (s3::stored_secret_for).
boost::asio::awaitable<void> test_connection_task(Results results, Profile profile, std::optional<std::string> secret,
                                                  std::uint64_t editor_gen, s3::ConnectOptions options);
// s3::add_profile (a failed record save takes the secret out again) or s3::update_profile
// (an empty secret keeps the stored one), then the list read again.
boost::asio::awaitable<void> save_integration_task(Results results, Profile profile, bool is_new, std::string secret,
                                                   std::uint64_t editor_gen);
boost::asio::awaitable<void> remove_integration_task(Results results, Profile profile);
boost::asio::awaitable<void> create_bucket_task(Results results, Profile profile);

// Whether something is at the upload's destination, asked of the server.
boost::asio::awaitable<void> upload_check_task(Results results, ActiveConnection active, UploadRequest request);
// Whether the download's destination is a folder and something is at its target; off the frame.
boost::asio::awaitable<void> download_check_task(Results results, std::string destination, DownloadRequest request,
                                                 std::uint64_t conn_gen);

enum class Placement : std::uint8_t { New, Replace, KeepBoth };
// The transfers: an upload whose Keep both asks the server for a free name first; a download
// that lands under its name only while nothing is there (Replace: over it, once complete), a
// Keep both under the next free name; every downloaded file, each of a folder's too, takes its
// name only through `gate`, so that a cancel that has returned is never followed by a placed
// file.
boost::asio::awaitable<void> storage_upload_task(Results results, StorageConnection connection, std::string id,
                                         std::uint64_t transfer_id, UploadRequest request, Placement placement,
                                         std::vector<StorageEntry> listed, std::shared_ptr<s3::TransferProgress> progress);
boost::asio::awaitable<void> storage_download_task(Results results, StorageConnection connection, std::string id,
                                           std::uint64_t transfer_id, DownloadRequest request, Placement placement,
                                           std::shared_ptr<s3::TransferProgress> progress,
                                           std::shared_ptr<PlacementGate> gate);

boost::asio::awaitable<void> storage_speedtest_task(Results results, ActiveConnection active);
boost::asio::awaitable<void> autotune_task(Results results, ActiveConnection active);

// Folder operations on the open connection (OpDone).
boost::asio::awaitable<void> new_folder_task(Results results, ActiveConnection active, std::string folder,
                                             std::string name);
boost::asio::awaitable<void> rename_task(Results results, ActiveConnection active, StorageEntry entry, std::string name);
boost::asio::awaitable<void> delete_task(Results results, ActiveConnection active, StorageEntry entry,
                                         std::string folder_path);

// The Google sign-in: the loopback listener, the URL handed to the browser (and shown, with a
// copy button, whether the browser opened or not), then the wait for the callback.
boost::asio::awaitable<void> drive_sign_in_task(Results results, std::uint64_t editor_gen,
                                                std::function<bool(const std::string&)> open_url);

// The local target of a download's entry below `destination` (the sanitised name).
std::filesystem::path download_target(const std::filesystem::path& destination, std::string_view name);

inline constexpr std::uint64_t kSpeedTestBytes = 16ull * 1024 * 1024;
inline constexpr std::uint64_t kAutotuneBytes = 32ull * 1024 * 1024;

}  // namespace nilvo::gui::views::storage

#pragma once
// Google Drive behind the storage integrations' ObjectStore interface: keys are Drive paths
// below the Drive root, folders are Drive folders (an empty "<folder>/.keep" put creates the
// folder alone), uploads are resumable sessions and downloads land in a temporary file first.

#include <expected>
#include <memory>
#include <string>

#include "drive/client.hpp"
#include "s3/store.hpp"

namespace nilvo::drive {

class DriveStore final : public s3::ObjectStore {
 public:
  explicit DriveStore(DriveClient client) : client_(std::move(client)) {}
  const DriveClient& client() const { return client_; }

  s3::BackendKind kind() const override { return s3::BackendKind::GoogleDrive; }
  std::expected<void, std::string> check() const override;
  std::expected<s3::ObjectInfo, std::string> head(const std::string& key) const override;
  std::expected<std::uint64_t, std::string> read(const std::string& key, std::optional<s3::ByteRange> range,
                                                 const s3::ChunkSink& sink) const override;
  std::expected<void, std::string> put(const std::string& key, std::string body) const override;
  std::expected<std::unique_ptr<s3::MultipartWrite>, std::string> start_multipart(const std::string& key,
                                                                                 std::uint64_t size) const override;
  std::expected<s3::ListPage, std::string> list(const std::string& prefix, const std::string& delimiter) const override;
  std::expected<void, std::string> remove(const std::string& key) const override;
  // The file or folder at `key` (trimmed of "/") deleted, a folder with everything in it; "no
  // such file in Drive: <path>" when there is none (remove() takes a missing item as gone).
  std::expected<void, std::string> remove_existing(const std::string& key) const;
  std::expected<void, std::string> copy(const std::string& from, const std::string& to) const override;
  std::expected<void, std::string> rename(const std::string& from, const std::string& to) const override;
  std::expected<void, std::string> upload_file(const std::filesystem::path& source, const std::string& key,
                                               const s3::TransferOptions& options,
                                               s3::TransferProgress* progress) const override;
  std::expected<void, std::string> upload_buffer(const std::string& key, std::string_view data,
                                                 std::uint64_t single_put_limit, std::uint64_t part_size,
                                                 std::size_t parallelism) const override;
  std::expected<void, std::string> download_file(const std::string& key, const std::filesystem::path& target,
                                                 const s3::TransferOptions& options,
                                                 s3::TransferProgress* progress) const override;

 private:
  DriveClient client_;
};

// The opener of Google Drive integrations (s3::ConnectOptions::google_drive): the OAuth client
// of drive_oauth_config (its text when missing) and the saved refresh token, trimmed ("this
// integration has no Google sign-in yet — edit it and sign in" when blank). Sends nothing.
std::expected<std::shared_ptr<s3::ObjectStore>, std::string> open_drive_store(const s3::Profile& profile,
                                                                              const std::string& secret);

}  // namespace nilvo::drive

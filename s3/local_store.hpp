#pragma once
// A local or mounted folder as an object store. Keys are "/"-separated paths below the folder;
// a key is outside input and never leaves it: empty, "." and ".." segments, absolute keys, NUL
// and backslashes are refused, and every path is opened relative to the folder with the
// kernel refusing any resolution (symbolic links included) that would end outside it. Writes
// go to a temporary name in the target's folder and are renamed into place once complete and
// flushed. Listings have the prefix and delimiter semantics of S3; symbolic links and the
// temporary files of writes in progress are not listed.

#include <filesystem>

#include <sys/types.h>
#include <memory>

#include "s3/store.hpp"

namespace nilvo::s3 {

// The modes of the folders and objects a LocalStore creates (the umask applies too).
struct LocalStoreModes {
  mode_t folder = 0755;
  mode_t file = 0644;
};
inline constexpr LocalStoreModes kPrivateStoreModes{.folder = 0700, .file = 0600};

class LocalStore final : public ObjectStore {
 public:
  // The folder (which must exist) resolved to its canonical absolute path.
  // "open folder <folder>: <why>".
  static std::expected<std::shared_ptr<LocalStore>, std::string> open(const std::filesystem::path& folder,
                                                                      LocalStoreModes modes = {});
  ~LocalStore() override;
  LocalStore(const LocalStore&) = delete;
  LocalStore& operator=(const LocalStore&) = delete;

  const std::filesystem::path& root() const { return root_; }

  BackendKind kind() const override { return BackendKind::LocalMount; }
  std::expected<void, std::string> check() const override;
  std::expected<ObjectInfo, std::string> head(const std::string& key) const override;
  std::expected<std::uint64_t, std::string> read(const std::string& key, std::optional<ByteRange> range,
                                                 const ChunkSink& sink) const override;
  // The file stays open for the reads: a write, move or removal at the key (each a rename or an
  // unlink) leaves the version's bytes readable.
  std::expected<std::unique_ptr<ObjectVersion>, std::string> open_version(const std::string& key) const override;
  std::expected<void, std::string> put(const std::string& key, std::string body) const override;
  std::expected<std::unique_ptr<MultipartWrite>, std::string> start_multipart(const std::string& key,
                                                                             std::uint64_t size) const override;
  std::expected<ListPage, std::string> list(const std::string& prefix, const std::string& delimiter = {}) const override;
  std::expected<void, std::string> remove(const std::string& key) const override;
  std::expected<void, std::string> copy(const std::string& from, const std::string& to) const override;
  std::expected<void, std::string> rename(const std::string& from, const std::string& to) const override;

 private:
  LocalStore(std::filesystem::path root, int root_fd, LocalStoreModes modes)
      : root_(std::move(root)), root_fd_(root_fd), modes_(modes) {}
  std::filesystem::path root_;
  int root_fd_ = -1;
  LocalStoreModes modes_;
};

}  // namespace nilvo::s3

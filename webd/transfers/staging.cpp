#include "webd/transfers/staging.hpp"

#include "core/crypto.hpp"
#include "core/userdirs.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nilvo::webd {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> upload_drop_dir() {
  auto tmp = core::user_temp_dir();
  if (!tmp) return tmp;
  return *tmp / "nilvo-webd-drop";
}

namespace {

std::string os_text(int err) { return std::generic_category().message(err); }

// The entry `name` of the open folder `dir_fd`, opened as a folder (never through a link).
int open_folder_at(int dir_fd, const char* name) {
  return ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool try_lock(int fd) {
  int rc;
  while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  return rc == 0;
}

}  // namespace

StagingArea::StagingArea() {
  const auto random = core::random_array<4>();
  instance_ = fmt::format("{}-{:02x}{:02x}{:02x}{:02x}", static_cast<long>(::getpid()), random[0], random[1],
                          random[2], random[3]);
}

std::expected<fs::path, std::string> StagingArea::folder() {
  std::lock_guard lock(mu_);
  if (made_) return *made_;
  auto root = upload_drop_dir();
  if (!root) return std::unexpected(root.error());
  std::error_code ec;
  fs::create_directories(*root, ec);
  if (ec) return std::unexpected(ec.message());
  const fs::path dir = *root / instance_;
  // Made, then locked: a daemon clearing the staging folder between the two may take the new
  // folder for an abandoned one and remove it, so the lock is taken on the folder found at the
  // path afterwards, and the folder made again when it went.
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_text(errno));
    platform::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd && errno == ENOENT) continue;  // removed already
    if (!fd) return std::unexpected(os_text(errno));
    int rc;
    while ((rc = ::flock(fd.get(), LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (rc != 0) return std::unexpected(os_text(errno));
    struct stat held {}, now {};
    if (::fstat(fd.get(), &held) == 0 && ::lstat(dir.c_str(), &now) == 0 && held.st_ino == now.st_ino &&
        held.st_dev == now.st_dev) {
      lock_ = std::move(fd);
      made_ = dir;
      return dir;
    }
  }
  return std::unexpected(std::string("the staging folder keeps being removed"));
}

std::optional<std::string> clear_abandoned_staging() {
  auto root = upload_drop_dir();
  if (!root) return "nilvod: could not clear the upload staging dir nilvo-webd-drop: " + root.error();
  platform::UniqueFd dir(::open(root->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    if (errno == ENOENT) return std::nullopt;
    return "nilvod: could not clear the upload staging dir " + root->string() + ": " + os_text(errno);
  }
  std::error_code ec;
  std::optional<std::string> failure;
  for (fs::directory_iterator it(*root, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename();
    platform::UniqueFd entry(open_folder_at(dir.get(), name.c_str()));
    // A folder whose lock is held belongs to a running daemon; anything else has no owner.
    if (entry && !try_lock(entry.get())) continue;
    std::error_code rec;
    fs::remove_all(it->path(), rec);  // a symbolic link is removed, never followed
    if (rec && rec != std::errc::no_such_file_or_directory && !failure) {
      failure = "nilvod: could not clear the upload staging dir " + root->string() + ": " + rec.message();
    }
  }
  if (ec && !failure) failure = "nilvod: could not clear the upload staging dir " + root->string() + ": " + ec.message();
  return failure;
}

}  // namespace nilvo::webd

/*
 * Reserves local targets for downloads, puts a finished part file under its target's name, and
 * finds the cloud entry an upload would overwrite. choose_target tests and reserves a name in one
 * hold of the mutex in DownloadTargets, and the reservation's destructor takes the same mutex to
 * give the name back. The `replace` flag it returns is the one place_download takes, whose last
 * step is a rename within one folder. conflict_of works from the cloud listing and shares no state
 * with the rest.
 */
#include "cloud/targets.hpp"

#include "core/io_error.hpp"
#include "core/placement.hpp"
#include "core/text.hpp"
#include "runtime/clock.hpp"

#include <fmt/format.h>

#include <cerrno>

namespace nilvo::cloud {

namespace fs = std::filesystem;

std::string final_name(const fs::path& path) {
  fs::path name = path.filename();
  if (name.empty()) name = path.parent_path().filename();  // "dir/" names dir
  return core::lossy_utf8(name.string());
}

// --- download targets --------------------------------------------------------------------------

TargetReservation::~TargetReservation() {
  // A moved-from reservation holds a null pointer and must not release a name its successor still
  // owns.
  if (!targets_) return;
  std::lock_guard lock(targets_->mu);
  targets_->reserved.erase(target_);
}

TargetChoice choose_target(std::shared_ptr<DownloadTargets> targets, fs::path target, bool dir, ConflictMode mode) {
  std::lock_guard lock(targets->mu);
  const auto reserved = [&](const fs::path& p) { return targets->reserved.contains(p); };
  // Runs with the mutex already held, also inside cloud_download_target, so it must not lock
  // again: std::mutex is not recursive.
  const auto taken = [&](const fs::path& p) { return reserved(p) || core::exists_nofollow(p); };
  bool replace = false;
  if (!dir && taken(target)) {
    if (mode == ConflictMode::keep_both) {
      target = cloud_download_target(target, taken);
    } else if (mode == ConflictMode::replace) {
      replace = true;
    } else {
      return {TargetChoice::Kind::ask, std::move(target), std::nullopt, false};
    }
  }
  // Still possible after the block above: with replace, and for a folder, which skips that block.
  if (reserved(target)) return {TargetChoice::Kind::busy, std::move(target), std::nullopt, false};
  targets->reserved.insert(target);
  TargetChoice choice{TargetChoice::Kind::start, target, std::nullopt, replace};
  // The pointer moves into the returned choice, which keeps the mutex alive until `lock` lets go
  // of it.
  choice.reservation.emplace(std::move(targets), std::move(target));
  return choice;
}

fs::path cloud_download_target(const fs::path& taken, const std::function<bool(const fs::path&)>& is_taken) {
  std::string name = core::lossy_utf8(taken.filename().string());
  if (name.empty()) name = "download";
  const fs::path parent = taken.parent_path();
  for (std::uint64_t n = 1; n <= 999; ++n) {
    fs::path candidate = parent / core::numbered_name(name, n);
    if (!is_taken(candidate)) return candidate;
  }
  // This last name is not tested. choose_target still reports it busy if it is reserved, and
  // place_download without `replace` refuses it if it exists on disk.
  return parent / core::numbered_name(name, runtime::unix_now());
}

// --- part files --------------------------------------------------------------------------------

fs::path part_path(const fs::path& target, std::string_view id) {
  return target.parent_path() / core::partial_name(target.filename().string(), id, ".nilvo-part");
}

PartFile::~PartFile() {
  if (path_.empty()) return;
  // With an error code, a failed removal cannot throw out of the destructor.
  std::error_code ec;
  fs::remove(path_, ec);
}

std::string destination_race_text(const fs::path& target) {
  return fmt::format("The destination {} appeared while downloading. Nothing was replaced.", target.string());
}

CloudResult<void> place_download(const fs::path& part, const fs::path& target, bool replace) {
  if (replace) {
    std::error_code ec;
    fs::rename(part, target, ec);
    if (!ec) return {};
    return std::unexpected(
        CloudError::message(fmt::format("rename {}: {}", target.string(), core::IoError::from_code(ec).text)));
  }
  auto placed = core::move_no_replace(part, target);
  if (placed) return {};
  if (placed.error().os_code() == EEXIST) return std::unexpected(CloudError::message(destination_race_text(target)));
  return std::unexpected(CloudError::message(fmt::format("rename {}: {}", target.string(), placed.error().text)));
}

// --- upload conflicts --------------------------------------------------------------------------

boost::asio::awaitable<CloudResult<std::optional<UploadConflict>>> conflict_of(const CloudClient& client,
                                                                              const fs::path& picked,
                                                                              const std::string& dest) {
  const std::string name = final_name(picked);
  std::string target = dest.empty() ? name : std::string(core::trim(dest, "/")) + "/" + name;
  // For a picked "a.txt", a `dest` of "/" gives "/a.txt" above; the leading slash goes here, so
  // the parent becomes "". A `dest` of "/docs/" gives parent "docs" and leaf "a.txt".
  target = std::string(core::trim(target, "/"));
  const auto slash = target.rfind('/');
  const std::string parent = slash == std::string::npos ? "" : target.substr(0, slash);
  const std::string leaf = slash == std::string::npos ? target : target.substr(slash + 1);
  auto listing = cloud_list(client, parent);
  auto entries = co_await std::move(listing);
  if (!entries) co_return std::unexpected(std::move(entries.error()));
  for (const auto& e : *entries) {
    // Only the name is compared, so an entry of any kind with that name is a conflict.
    if (e.name == leaf) co_return UploadConflict{name, e.size, e.modified};
  }
  co_return std::nullopt;
}

}  // namespace nilvo::cloud

#pragma once
// Where a hosted-cloud download lands on the local disk, and which names a transfer would take
// from something that is there already.
//
// A download never writes into its target while it runs: its bytes go to a part file beside
// the target (part_path), which takes the target's name once complete (place_download). Unless
// the download was asked to replace the target, that placement never replaces anything: a file
// that took the name while the download ran stays as it was, and the download fails with
// destination_race_text. A failed, refused or stopped download removes its part file.
//
// A local target that a running download writes is reserved (DownloadTargets): a second
// download to it takes another name ("keep both"), is asked about, or is refused as busy.

#include "cloud/client.hpp"
#include "cloud/files.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace nilvo::cloud {

// The final component of a local path as text ("dir/" names dir; "" when there is none, as for
// "/"), invalid sequences replaced.
std::string final_name(const std::filesystem::path& path);

// --- download targets --------------------------------------------------------------------------

// The local files that running downloads write (canonical form of the folder, then the name).
struct DownloadTargets {
  std::mutex mu;
  std::set<std::filesystem::path> reserved;
};

// A reserved target, released when the reservation goes (when the download's task ends or is
// stopped).
class TargetReservation {
 public:
  TargetReservation(std::shared_ptr<DownloadTargets> targets, std::filesystem::path target)
      : targets_(std::move(targets)), target_(std::move(target)) {}
  TargetReservation(TargetReservation&& o) noexcept
      : targets_(std::move(o.targets_)), target_(std::move(o.target_)) {}
  TargetReservation(const TargetReservation&) = delete;
  TargetReservation& operator=(const TargetReservation&) = delete;
  TargetReservation& operator=(TargetReservation&&) = delete;
  ~TargetReservation();

 private:
  std::shared_ptr<DownloadTargets> targets_;
  std::filesystem::path target_;
};

// What to do when a file download's target is taken (on disk or by a running download).
enum class ConflictMode { ask, replace, keep_both };

// What a download settled on for its target.
struct TargetChoice {
  enum class Kind { start, ask, busy } kind = Kind::start;
  std::filesystem::path target;
  std::optional<TargetReservation> reservation;  // start: the target, reserved
  bool replace = false;  // start: the target was taken and is to be replaced (place_download)
};

// Under the targets' lock: a file's taken target is kept to be replaced (replace), moved to the
// next free name (keep_both) or asked about; a folder's target is never tested. A target that a
// running download reserved is busy, else it is reserved for this one. Only a target that was
// taken here is ever replaced. Blocking (looks at the disk).
TargetChoice choose_target(std::shared_ptr<DownloadTargets> targets, std::filesystem::path target, bool dir,
                           ConflictMode mode);

// A free name beside `taken`: numbered_name (core/placement.hpp) of its name ("download" when it
// has none) for n = 1..999, then with the time in seconds in place of n. `is_taken` tells
// whether a candidate is in use.
std::filesystem::path cloud_download_target(const std::filesystem::path& taken,
                                            const std::function<bool(const std::filesystem::path&)>& is_taken);

// --- part files --------------------------------------------------------------------------------

// ".<name>.<job id>.nilvo-part" beside the target.
std::filesystem::path part_path(const std::filesystem::path& target, std::string_view id);

// The part file of one download, removed unless it was placed.
class PartFile {
 public:
  explicit PartFile(std::filesystem::path path) : path_(std::move(path)) {}
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile();
  const std::filesystem::path& path() const { return path_; }
  void placed() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

// "The destination <target> appeared while downloading. Nothing was replaced."
std::string destination_race_text(const std::filesystem::path& target);

// The finished part file under the target's name: over what is there with `replace`, else only
// while nothing is (destination_race_text when something is). Other failures:
// "rename <target>: <why>". Blocking.
CloudResult<void> place_download(const std::filesystem::path& part, const std::filesystem::path& target, bool replace);

// --- upload conflicts --------------------------------------------------------------------------

// An entry of the cloud folder that an upload would overwrite.
struct UploadConflict {
  std::string name;  // the picked item's name
  std::uint64_t size = 0;
  std::optional<std::int64_t> modified;
};

// The entry of the cloud folder `dest` that has the picked item's name (byte for byte), if any.
boost::asio::awaitable<CloudResult<std::optional<UploadConflict>>> conflict_of(const CloudClient& client,
                                                                              const std::filesystem::path& picked,
                                                                              const std::string& dest);

}  // namespace nilvo::cloud

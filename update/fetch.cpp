/*
 * Asks the update site for its latest release and downloads an installer into a staging folder.
 * Both exchanges share client_options, which ties the HTTP client's watch callback to a StallGuard
 * living on the caller's stack, and both turn failures into text through fetch_error_text and
 * status_error. The download checks the manifest's values first, then hashes and writes the body
 * chunk by chunk into a temporary file. That file gets its final name only after the digest
 * matches and the data is synced. The resulting StagedInstaller carries the path and digest that
 * run_staged_installer checks again.
 */
#include "update/fetch.hpp"

#include "core/crypto.hpp"
#include "core/text.hpp"
#include "core/atomic_file.hpp"
#include "platform/known_folders.hpp"
#include "update/install.hpp"
#include "update/version.hpp"
#include "runtime/clock.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nilvo::update {

namespace {

std::string system_text(const std::string& what, const std::filesystem::path& path, int err) {
  return what + " " + path.string() + ": " + std::generic_category().message(err);
}

// The watch callback keeps a reference to guard, so guard must outlive the fetch that uses these
// options.
net::HttpClientOptions client_options(const FetchOptions& options, StallGuard& guard) {
  net::HttpClientOptions o;
  o.connect_timeout = options.connect_timeout;
  // The whole exchange is bounded by the stall guard; this is only a last resort.
  o.timeout = std::chrono::hours(2);
  o.follow_redirects = false;
  o.ca_file = options.ca_file;
  o.version = net::HttpClientOptions::Version::Http1Only;
  o.watch = [&guard](const net::HttpClientOptions::Transfer& t) {
    // The arrival of the answer counts as one unit of movement. With no body bytes yet the total
    // goes from 0 to 1, which restarts the stall clock.
    return guard.keep_going(t.received + (t.answered ? 1 : 0), runtime::now());
  };
  return o;
}

// An exchange can also be stopped by the body sink, so the stall text needs both the stop and a
// stalled guard. The limit is cut to whole seconds: 1500 ms reads as "1 s".
std::string fetch_error_text(const net::HttpClientError& error, const StallGuard& guard,
                             const FetchOptions& options) {
  if (error.stopped && guard.stalled())
    return "no data for " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(options.stall_timeout).count()) +
           " s";
  return error.text;
}

// Anything but a 2xx answer is refused; a redirect says so.
std::optional<std::string> status_error(long status) {
  if (status >= 200 && status < 300) return std::nullopt;
  if (status >= 300 && status < 400)
    return "the site answered with a redirect (HTTP " + std::to_string(status) + "); redirects are not followed";
  return "HTTP status " + std::to_string(status);
}

// A private temporary file in `folder` (0700, O_EXCL, unpredictable name).
std::expected<std::pair<int, std::filesystem::path>, std::string> temp_file(const std::filesystem::path& folder) {
  // mkostemp overwrites the X characters in place, so name holds the real path afterwards. The
  // file lies under the same folder as its final place because a rename cannot cross file systems.
  std::string name = (folder / ".download-XXXXXX").string();
  // mkostemp creates the file with mode 0600; the fchmod below adds the owner's execute bit, which
  // starting the installer later requires.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_text("create", folder, errno));
  ::fchmod(fd, 0700);
  return std::pair{fd, std::filesystem::path(name)};
}

// A write may take only part of the bytes, so the loop continues with the rest. On failure errno
// is left for the caller's message.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// The first call, or a changed count, starts the clock again. With a 30 s limit and a count
// unchanged since second 10, calls return true until second 40, when the guard is marked stalled.
// That mark stays set so fetch_error_text can read it after the exchange.
bool StallGuard::keep_going(std::uint64_t moved, std::chrono::steady_clock::time_point now) {
  if (!since_ || moved != moved_) {
    moved_ = moved;
    since_ = now;
    return true;
  }
  if (now - *since_ >= limit_) stalled_ = true;
  return !stalled_;
}

std::expected<std::optional<UpdateCandidate>, std::string> check_latest_release(net::HttpClient& http,
                                                                                const UpdateTarget& target,
                                                                                const FetchOptions& options,
                                                                                std::string_view own) {
  if (!target.site_base.starts_with("https://"))
    return std::unexpected(std::string("the update site is not an https address"));
  StallGuard guard(options.stall_timeout);
  auto o = client_options(options, guard);
  o.max_body = kManifestCap;
  net::HttpClientRequest request;
  request.url = std::string(target.site_base) + "api/latest";
  auto reply = http.fetch(request, o);
  if (!reply) return std::unexpected(fetch_error_text(reply.error(), guard, options));
  if (auto bad = status_error(reply->status)) return std::unexpected(*bad);
  auto manifest = read_update_manifest(reply->body);
  if (!manifest) return std::unexpected(bad_manifest_text(manifest.error()));
  auto candidate = update_candidate(*manifest, target);
  // An empty optional is a success: either the manifest offers nothing for this target, or its
  // version is not newer than own.
  if (!candidate || !is_newer_version(candidate->version, own)) return std::optional<UpdateCandidate>{};
  return candidate;
}

// Only computes the path; download_installer creates the folder when it needs it.
std::expected<std::filesystem::path, std::string> updates_folder() {
  auto base = platform::known_folder(platform::KnownFolder::Cache);
  if (!base) return std::unexpected(base.error());
  return *base / "nilvo" / "updates";
}

std::string installer_file_name(std::string_view version) { return "nilvo-" + std::string(version) + "-setup.run"; }

std::expected<StagedInstaller, std::string> download_installer(net::HttpClient& http, const std::string& version,
                                                               const Asset& asset, const UpdateTarget& target,
                                                               const FetchOptions& options,
                                                               const std::filesystem::path& folder) {
  if (!published_sha256(asset.sha256)) return std::unexpected(std::string("no checksum published for this release"));
  // same_digest compares lengths first, so a trailing newline left on the published text would
  // make 65 characters against 64 and fail a good file.
  const std::string published(core::trim_unicode_space(asset.sha256));
  // As the base begins with https, an asset URL that begins with the base is https too.
  if (!target.site_base.starts_with("https://") || !asset.url.starts_with(target.site_base))
    return std::unexpected(std::string("release asset is not hosted on the official site"));
  // The version becomes a folder name and part of a file name below, so it is checked before
  // either path is built.
  if (!is_usable_version(version)) return std::unexpected(std::string("release manifest has an unusable version"));

  if (auto made = core::ensure_private_dir(folder); !made) return std::unexpected(made.error().text);
  auto temp = temp_file(folder);
  if (!temp) return std::unexpected(temp.error());
  auto [fd, temp_path] = *temp;
  // Closes the descriptor on every way out and deletes the temporary file unless keep was set.
  struct Cleanup {
    int fd;
    std::filesystem::path path;
    bool keep = false;
    ~Cleanup() {
      if (fd >= 0) ::close(fd);
      if (!keep) ::unlink(path.c_str());
    }
  } cleanup{fd, temp_path};

  core::Sha256 hasher;
  std::uint64_t written = 0;
  std::optional<std::string> sink_error;
  StallGuard guard(options.stall_timeout);
  auto o = client_options(options, guard);
  o.body_sink = [&](long status, const auto&, std::string_view chunk) {
    if (status < 200 || status >= 300) return true;  // collected as the error's body
    // The chunk is counted before it is written, so a body of exactly installer_cap bytes passes
    // and the chunk that goes beyond it never reaches the disk.
    written += chunk.size();
    if (written > options.installer_cap) {
      sink_error = "installer exceeds " + std::to_string(options.installer_cap) + " bytes";
      return false;
    }
    hasher.update(chunk);
    if (!write_all(fd, chunk)) {
      sink_error = system_text("write", temp_path, errno);
      return false;
    }
    return true;
  };
  o.max_body = 64 * 1024;  // an error answer's body
  net::HttpClientRequest request;
  request.url = asset.url;
  auto reply = http.fetch(request, o);
  // Checked before the reply, because a sink that returned false knows the precise reason for the
  // stop.
  if (sink_error) return std::unexpected(*sink_error);
  if (!reply) return std::unexpected(fetch_error_text(reply.error(), guard, options));
  if (auto bad = status_error(reply->status)) return std::unexpected(*bad);

  const auto digest = hasher.finish();
  const std::string computed = core::hex_encode(core::ByteView(digest.data(), digest.size()));
  if (!same_digest(published, computed))
    return std::unexpected("checksum mismatch: expected " + published + ", got " + computed);
  // The data is flushed before the rename, so that a crash does not leave the final name on a file
  // with incomplete contents.
  if (::fsync(fd) != 0) return std::unexpected(system_text("sync", temp_path, errno));

  const std::filesystem::path release = folder / version;
  if (auto made = core::ensure_private_dir(release); !made) return std::unexpected(made.error().text);
  const std::filesystem::path final_path = release / installer_file_name(version);
  // An earlier download of the same release is replaced; the placement itself never replaces,
  // so a file put there meanwhile by anything else makes the download fail.
  if (::unlink(final_path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(system_text("remove", final_path, errno));
  if (::renameat2(AT_FDCWD, temp_path.c_str(), AT_FDCWD, final_path.c_str(), RENAME_NOREPLACE) != 0)
    return std::unexpected(system_text("place", final_path, errno));
  // The rename has consumed the temporary name, so there is nothing left to unlink; the descriptor
  // is still closed.
  cleanup.keep = true;
  return StagedInstaller{final_path, computed};
}

}  // namespace nilvo::update

#pragma once
// The release check and the installer download of the desktop client, over the shared HTTP
// client. Both calls block their thread (run them on the blocking pool).
//
// What the updates trust: the site's TLS and its manifest. The manifest and the installer come
// only over HTTPS from the site's own prefix, redirects are never followed (an answer that
// sends elsewhere fails), every exchange has a connect and a stall time-out, and the bodies
// have caps. The installer is streamed into a private temporary file while it is hashed; only a
// file whose SHA-256 is the published one is placed under its final name, with no-replace, in
// the release's 0700 folder. A file that fails anything is deleted.

#include "net/http_client.hpp"
#include "update/manifest.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nilvo::update {

inline constexpr std::size_t kManifestCap = 64 * 1024;
inline constexpr std::uint64_t kDefaultInstallerCap = 512ull * 1024 * 1024;

struct FetchOptions {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // No byte of the answer for this long ends the exchange.
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(30)};
  std::uint64_t installer_cap = kDefaultInstallerCap;
  std::optional<std::string> ca_file;  // trust anchors instead of the system's (tests)
};

// The check's outcome: a candidate newer than `own`, or none (up to date).
// Errors: the HTTP client's text, "HTTP status <n>", "the site answered with a redirect (HTTP
// <n>); redirects are not followed", "no data for <n> s", or bad_manifest_text.
std::expected<std::optional<UpdateCandidate>, std::string> check_latest_release(net::HttpClient& http,
                                                                                const UpdateTarget& target,
                                                                                const FetchOptions& options,
                                                                                std::string_view own);

// "$XDG_CACHE_HOME/nilvo/updates" (else "$HOME/.cache/nilvo/updates").
std::expected<std::filesystem::path, std::string> updates_folder();
// The installer's name in its release folder: "nilvo-<version>-setup.run".
std::string installer_file_name(std::string_view version);

struct StagedInstaller {
  std::filesystem::path path;
  std::string sha256;  // 64 lowercase hexadecimal digits
  bool operator==(const StagedInstaller&) const = default;
};

// Downloads the candidate's installer under `folder` (updates_folder in the program):
// `folder/<version>/installer_file_name(version)`. Before any request: "no checksum published
// for this release", "release asset is not hosted on the official site", "release manifest has
// an unusable version". After: the fetch's errors as above, "installer exceeds <n> bytes",
// "checksum mismatch: expected <published>, got <computed>", or the system's text of a failed
// folder or file operation. A same-named file of an earlier download is replaced.
std::expected<StagedInstaller, std::string> download_installer(net::HttpClient& http, const std::string& version,
                                                               const Asset& asset, const UpdateTarget& target,
                                                               const FetchOptions& options,
                                                               const std::filesystem::path& folder);

// The stall guard of an exchange: false once nothing has moved for `limit` (for the client's
// watch; `now` is the steady clock's reading at the call).
class StallGuard {
 public:
  explicit StallGuard(std::chrono::milliseconds limit) : limit_(limit) {}
  bool keep_going(std::uint64_t moved, std::chrono::steady_clock::time_point now);
  bool stalled() const { return stalled_; }

 private:
  std::chrono::milliseconds limit_;
  std::uint64_t moved_ = 0;
  std::optional<std::chrono::steady_clock::time_point> since_;
  bool stalled_ = false;
};

}  // namespace nilvo::update

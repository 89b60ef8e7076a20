/*
 * Builds and checks the names the storage page works with: remote paths, names of second copies,
 * listing times and bind addresses. The functions keep no state between calls; beyond their
 * arguments they depend only on the translated messages and on looks at the disk or the server.
 * Both searches for a free name count up through copy_name, so local and remote copies are
 * numbered alike. A name found free was free only at the moment of the look, so the caller must
 * still expect it to be taken.
 */
#include "gui/views/storage/storage_names.hpp"

#include "core/placement.hpp"
#include "core/text.hpp"
#include "gui/app/i18n.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace nilvo::gui::views::storage {

namespace {

constexpr std::uint64_t kMaxCopies = 9999;

// The result is a view into the caller's text and must not outlive it; a text of only "/" comes
// back empty.
std::string_view without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string join_remote_path(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  // A base of only "/" keeps its one "/" ("/" and "x" give "/x").
  folder = without_trailing_slashes(folder);
  std::string out(folder);
  out += '/';
  out += name;
  return out;
}

std::string parent_folder(std::string_view prefix) {
  prefix = without_trailing_slashes(prefix);
  // "a/b/" has become "a/b" here and is cut to "a"; a plain "a" has no "/" left and gives "".
  const auto cut = prefix.rfind('/');
  return cut == std::string_view::npos ? std::string() : std::string(prefix.substr(0, cut));
}

std::optional<std::string> validate_object_name(std::string_view name) {
  const std::string_view t = core::trim_unicode_space(name);
  if (t.empty()) return tr_or("s3.err_object_name", "Enter a name.");
  if (t == "." || t == ".." || t.find_first_of("/\\") != std::string_view::npos)
    return tr_or("s3.err_object_name_characters", "Use a single name without “/” or “\\”.");
  return std::nullopt;
}

std::string copy_name(std::string_view name, bool is_dir, std::uint64_t n) {
  // A file's extension follows its last "." only when that dot neither starts nor ends the name:
  // "notes." is numbered whole, as a folder is ("notes. (1)").
  if (!is_dir && !name.ends_with('.')) return core::numbered_name(name, n);
  return std::string(name) + " (" + std::to_string(n) + ")";
}

std::filesystem::path free_local_path(const std::filesystem::path& path, bool is_dir) {
  const std::filesystem::path parent = path.parent_path();
  std::string last = path.filename().string();
  // A path ending in "/" has an empty filename: for a folder, "dir/" leads to "dir/download (1)".
  if (last.empty()) last = "download";
  for (std::uint64_t n = 1; n <= kMaxCopies; ++n) {
    std::filesystem::path candidate = parent / copy_name(last, is_dir, n);
    if (!core::exists_nofollow(candidate)) return candidate;
  }
  return parent / (last + " (copy)");
}

std::string free_remote_name(std::string_view name, bool is_dir, const std::vector<s3::StorageEntry>& entries,
                             const std::function<bool(const std::string&)>& taken) {
  for (std::uint64_t n = 1; n <= kMaxCopies; ++n) {
    std::string candidate = copy_name(name, is_dir, n);
    const bool listed = std::any_of(entries.begin(), entries.end(),
                                    [&](const s3::StorageEntry& e) { return e.name == candidate; });
    // The rows in memory are compared first, so a name already listed costs no call to `taken`.
    if (listed) continue;
    if (taken && taken(candidate)) continue;
    return candidate;
  }
  return std::string(name) + " (copy)";
}

std::string listing_time_text(std::int64_t unix_seconds) {
  using namespace std::chrono;
  const sys_seconds at{seconds{unix_seconds}};
  // Rounding down, not toward zero, keeps times before 1970 right: -60 falls on day -1 with 86340
  // s left over, printed as "1969-12-31 23:59".
  const auto day = floor<days>(at);
  const year_month_day ymd{day};
  const hh_mm_ss hms{at - day};
  char out[64];  // room for every value the fields can hold (GCC's -Wformat-truncation at -O2)
  std::snprintf(out, sizeof out, "%04d-%02u-%02u %02ld:%02ld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()));
  return out;
}

std::vector<std::string> multiconnect_ips(bool multiconnect, const std::vector<std::string>& chosen) {
  if (!multiconnect) return {};
  std::vector<std::string> out;
  for (const auto& text : chosen) {
    // The whole text, as written: dotted IPv4, else IPv6 (no spaces, no host names).
    boost::system::error_code ec;
    (void)boost::asio::ip::make_address_v4(text, ec);
    // This second parse overwrites `ec`, so the test below sees the last verdict: "::1" fails as
    // IPv4 but is kept, "eth0" fails both and is dropped.
    if (ec) (void)boost::asio::ip::make_address_v6(text, ec);
    if (!ec) out.push_back(text);
  }
  return out;
}

}  // namespace nilvo::gui::views::storage

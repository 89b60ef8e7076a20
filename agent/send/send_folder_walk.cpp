/*
 * Flattens a folder tree by recursion: one call lists a folder, sorts it, then turns its entries
 * into files, deeper calls or notices. The calls share one accumulator, so its lists grow in
 * depth-first order. A file system error passes up through the levels unchanged.
 */
#include "agent/send/send_folder_walk.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "agent/sink/manifest_rules.hpp"

namespace nilvo::agent {

namespace fs = std::filesystem;

std::expected<void, std::error_code> walk_send_folder(const fs::path& folder, const std::string& prefix,
                                                      SendFolderWalk& w) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  // A failed step sets ec and ends the loop, so the check below must come before the partial list
  // is used.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(*it);
  if (ec) return std::unexpected(ec);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().native() < b.path().filename().native();
  });
  const auto files_before = w.files.size();
  // Notices are not counted, so a folder holding just a symlink still counts as empty.
  const auto empty_before = w.empty_folders.size();
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().native();
    if (!valid_name_component(name)) {
      w.notices.push_back(fmt::format("{}/{} (name not usable on the receiver)", prefix, name));
      continue;
    }
    auto lst = entry.symlink_status(ec);
    if (ec) return std::unexpected(ec);
    if (fs::is_symlink(lst)) {
      w.notices.push_back(fmt::format("{}/{} (symlink)", prefix, name));
      continue;
    }
    std::string child = prefix + "/" + name;
    if (child.size() > kMaxWalkRelPath) {
      w.notices.push_back(fmt::format("{}/{} (path too long)", prefix, name));
      continue;
    }
    if (fs::is_directory(lst)) {
      if (auto ok = walk_send_folder(entry.path(), child, w); !ok) return ok;
    } else if (fs::is_regular_file(lst)) {
      w.files.emplace_back(entry.path().native(), std::move(child));
    } else {
      w.notices.push_back(fmt::format("{}/{} (not a regular file)", prefix, name));
    }
  }
  // If docs/a/b is empty, b adds itself, so a and docs see a longer list and stay out.
  if (w.files.size() == files_before && w.empty_folders.size() == empty_before &&
      prefix.size() <= kMaxWalkRelPath)
    w.empty_folders.push_back(prefix);
  return {};
}

}  // namespace nilvo::agent

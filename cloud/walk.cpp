#include "cloud/transfer.hpp"

#include "core/text.hpp"

namespace nilvo::cloud {

std::expected<void, std::error_code> walk_upload_dir(const std::filesystem::path& folder, const std::string& prefix,
                                                     std::vector<WalkEntry>& out, std::vector<WalkLeftOut>* left_out) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(ec);
  bool any = false;
  for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    any = true;
    if (ec) return std::unexpected(ec);
    const auto& entry = *it;
    std::string name = core::lossy_utf8(entry.path().filename().string());
    std::string relative = prefix.empty() ? name : prefix + "/" + name;
    std::error_code kind_ec;
    auto status = entry.symlink_status(kind_ec);
    if (kind_ec) return std::unexpected(kind_ec);
    if (std::filesystem::is_symlink(status)) {
      if (left_out) left_out->push_back(WalkLeftOut{std::move(relative), true});
      continue;
    }
    if (std::filesystem::is_directory(status)) {
      auto r = walk_upload_dir(entry.path(), relative, out, left_out);
      if (!r) return r;
      continue;
    }
    std::uint64_t size = 0;
    if (std::filesystem::is_regular_file(status)) {
      size = entry.file_size(kind_ec);
      if (kind_ec) return std::unexpected(kind_ec);
    }
    out.push_back(WalkEntry{entry.path(), std::move(relative), size});
  }
  if (ec) return std::unexpected(ec);
  if (!any && !prefix.empty() && left_out) left_out->push_back(WalkLeftOut{prefix, false});
  return {};
}

}  // namespace nilvo::cloud

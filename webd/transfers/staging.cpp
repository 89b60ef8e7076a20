#include "webd/transfers/staging.hpp"

#include "core/userdirs.hpp"

namespace nilvo::webd {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> upload_drop_dir() {
  auto tmp = core::user_temp_dir();
  if (!tmp) return tmp;
  return *tmp / "nilvo-webd-drop";
}

std::optional<std::string> clear_upload_staging() {
  auto dir = upload_drop_dir();
  if (!dir) return "nilvod: could not clear the upload staging dir nilvo-webd-drop: " + dir.error();
  std::error_code ec;
  fs::remove_all(*dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return "nilvod: could not clear the upload staging dir " + dir->string() + ": " + ec.message();
  }
  return std::nullopt;
}

}  // namespace nilvo::webd

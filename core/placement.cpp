#include "core/placement.hpp"

#include "core/text.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace nilvo::core {

int move_no_replace_at(int from_dir, const char* from, int to_dir, const char* to) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
#endif
  if (::linkat(from_dir, from, to_dir, to, 0) == 0) {
    ::unlinkat(from_dir, from, 0);
    return 0;
  }
  if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP && errno != EXDEV) return errno;
  struct stat st {};
  if (::fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (::renameat(from_dir, from, to_dir, to) == 0) return 0;
  return errno;
}

IoResult<void> move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (const int err = move_no_replace_at(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str()); err != 0)
    return std::unexpected(IoError::from_errno(err));
  return {};
}

bool exists_nofollow(const std::filesystem::path& path) {
  std::error_code ec;
  const auto st = std::filesystem::symlink_status(path, ec);
  return !ec && st.type() != std::filesystem::file_type::not_found;
}

std::string numbered_name(std::string_view name, std::uint64_t n) {
  const std::size_t dot = name.rfind('.');
  const bool has_ext = dot != std::string_view::npos && dot != 0;
  std::string out(has_ext ? name.substr(0, dot) : name);
  out += " (" + std::to_string(n) + ")";
  if (has_ext) out.append(name.substr(dot));
  return out;
}

std::string partial_name(std::string_view name, std::string_view tag, std::string_view suffix) {
  const std::size_t fixed = 2 + tag.size() + suffix.size();
  std::size_t room = fixed < kFileNameMax ? kFileNameMax - fixed : 0;
  std::size_t cut = 0;
  for (std::size_t i = 0; i < name.size();) {
    std::size_t next = i;
    (void)utf8_next_scalar(name, next);
    if (next > room) break;
    cut = i = next;
  }
  std::string out = ".";
  out.append(name.substr(0, cut));
  out += '.';
  out.append(tag);
  out.append(suffix);
  return out;
}

}  // namespace nilvo::core

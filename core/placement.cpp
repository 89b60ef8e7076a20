/*
 * Gives a finished file its final name, and builds the names of numbered copies, partial files and
 * companions. The path form of the move wraps the descriptor form and turns its errno into an
 * IoError. The name builders count their fixed parts first and leave the rest of kFileNameMax to
 * the stem. They work on text alone and look at no folder, so whether a name is free is for the
 * caller to find out.
 */
#include "core/placement.hpp"

#include "core/blake3_tree.hpp"
#include "core/crypto.hpp"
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
  // These errors mean that the flag or the call is not supported here, so the next way is tried;
  // any other, EEXIST included, is the final answer.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
#endif
  // The old name goes only after the new one exists, so the file has a name throughout.
  if (::linkat(from_dir, from, to_dir, to, 0) == 0) {
    ::unlinkat(from_dir, from, 0);
    return 0;
  }
  if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP && errno != EXDEV) return errno;
  struct stat st {};
  // Not following links makes a dangling one count as taken; followed, it would look absent and
  // the rename would replace it.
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

namespace {

// The longest start of `name` of at most `room` bytes that ends at a character boundary.
std::string_view fitting_start(std::string_view name, std::size_t room) {
  // `cut` moves only past whole characters that fit: "abcé" is 5 bytes, and with room for 4 the
  // result is "abc".
  std::size_t cut = 0;
  for (std::size_t i = 0; i < name.size();) {
    std::size_t next = i;
    (void)utf8_next_scalar(name, next);
    if (next > room) break;
    cut = i = next;
  }
  return name.substr(0, cut);
}

// Gives 0 where the unsigned subtraction would wrap round.
std::size_t room_beside(std::size_t fixed) { return fixed < kFileNameMax ? kFileNameMax - fixed : 0; }

}  // namespace

std::string numbered_name(std::string_view name, std::uint64_t n) {
  const std::size_t dot = name.rfind('.');
  bool has_ext = dot != std::string_view::npos && dot != 0;
  const std::string number = " (" + std::to_string(n) + ")";
  // An extension too long to leave room for any stem beside it counts as part of the stem.
  if (has_ext && number.size() + (name.size() - dot) >= kFileNameMax) has_ext = false;
  const std::string_view ext = has_ext ? name.substr(dot) : std::string_view{};
  // For n = 1 and ".txt" the fixed parts take 4 + 4 bytes, which leaves 247 for the stem.
  std::string out(fitting_start(has_ext ? name.substr(0, dot) : name, room_beside(number.size() + ext.size())));
  out += number;
  out.append(ext);
  return out;
}

std::string partial_name(std::string_view name, std::string_view tag, std::string_view suffix) {
  std::string out = ".";
  // The 2 stands for the two dots.
  out.append(fitting_start(name, room_beside(2 + tag.size() + suffix.size())));
  out += '.';
  out.append(tag);
  out.append(suffix);
  return out;
}

std::string companion_name(std::string_view leaf, std::string_view suffix) {
  constexpr std::size_t kLongestSuffix = std::string_view(".nilvo-resume.tmp").size();
  constexpr std::size_t kMark = 1 + 16;  // "~" and 16 hex digits
  std::string name;
  // Measured with the longest suffix, not the one asked for, so that all companions of a leaf
  // share one stem. That suffix has 17 bytes: a leaf of 238 stays whole, one of 239 is cut to at
  // most 221 plus the 17 of the mark.
  if (leaf.size() + kLongestSuffix <= kFileNameMax) {
    name.reserve(leaf.size() + suffix.size());
    name.append(leaf);
  } else {
    const Hash32 h = blake3_hash(as_bytes(leaf));
    name.append(fitting_start(leaf, room_beside(kLongestSuffix + kMark)))
        .append("~")
        .append(hex_encode(ByteView(h.data(), 8)));
  }
  name.append(suffix);
  return name;
}

std::string companion_native(const std::filesystem::path& destination, std::string_view suffix) {
  const std::string& whole = destination.native();
  const auto slash = whole.rfind('/');
  // A name after one separator (the form every destination takes): its folder's part as it stands.
  if (slash != std::string::npos && slash + 1 < whole.size() && (slash == 0 || whole[slash - 1] != '/')) {
    std::string out = companion_name(std::string_view(whole).substr(slash + 1), suffix);
    out.insert(0, whole, 0, slash + 1);
    return out;
  }
  // Takes the remaining forms: no separator, one at the end, or a doubled one before the name.
  return (destination.parent_path() / companion_name(destination.filename().native(), suffix)).native();
}

std::filesystem::path companion_path(const std::filesystem::path& destination, std::string_view suffix) {
  return std::filesystem::path(companion_native(destination, suffix));
}

}  // namespace nilvo::core

#include "core/userdirs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "core/atomic_file.hpp"
#include "core/crypto.hpp"
#include "core/profile_key.hpp"
#include "core/settings.hpp"
#include "platform/known_folders.hpp"
#include "platform/unique_fd.hpp"
#include "runtime/events.hpp"

namespace nilvo::core {

namespace fs = std::filesystem;

namespace {

// The active-account cell.
struct AccountCell {
  std::shared_mutex mu;
  std::optional<std::string> id;
};

AccountCell& account_cell() {
  static AccountCell cell;
  return cell;
}

std::string os_text(const std::error_code& ec) { return ec.message(); }

// The configuration root: its missing parents made as usual, the root itself 0700 (the umask can
// only narrow that), and a root of our own that an earlier run made wider is narrowed to 0700.
// A root that is a symbolic link is followed, as everything else here follows it.
std::expected<void, std::string> make_private_root(const fs::path& root) {
  std::error_code ec;
  if (root.has_parent_path()) {
    fs::create_directories(root.parent_path(), ec);
    if (ec) return std::unexpected(os_text(ec));
  }
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_text(std::error_code(errno, std::system_category())));
  platform::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_text(std::error_code(errno, std::system_category())));
  struct stat st{};
  if (::fstat(fd.get(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
    (void)::fchmod(fd.get(), 0700);
  return {};
}

}  // namespace

std::expected<fs::path, std::string> config_root() {
  fs::path root;
  if (auto setting = config_root_setting()) {
    root = std::move(*setting);
  } else {
    auto local = platform::known_folder(platform::KnownFolder::LocalAppData);
    auto roaming = platform::known_folder(platform::KnownFolder::RoamingAppData);
    if (!local || !roaming) {
      return std::unexpected(std::string("cannot locate a config directory for this platform"));
    }
    root = *roaming / "nilvo";
  }
  if (auto made = make_private_root(root); !made) return std::unexpected("create config dir: " + made.error());
  return root;
}

std::expected<fs::path, std::string> user_temp_dir() {
  // A folder of this user's own inside the runtime folder, which may be shared (containers set
  // it to /tmp) and is never made over: its mode stays as it is.
  if (auto runtime = runtime_dir_setting(); runtime && fs::path(*runtime).is_absolute()) {
    const fs::path dir = fs::path(*runtime) / ("nilvo-" + std::to_string(::geteuid()));
    if (ensure_private_dir(dir)) return dir;
    // Not ours to use (a link, a file, another user's folder): the configuration root's instead.
  }
  auto root = config_root();
  if (!root) return std::unexpected(root.error());
  const fs::path dir = *root / "tmp";
  if (auto ok = ensure_private_dir(dir); !ok) return std::unexpected(ok.error().text);
  return dir;
}

std::expected<fs::path, std::string> profile_dir() {
  auto root = config_root();
  if (!root) return root;
  auto account = active_account();
  if (!account) return root;
  // Private as the root is: made 0700, and narrowed when an earlier run left them wider.
  const fs::path users = *root / "users";
  fs::path dir = users / sanitize_account_id(*account);
  for (const auto& folder : {users, dir}) {
    if (auto made = ensure_private_dir(folder); !made) return std::unexpected("create user state dir: " + made.error().text);
  }
  return dir;
}

std::string sanitize_account_id(std::string_view id) {
  bool plain = !id.empty() && id.size() <= 64 && id.front() != '.';
  for (char ch : id) {
    const auto c = static_cast<unsigned char>(ch);
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
          c == '-' || c == '_' || c == '.')) {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(id);
  const auto digest = sha256(id);
  return hex_encode(ByteView(digest.data(), 16));
}

std::optional<std::string> active_account() {
  auto& cell = account_cell();
  std::shared_lock lock(cell.mu);
  return cell.id;
}

void set_active_account(std::optional<std::string_view> id) {
  std::optional<std::string> next;
  if (id) {
    auto trimmed = trim_unicode_space(*id);
    if (!trimmed.empty()) next = std::string(trimmed);
  }
  bool changed = false;
  {
    auto& cell = account_cell();
    std::unique_lock lock(cell.mu);
    changed = cell.id != next;
    cell.id = std::move(next);
  }
  // The key cell's readers take the account lock inside theirs: clear only after releasing.
  if (changed) derive_profile_key(AccountKey{});
}

bool path_starts_with(const fs::path& path, const fs::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (d->empty() && std::next(d) == dir.end()) break;  // trailing separator of `dir`
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

bool in_profile_dir(const fs::path& path) {
  if (!active_account()) return false;
  auto dir = profile_dir();
  if (!dir) return false;
  return path_starts_with(path, *dir);
}

void move_if_absent(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  (void)fs::symlink_status(to, ec);
  if (!ec) return;  // the target exists
  ec.clear();
  (void)fs::symlink_status(from, ec);
  if (ec) return;  // nothing to move
  fs::rename(from, to, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    runtime::emit("profile", runtime::EventLevel::warning, "nilvo: adopt: move " + from.string() + ": " + os_text(ec));
  }
}

bool write_fully(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string ReplaceError::text() const {
  return std::string(stage == Stage::Write ? "write " : "rename ") + path.string() + ": " +
         os_text;
}

std::expected<void, ReplaceError> replace_file(const fs::path& target, std::string_view temp_name,
                                               std::string_view bytes) {
  const auto suffix = random_array<4>();
  const fs::path tmp =
      target.parent_path() / (std::string(temp_name) + "." + hex_encode(ByteView(suffix)));
  auto fail = [&](ReplaceError::Stage stage, const fs::path& path, int err) {
    return std::unexpected(
        ReplaceError{stage, path, std::system_category().message(err)});
  };
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(ReplaceError::Stage::Write, tmp, errno);
  int err = write_fully(fd, bytes.data(), bytes.size()) ? 0 : errno;
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return fail(ReplaceError::Stage::Write, tmp, err);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    err = errno;
    ::unlink(tmp.c_str());
    return fail(ReplaceError::Stage::Rename, target, err);
  }
  return {};
}

}  // namespace nilvo::core

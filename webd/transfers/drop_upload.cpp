#include "webd/transfers/drop_upload.hpp"

#include "core/crypto.hpp"
#include "core/text.hpp"
#include "runtime/blocking_pool.hpp"
#include "webd/shell/csrf.hpp"
#include "webd/transfers/picked_guard.hpp"
#include "webd/transfers/staging.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace nilvo::webd {

namespace asio = boost::asio;
namespace http = net::http;
namespace fs = std::filesystem;

namespace {

// The body goes to disk in blocks of this size (the last one smaller): one write, one trip
// through the blocking pool, per block.
constexpr std::size_t kBlock = 4 * 1024 * 1024;
// How many bytes may arrive between two looks at the free space of a body without a length.
constexpr std::uint64_t kSpaceCheckEvery = 64ull * 1024 * 1024;

std::string_view os_text(int err) {
  static thread_local std::string text;
  text = std::generic_category().message(err);
  return text;
}

// Bytes free for this user on the file system of `dir`; nothing when unknown.
std::optional<std::uint64_t> free_bytes(const fs::path& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

bool leaves_reserve(const fs::path& dir, std::uint64_t more) {
  auto free = free_bytes(dir);
  return !free || (*free >= more && *free - more >= kStagingReserve);
}

// One upload's own folder and file: removed with everything in them unless kept, also when the
// handler is dropped mid-body.
class StagedUpload {
 public:
  StagedUpload(fs::path dir, fs::path file) : dir_(std::move(dir)), file_(std::move(file)) {}
  StagedUpload(const StagedUpload&) = delete;
  StagedUpload& operator=(const StagedUpload&) = delete;
  ~StagedUpload() {
    close();
    if (keep_) return;
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& file() const { return file_; }
  int fd = -1;
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  void keep() { keep_ = true; }

 private:
  fs::path dir_;
  fs::path file_;
  bool keep_ = false;
};

// The folder of one upload inside the staging folder: a random 64-bit number as 16 lower-case
// hexadecimal digits.
std::string staging_subdir() {
  const auto random = core::random_array<8>();
  std::uint64_t n = 0;
  for (auto b : random) n = (n << 8) | b;
  return fmt::format("{:016x}", n);
}

// Makes this daemon's staging folder, this upload's folder and its file (create-new).
std::expected<std::unique_ptr<StagedUpload>, std::string> open_staged(StagingArea& area, const std::string& name) {
  auto root = area.folder();
  if (!root) return std::unexpected("staging: " + root.error());
  const fs::path dir = *root / staging_subdir();
  if (::mkdir(dir.c_str(), 0700) != 0) return std::unexpected("staging: " + std::string(os_text(errno)));
  auto staged = std::make_unique<StagedUpload>(dir, dir / name);
  staged->fd = ::open(staged->file().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (staged->fd < 0) return std::unexpected("staging: " + std::string(os_text(errno)));
  return staged;
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The staged file as the picker answers a pick, its size included (the page shows it in the basket).
net::HttpResponse upload_reply(const std::string& name, const fs::path& path, std::uint64_t size) {
  nlohmann::ordered_json item{{"isDir", false}, {"name", name}, {"path", path.string()}, {"size", size}};
  return net::json_reply(http::status::ok, nlohmann::ordered_json{{"items", nlohmann::ordered_json::array({item})}});
}

enum class CopyEnd { Done, Interrupted, Full, Flush };

// Fills `block` from the body: its count, short only at the body's end; an error of the body.
asio::awaitable<std::expected<std::size_t, net::BodyError>> fill_block(net::BodyReader& body, std::vector<char>& block) {
  std::size_t filled = 0;
  while (filled < block.size()) {
    auto reading = body.read(std::span<char>(block).subspan(filled));
    auto got = co_await std::move(reading);
    if (!got) co_return std::unexpected(got.error());
    if (*got == 0) break;
    filled += *got;
  }
  co_return filled;
}

// The body into the staged file, block by block, each write on the blocking pool.
asio::awaitable<CopyEnd> copy_body(net::BodyReader& body, StagedUpload& staged) {
  std::vector<char> block(kBlock);
  std::uint64_t since_check = 0;
  for (;;) {
    auto filling = fill_block(body, block);
    auto got = co_await std::move(filling);
    if (!got) co_return CopyEnd::Interrupted;
    if (*got == 0) co_return CopyEnd::Done;
    since_check += *got;
    const bool look = since_check >= kSpaceCheckEvery;
    if (look) since_check = 0;
    const fs::path dir = staged.file().parent_path();
    auto writing = runtime::run_blocking([&staged, &block, n = *got, look, dir]() -> CopyEnd {
      if (look && !leaves_reserve(dir, 0)) return CopyEnd::Full;
      return write_all(staged.fd, block.data(), n) ? CopyEnd::Done : CopyEnd::Interrupted;
    });
    const CopyEnd wrote = co_await std::move(writing);
    if (wrote != CopyEnd::Done) co_return wrote;
    if (*got < block.size()) co_return CopyEnd::Done;
  }
}

}  // namespace

std::optional<std::string> accepted_drop_name(std::string_view raw) {
  const std::string_view name = core::trim_unicode_space(raw);
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return std::nullopt;
  if (core::lossy_utf8(name) != name) return std::nullopt;
  for (std::size_t i = 0; i < name.size();) {
    const char32_t c = core::utf8_next_scalar(name, i);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return std::nullopt;
    if (c < 0x80 && std::string_view("\"*/:<>?\\|").find(static_cast<char>(c)) != std::string_view::npos)
      return std::nullopt;
  }
  return std::string(name);
}

namespace {

asio::awaitable<net::Reply> host_upload_handler(std::shared_ptr<const WebdState> state, net::RequestContext& ctx) {
  auto query = net::parse_query_unique(ctx.query);
  if (!query) co_return net::query_refusal(query.error());
  auto it = query->find("name");
  if (it == query->end()) co_return net::query_refusal("missing field `name`");
  if (auto refusal = csrf_check(ctx.request, state->csrf_token)) co_return std::move(*refusal);
  auto name = accepted_drop_name(it->second);
  if (!name) co_return net::text_reply(http::status::bad_request, "bad file name");
  const auto declared = ctx.body != nullptr ? ctx.body->declared() : std::optional<std::uint64_t>(0);
  auto opening = runtime::run_blocking([n = *name, declared, area = state->staging]()
                                           -> std::expected<std::unique_ptr<StagedUpload>, std::string> {
    auto root = upload_drop_dir();
    if (root && declared && !leaves_reserve(root->parent_path(), *declared)) return std::unexpected(std::string(kStagingFullText));
    return open_staged(*area, n);
  });
  auto staged = co_await std::move(opening);
  if (!staged) {
    const auto status = staged.error() == kStagingFullText ? http::status::insufficient_storage
                                                           : http::status::internal_server_error;
    co_return net::text_reply(status, staged.error());
  }
  auto& upload = **staged;
  CopyEnd copied = CopyEnd::Done;
  if (ctx.body != nullptr) {
    auto copying = copy_body(*ctx.body, upload);
    copied = co_await std::move(copying);
  }
  std::uint64_t size = 0;
  if (copied == CopyEnd::Done) {
    auto flushing = runtime::run_blocking([&upload]() -> std::optional<std::uint64_t> {
      struct stat st {};
      const bool ok = ::fsync(upload.fd) == 0 && ::fstat(upload.fd, &st) == 0;
      upload.close();
      if (!ok) return std::nullopt;
      return static_cast<std::uint64_t>(st.st_size);
    });
    auto flushed = co_await std::move(flushing);
    if (flushed) size = *flushed;
    else copied = CopyEnd::Flush;
  }
  if (copied != CopyEnd::Done) {
    // The upload's folder goes on the blocking pool, before the answer.
    auto removing = runtime::run_blocking([s = std::move(*staged)]() mutable { s.reset(); });
    co_await std::move(removing);
    if (copied == CopyEnd::Full) co_return net::text_reply(http::status::insufficient_storage, kStagingFullText);
    if (copied == CopyEnd::Flush)
      co_return net::text_reply(http::status::internal_server_error, "staging: flush failed");
    co_return net::text_reply(http::status::bad_request, "upload interrupted");
  }
  upload.keep();
  record_picked(*state->picked_paths, upload.file());
  co_return upload_reply(*name, upload.file(), size);
}

}  // namespace

void add_drop_upload_routes(RouteSet& routes, std::shared_ptr<const WebdState> state) {
  routes.add(http::verb::post, "/api/host/upload", {
      [state](net::RequestContext& ctx) { return host_upload_handler(state, ctx); },
      BodyKind::Unbounded});
}

}  // namespace nilvo::webd

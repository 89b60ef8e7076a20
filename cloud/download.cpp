#include "cloud/transfer.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace nilvo::cloud {

namespace {

// What the destination gathers before it writes: the HTTP library hands the body over in pieces
// of 16 KiB, and a write per piece costs a download over a fast link a fifth of its rate.
constexpr std::size_t kWriteBatch = 1 << 20;

// The destination as the reply's body arrives; used on the fetching thread only.
struct Destination {
  std::filesystem::path path;
  ProgressFn progress;
  int fd = -1;
  std::uint64_t written = 0;
  std::uint64_t total = 0;
  std::optional<CloudError> failure;
  std::string pending;  // bytes taken and not yet written

  ~Destination() {
    if (fd >= 0) ::close(fd);
  }

  bool open() {
    if (fd >= 0) return true;
    auto parent = path.parent_path();
    if (!parent.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(parent, ec);
      if (ec) {
        failure = CloudError::message(fmt::format("create {}: {}", parent.string(), core::IoError::from_code(ec).text));
        return false;
      }
    }
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      failure = CloudError::message(fmt::format("create {}: {}", path.string(), core::IoError::last_os_error().text));
      return false;
    }
    return true;
  }

  // Takes a piece of the body; the bytes reach the file in batches (flush() writes the rest).
  bool take(std::string_view chunk) {
    if (pending.capacity() < kWriteBatch) pending.reserve(kWriteBatch);
    pending.append(chunk);
    return pending.size() < kWriteBatch || flush();
  }

  bool flush() {
    const bool ok = write(pending);
    pending.clear();
    return ok;
  }

  bool write(std::string_view chunk) {
    while (!chunk.empty()) {
      auto n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        auto err = n < 0 ? core::IoError::last_os_error() : core::IoError::write_zero();
        failure = CloudError::message(fmt::format("write {}: {}", path.string(), err.text));
        return false;
      }
      chunk.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
};

std::uint64_t content_length(const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& [name, value] : headers) {
    if (name.size() == 14 && strncasecmp(name.c_str(), "content-length", 14) == 0) {
      std::uint64_t n = 0;
      for (char c : value) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
      }
      return n;
    }
  }
  return 0;
}

}  // namespace

boost::asio::awaitable<CloudResult<void>> cloud_download(const CloudClient& client, std::string path,
                                                         std::filesystem::path dest, ProgressFn progress) {
  auto getting = bearer_token(client);
  auto token = co_await std::move(getting);
  if (!token) co_return std::unexpected(std::move(token.error()));

  auto out = std::make_shared<Destination>();
  out->path = std::move(dest);
  out->progress = std::move(progress);
  auto options = request_options(client);
  options.body_sink = [out](long, const auto& headers, std::string_view chunk) {
    if (out->fd < 0) {
      out->total = content_length(headers);
      if (!out->open()) return false;
    }
    if (!out->take(chunk)) return false;
    out->written += chunk.size();
    if (out->progress) out->progress(out->written, out->total);
    return true;
  };
  auto request = cloud_request(client, "GET", "/file?path=" + cloud_path_encode(path));
  auto sending = send_with_token(client, *token, std::move(request), std::move(options), "download");
  auto reply = co_await std::move(sending);
  if (out->failure) co_return std::unexpected(std::move(*out->failure));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!is_success(*reply)) co_return std::unexpected(cloud_error_from_response(*reply));
  // An empty body never reached the sink: the file is made here.
  if (out->fd < 0 && !out->open()) co_return std::unexpected(std::move(*out->failure));
  if (!out->flush()) co_return std::unexpected(std::move(*out->failure));
  co_return CloudResult<void>{};
}

}  // namespace nilvo::cloud

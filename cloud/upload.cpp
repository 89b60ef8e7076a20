#include "cloud/multipart.hpp"
#include "cloud/quic_upload.hpp"
#include "cloud/settings.hpp"
#include "cloud/state.hpp"
#include "cloud/transfer.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/events.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <sys/stat.h>

namespace nilvo::cloud {

namespace {

void debug(bool on, std::string text) {
  if (on) runtime::emit("cloud", runtime::EventLevel::notice, std::move(text));
}

struct OpenedFile {
  std::shared_ptr<core::PositionalFile> file;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
};

core::IoResult<OpenedFile> open_source(const std::string& path) {
  auto file = core::FdFile::open_read(path);
  if (!file) return std::unexpected(std::move(file.error()));
  struct stat st {};
  if (::fstat((*file)->fd(), &st) != 0) return std::unexpected(core::IoError::last_os_error());
  OpenedFile out;
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.mtime = st.st_mtim.tv_sec > 0 ? st.st_mtim.tv_sec : 0;
  out.file = std::move(*file);
  return out;
}

constexpr std::size_t kPutPiece = 256 * 1024;

}  // namespace

bool quic_is_tried(const CloudClient& client, std::uint64_t size, const std::optional<SpeedtestRecord>& measured) {
  if (size < kLargeFile || !client.quic) return false;
  if (client.quic_force || !measured) return true;
  return measured->quic_up_bps && *measured->quic_up_bps >= measured->parallel_up_bps;
}

boost::asio::awaitable<CloudResult<void>> single_put(const CloudClient& client, const UploadSource& source,
                                                     const std::string& dest_path, std::uint64_t size,
                                                     const ProgressFn& progress) {
  auto getting = bearer_token(client);
  auto token = co_await std::move(getting);
  if (!token) co_return std::unexpected(std::move(token.error()));

  // The body, read in pieces on the fetching thread (the blocking pool).
  struct Body {
    std::shared_ptr<core::PositionalFile> file;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
    std::string piece;
    std::size_t used = 0;
    ProgressFn progress;
    std::optional<std::string> failure;
  };
  auto body = std::make_shared<Body>();
  body->file = source.file;
  body->size = size;
  body->progress = progress;
  auto request = cloud_request(client, "PUT", "/file?path=" + cloud_path_encode(dest_path));
  with_declared_size(request, size);
  request.body_length = size;
  request.body_source = [body](char* buffer, std::size_t capacity) -> std::optional<std::size_t> {
    if (body->used == body->piece.size()) {
      if (body->offset >= body->size) return 0;
      auto n = std::min<std::uint64_t>(kPutPiece, body->size - body->offset);
      auto piece = read_range_now(*body->file, body->offset, n);
      if (!piece) {
        body->failure = piece.error().text;
        return std::nullopt;
      }
      body->piece = std::move(*piece);
      body->used = 0;
      body->offset += n;
      if (body->progress) body->progress(body->offset, body->size);
    }
    auto n = std::min(capacity, body->piece.size() - body->used);
    std::memcpy(buffer, body->piece.data() + body->used, n);
    body->used += n;
    return n;
  };
  auto sending = send_with_token(client, *token, std::move(request), request_options(client), "upload");
  auto reply = co_await std::move(sending);
  if (body->failure) co_return std::unexpected(CloudError::message("upload: " + *body->failure));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!is_success(*reply)) co_return std::unexpected(cloud_error_from_response(*reply));
  if (progress) progress(size, size);
  co_return CloudResult<void>{};
}

boost::asio::awaitable<CloudResult<void>> cloud_upload(const CloudClient& client, std::string local_path,
                                                       std::string dest_path, ProgressFn progress) {
  auto opening = runtime::run_blocking([local_path] { return open_source(local_path); });
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(CloudError::message(fmt::format("open {}: {}", local_path, opened.error().text)));
  UploadSource source{opened->file, std::make_shared<const std::string>(local_path)};
  const std::uint64_t size = opened->size;

  const bool dbg = quic_debug();
  auto measured = tuning_speedtest(client.base_url);
  if (!quic_is_tried(client, size, measured)) {
    debug(dbg, fmt::format("dispatch: QUIC not tried (enabled={}, forced={}, measured={}, total={})", client.quic,
                           client.quic_force, measured.has_value(), size));
  } else {
    debug(dbg, "dispatch: trying QUIC (enabled; measurement/toggle favours it)");
    auto trying = quic_upload(client, source, dest_path, size, progress);
    auto outcome = co_await std::move(trying);
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    if (*outcome == QuicOutcome::Done) {
      debug(dbg, "dispatch: QUIC done");
      co_return CloudResult<void>{};
    }
    debug(dbg, "dispatch: QUIC unavailable \xE2\x86\x92 HTTPS");
  }

  if (size < kLargeFile || (client.parallel_fixed && client.parallel < 2)) {
    auto putting = single_put(client, source, dest_path, size, progress);
    co_return co_await std::move(putting);
  }
  auto uploading = https_upload(client, source, size, opened->mtime, dest_path, progress);
  auto result = co_await std::move(uploading);
  if (!result && result.error().kind == CloudError::Kind::Message && result.error().carried.starts_with("404")) {
    auto putting = single_put(client, source, dest_path, size, progress);
    co_return co_await std::move(putting);
  }
  co_return result;
}

}  // namespace nilvo::cloud

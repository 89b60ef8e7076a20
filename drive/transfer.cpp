// Drive uploads (resumable sessions, empty files, the probe file) and downloads.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <limits>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/crypto.hpp"
#include "core/env.hpp"
#include "core/text.hpp"
#include "drive/client.hpp"
#include "drive/stall_guard.hpp"
#include "runtime/clock.hpp"
#include "runtime/parallel_for.hpp"
#include "s3/placement_gate.hpp"
#include "s3/store.hpp"

namespace nilvo::drive {

namespace fs = std::filesystem;

namespace {

std::string strip_slashes(std::string_view path) { return std::string(core::trim(path, "/")); }

// Both values pass through dump, which adds the quotes and escapes what is inside: the name a"b is
// sent as "a\"b".
std::string new_file_metadata(const std::string& name, const std::string& parent_id) {
  // name, then parents, compact.
  return "{\"name\":" + nlohmann::json(name).dump() + ",\"parents\":[" + nlohmann::json(parent_id).dump() + "]}";
}

// HTTP header names ignore case, so the comparison does too; with repeated headers the first one
// wins. The cast to unsigned char is needed because tolower is undefined for negative values.
std::optional<std::string> header(const net::HttpClientResponse& reply, std::string_view name) {
  auto same = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
  };
  for (const auto& [n, v] : reply.headers)
    if (same(n, name)) return v;
  return std::nullopt;
}

// Accepts 0x20 to 0x7E, and tab on request. Empty text passes, so a caller that needs content must
// check for that itself.
bool visible_ascii(std::string_view text, bool allow_tab) {
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && !(allow_tab && u == '\t')) || u > 0x7E) return false;
  }
  return true;
}

// Takes the error number as an argument, so the caller reads errno before another call can change
// it.
std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// A file descriptor closed when the object goes.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The streamed PUT body of one upload attempt: the file from `offset` for `length` bytes, read
// in chunks of kUploadChunk; a chunk the file cannot fill ends the body with an error.
struct UploadBody {
  // Borrowed, not closed here. Reading goes on from the descriptor's current position, so the
  // caller has to seek to the offset first.
  int fd;
  // Bytes not yet read from the file. It drops by a whole chunk at a time, ahead of what has been
  // handed to the HTTP client.
  std::uint64_t remaining;
  // Bytes handed to the HTTP client in this attempt; the caller reads it for progress and for the
  // stall check.
  std::atomic<std::uint64_t>* sent;
  std::string chunk;
  // Position in chunk of the next byte to hand out; when it equals the chunk's size, the next
  // chunk is due.
  std::size_t at = 0;
  // Set only when the file was at fault, which lets the caller tell that from a network failure.
  std::optional<std::string> error;

  // Returns the number of bytes copied, 0 at the end of the body and nullopt to abort it. With a
  // chunk of 8 bytes and a capacity of 5, the first call reads 8 and gives 5, the second gives the
  // other 3, and the third reads the next chunk.
  std::optional<std::size_t> fill(char* buffer, std::size_t capacity) {
    if (at == chunk.size()) {
      if (remaining == 0) return 0;
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kUploadChunk));
      chunk.assign(n, '\0');
      std::size_t got = 0;
      // read may return less than asked for, so it is repeated until the chunk is full; a signal
      // in between is no error.
      while (got < n) {
        const ssize_t r = ::read(fd, chunk.data() + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
          error = errno_text(errno);
          return std::nullopt;
        }
        // The end of the file came before the length that the request had announced.
        if (r == 0) {
          error = "file shrank while uploading";
          return std::nullopt;
        }
        got += static_cast<std::size_t>(r);
      }
      remaining -= n;
      at = 0;
    }
    const std::size_t n = std::min(capacity, chunk.size() - at);
    std::memcpy(buffer, chunk.data() + at, n);
    at += n;
    // Counted when handed over, not when Drive has stored it, so the count can run ahead of what
    // the session holds.
    sent->fetch_add(n);
    return n;
  }
};

// A success status alone is not enough: metadata that cannot be read makes an error, which the
// upload loop treats as a failed attempt.
std::expected<std::string, std::string> finished_id(const net::HttpClientResponse& reply, std::string_view label) {
  auto meta = drive_read_meta(reply, label);
  if (!meta) return std::unexpected(meta.error());
  return std::move(meta->id);
}

}  // namespace

// Returns the session URI that the content is then PUT to. An existing file is patched with an
// empty object, which leaves its name and parent as they are; a new one is created with both.
std::expected<std::string, std::string> drive_start_resumable_upload(const DriveClient& client,
                                                                     const std::optional<std::string>& existing_id,
                                                                     const std::string& parent_id,
                                                                     const std::string& name, std::uint64_t size) {
  const std::string base = client.endpoints().upload;
  net::HttpClientRequest request;
  if (existing_id) {
    request.method = "PATCH";
    request.url = base + "/" + *existing_id + "?uploadType=resumable";
    request.body = "{}";
  } else {
    request.method = "POST";
    request.url = base + "?uploadType=resumable";
    request.body = new_file_metadata(name, parent_id);
  }
  // The size announced here must be the total that the later Content-Range headers carry.
  request.headers = {{"Content-Type", "application/json; charset=UTF-8"},
                     {"X-Upload-Content-Type", "application/octet-stream"},
                     {"X-Upload-Content-Length", std::to_string(size)}};
  auto reply = drive_send(client, [&] { return request; }, drive_options(), "initiate resumable upload");
  if (!reply) return std::unexpected(reply.error());
  if (reply->status < 200 || reply->status > 299)
    return std::unexpected(http_error_text("initiate resumable upload", reply->status, reply->body));
  auto location = header(*reply, "Location");
  // The URI becomes the target of the following requests, so an empty one or one with control
  // characters is refused here.
  if (!location || location->empty() || !visible_ascii(*location, true))
    return std::unexpected(std::string("initiate resumable upload: no session URI"));
  return std::move(*location);
}

// A new empty file needs only its metadata, so it is created without an upload. An existing file
// has old content to get rid of, so it gets a media upload of zero bytes.
std::expected<std::string, std::string> drive_upload_empty(const DriveClient& client, const std::string& parent_id,
                                                           const std::string& name,
                                                           const std::optional<FileMeta>& existing) {
  net::HttpClientRequest request;
  std::string label;
  if (existing) {
    request.method = "PATCH";
    request.url = client.endpoints().upload + "/" + existing->id + "?uploadType=media&fields=id";
    request.headers = {{"Content-Length", "0"}};
    request.body = std::string();
    label = "files.update (empty)";
  } else {
    request.method = "POST";
    request.url = client.endpoints().api + "/files?fields=id";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = new_file_metadata(name, parent_id);
    label = "files.create (empty)";
  }
  auto reply = drive_send(client, [&] { return request; }, drive_options(), label);
  if (!reply) return std::unexpected(reply.error());
  return drive_read_id(*reply, "empty upload");
}

// Turns the last byte held into the next one to send: "bytes=0-1048575" gives 1048576. No header
// means that the session holds nothing yet, which is 0.
std::expected<std::uint64_t, std::string> parse_probe_range(const std::optional<std::string>& range) {
  if (!range) return 0;
  const auto dash = range->rfind('-');
  const std::string_view last = dash == std::string::npos ? std::string_view(*range) : std::string_view(*range).substr(dash + 1);
  const auto n = core::env::parse_u64(last);
  // The largest value is refused because adding 1 would wrap it to 0.
  if (!n || *n == std::numeric_limits<std::uint64_t>::max())
    return std::unexpected("unparseable Range header on the status probe: " + *range);
  return *n + 1;
}

// The file is opened and measured before Drive is asked for anything, so an unreadable file leaves
// no folder or session behind. The size taken then holds for the whole upload: bytes appended
// later are not sent, and a file that has become shorter is an error.
std::expected<std::string, std::string> drive_upload_file(const DriveClient& client, const fs::path& local,
                                                          std::string_view drive_path, const Progress& progress) {
  const std::string path = strip_slashes(drive_path);
  const auto [folder, name] = s3::split_key_name(path);
  if (name.empty()) return std::unexpected(std::string("no object key given"));
  const int raw = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return std::unexpected("open " + local.string() + ": " + errno_text(errno));
  Fd file(raw);
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return std::unexpected("open " + local.string() + ": " + errno_text(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (progress) progress(0, size);

  auto folder_id = drive_ensure_folder(client, folder, true);
  if (!folder_id) return std::unexpected(folder_id.error());
  if (!*folder_id) return std::unexpected(std::string("could not create the destination folder"));
  // Drive allows several files of one name in a folder, so without this lookup a repeated upload
  // would add a second file instead of replacing the content.
  auto existing = drive_find_child(client, **folder_id, name, DriveKind::File);
  if (!existing) return std::unexpected(existing.error());

  // The common end of each successful route: it stores the id under the path without outer slashes
  // and reports full progress.
  auto done = [&](std::string id) -> std::expected<std::string, std::string> {
    client.folder_cache_insert(path, id, false);
    if (progress) progress(size, size);
    return id;
  };
  // For an empty file size - 1 would wrap around to 18446744073709551615 in the Content-Range, so
  // it never reaches the loop below.
  if (size == 0) {
    auto id = drive_upload_empty(client, **folder_id, name, *existing);
    if (!id) return std::unexpected(id.error());
    return done(std::move(*id));
  }
  auto session = drive_start_resumable_upload(client, *existing ? std::optional<std::string>((*existing)->id) : std::nullopt,
                                              **folder_id, name, size);
  if (!session) return std::unexpected(session.error());

  const auto& timings = client.timings();
  auto wait = timings.upload_retry_wait;
  std::uint64_t offset = 0;
  // Each round sends the rest of the file and, if that fails, waits, asks the session for its
  // position and goes on from there. With upload_retries at 3 there are up to 4 attempts, with
  // waits of w, 2w and 4w between them. Only a return leaves the loop.
  for (int attempt = 0;; ++attempt) {
    // The attempt before left the descriptor wherever its last chunk ended, which can be past the
    // offset to resume from.
    if (::lseek(file.fd, static_cast<off_t>(offset), SEEK_SET) < 0)
      return std::unexpected("read " + local.string() + ": " + errno_text(errno));
    std::atomic<std::uint64_t> sent{0};
    // The body and its counter are new for each attempt. The request holds a reference to the
    // body, so the body has to live until fetch returns.
    UploadBody body{file.fd, size - offset, &sent, {}, 0, {}};
    net::HttpClientRequest put;
    put.method = "PUT";
    put.url = *session;
    // Both ends are inclusive: with a size of 1000 and an offset of 400 this is "bytes
    // 400-999/1000" for a body of 600 bytes.
    put.headers = {{"Content-Range", "bytes " + std::to_string(offset) + "-" + std::to_string(size - 1) + "/" +
                                         std::to_string(size)}};
    put.body_length = size - offset;
    put.body_source = [&body](char* buffer, std::size_t capacity) { return body.fill(buffer, capacity); };
    // No time limit for the content, however large; an attempt whose bytes stop moving ends.
    auto options = drive_options(kNoTimeLimit);
    StallWatch watch(timings.stall_limit, offset);
    // The client calls this during the transfer, and false ends the attempt. The position passed
    // on is the resume offset plus this attempt's bytes, so progress covers the whole file.
    options.watch = [&](const net::HttpClientOptions::Transfer&) {
      return watch.tick(std::min(offset + sent.load(), size), [&](std::uint64_t done) {
        if (progress) progress(done, size);
      });
    };
    auto reply = client.http().fetch(put, options);
    // The local file cannot give what was announced: no attempt can mend that.
    if (body.error && *body.error == "file shrank while uploading") return std::unexpected(*body.error);
    // Without a reply a read error ends the upload; if the server did answer, its reply is judged
    // below.
    if (body.error && !reply) return std::unexpected("read " + local.string() + ": " + *body.error);
    // Every other outcome but the file's id is a failed attempt, tried again from what the
    // session holds.
    std::string failure;
    if (reply && (reply->status == 200 || reply->status == 201)) {
      auto id = finished_id(*reply, "upload finish");
      if (id) return done(std::move(*id));
      failure = id.error();
    } else if (reply) {
      failure = "upload stream: HTTP " + std::to_string(reply->status) + " " + truncate_text(core::lossy_utf8(reply->body));
    } else {
      // An attempt ended by the watch also comes back as a fetch error, so the watch is asked
      // first to name the real cause.
      failure = watch.stalled() ? std::string(kUploadStalled) : "upload stream: " + reply.error().text;
    }
    if (progress) progress(std::min(offset + sent.load(), size), size);
    // Checked before the wait and the probe, so the last failure is returned at once with its own
    // text.
    if (attempt >= timings.upload_retries) return std::unexpected(failure);
    std::this_thread::sleep_for(wait);
    wait *= 2;
    // Ask the session how much it holds; an answer that says nothing usable leaves the offset.
    net::HttpClientRequest probe;
    probe.method = "PUT";
    probe.url = *session;
    probe.headers = {{"Content-Range", "bytes */" + std::to_string(size)}, {"Content-Length", "0"}};
    probe.body = std::string();
    auto status = client.http().fetch(probe, drive_options(std::chrono::seconds(60)));
    // A probe that fails costs no extra error: the next attempt starts from the offset already
    // known.
    if (!status) continue;
    // The session has everything and only the earlier reply was lost or unreadable, so the upload
    // ends here without sending the bytes again.
    if (status->status == 200 || status->status == 201) {
      auto id = finished_id(*status, "upload status probe");
      if (id) return done(std::move(*id));
      continue;
    }
    // Nothing can be resumed on a session that is gone, and this function opens only one.
    if (status->status == 404 || status->status == 410)
      return std::unexpected(std::string("the upload session expired — retry the upload"));
    // 308 is the answer of a session that still waits for bytes; other statuses say nothing about
    // the position.
    if (status->status != 308) continue;
    auto range = header(*status, "Range");
    if (range && !visible_ascii(*range, false)) range.reset();
    auto next = parse_probe_range(range);
    // The offset can go back as well as forward: if 600 bytes were handed over but the session
    // reports "bytes=0-399", sending resumes at 400. A position beyond the file's size is ignored.
    if (next && *next <= size) offset = *next;
  }
}

// Unlike the file upload, this sends a payload held in memory in a single PUT, with no resuming
// and no second attempt at the content.
std::expected<std::string, std::string> drive_probe_upload(const DriveClient& client, std::string_view path,
                                                           std::string_view payload) {
  const std::string stripped = strip_slashes(path);
  const auto [folder, name] = s3::split_key_name(stripped);
  auto folder_id = drive_ensure_folder(client, folder, true);
  if (!folder_id) return std::unexpected(folder_id.error());
  if (!*folder_id) return std::unexpected(std::string("could not create the destination folder"));
  auto existing = drive_find_child(client, **folder_id, name, DriveKind::File);
  if (!existing) return std::unexpected(existing.error());
  // The range below needs a last byte, which an empty payload does not have.
  if (payload.empty()) return drive_upload_empty(client, **folder_id, name, *existing);
  auto session = drive_start_resumable_upload(client, *existing ? std::optional<std::string>((*existing)->id) : std::nullopt,
                                              **folder_id, name, payload.size());
  if (!session) return std::unexpected(session.error());
  net::HttpClientRequest put;
  put.method = "PUT";
  put.url = *session;
  // The whole payload is one range: 5 bytes are sent as "bytes 0-4/5".
  put.headers = {{"Content-Range", "bytes 0-" + std::to_string(payload.size() - 1) + "/" + std::to_string(payload.size())}};
  put.body = std::string(payload);
  auto reply = client.http().fetch(put, drive_options(std::chrono::seconds(600)));
  if (!reply) {
    // The first letter is left out so that both "Timeout" and "timeout", or "Timed out" and "timed
    // out", match.
    if (reply.error().text.find("imeout") != std::string::npos || reply.error().text.find("imed out") != std::string::npos)
      return std::unexpected(std::string("probe upload timed out"));
    return std::unexpected("probe upload: " + reply.error().text);
  }
  if (reply->status != 200 && reply->status != 201)
    return std::unexpected(http_error_text("probe upload", reply->status, reply->body));
  auto id = finished_id(*reply, "probe upload");
  if (!id) return std::unexpected(id.error());
  client.folder_cache_insert(stripped, *id, false);
  return id;
}

// --- downloads -----------------------------------------------------------------------------

StreamGuard::StreamGuard(const DriveTimings& timings) : timings_(timings), deadline_(runtime::now() + timings.reply_wait) {}

// The callback keeps a pointer to this guard, so the guard must outlive the transfers made with
// these options. A watch already set there is replaced.
void StreamGuard::install(net::HttpClientOptions& options) {
  options.watch = [this](const net::HttpClientOptions::Transfer& t) { return watch(t); };
}

// Called before each request. Attempts that bring no body share one deadline: with a reply wait of
// 60 seconds, failures at 20 and 50 leave the third attempt only 10. After an attempt that did
// stream, the wait starts anew. stall_ is kept, so a stall once found stays final.
void StreamGuard::attempt() {
  if (streamed_) deadline_ = runtime::now() + timings_.reply_wait;
  streamed_ = false;
  answered_ = false;
  seen_ = 0;
}

// Before the reply only the deadline counts; after it, the time since the received count last
// changed. With a stall limit of 30 seconds and the last bytes at second 10, the transfer is
// stopped at the first call from second 40 on.
bool StreamGuard::watch(const net::HttpClientOptions::Transfer& t) {
  const auto now = runtime::now();
  if (!t.answered) {
    if (now < deadline_) return true;
    stall_ = Stall::Reply;
    return false;
  }
  // The first call after the reply starts the stall clock, even if no body byte has come yet.
  if (!answered_ || t.received != seen_) {
    answered_ = true;
    seen_ = t.received;
    moved_ = now;
    return true;
  }
  if (now - moved_ < timings_.stall_limit) return true;
  stall_ = Stall::Body;
  return false;
}

// The deadline is checked here too, because it can pass between two attempts, when no transfer is
// running to notice it.
bool StreamGuard::give_up() const { return stall_ != Stall::None || (!streamed_ && runtime::now() >= deadline_); }

// A passed deadline counts as a stall only if the download failed; a reply that still arrived is
// left to be judged by its content.
std::optional<std::string> StreamGuard::stalled(bool failed) const {
  if (stall_ == Stall::Reply || (failed && !streamed_ && runtime::now() >= deadline_)) return std::string(kReplyStalled);
  if (stall_ == Stall::Body) return std::string(kDownloadStalled);
  return std::nullopt;
}

// Fetches the bytes from start up to but not including end into memory, so end must be greater
// than start. The counter is shared with the caller, who uses its movement to tell whether data
// still flows.
std::expected<std::string, std::string> guarded_ranged_download(const DriveClient& client, const std::string& file_id,
                                                                std::uint64_t start, std::uint64_t end,
                                                                std::atomic<std::uint64_t>& counter,
                                                                const std::function<bool()>& tick) {
  const std::uint64_t wanted = end - start;
  const std::string url = client.endpoints().api + "/files/" + file_id + "?alt=media";
  // HTTP ranges include their last byte: start 0 and end 100 become "bytes=0-99", with 100 bytes
  // wanted.
  const std::string range = "bytes=" + std::to_string(start) + "-" + std::to_string(end - 1);
  std::string buffer;
  bool overlong = false;
  auto options = drive_options(kNoTimeLimit);
  options.body_sink = [&](long, const auto&, std::string_view chunk) {
    // Bytes are counted as they arrive and not taken back when an attempt is repeated, so the
    // total can exceed the file's size.
    counter.fetch_add(chunk.size());
    // A server that ignores the range sends the whole file; stopping at the first excess byte
    // keeps it from being gathered in memory.
    if (buffer.size() + chunk.size() > wanted) {
      overlong = true;
      return false;
    }
    buffer.append(chunk);
    return true;
  };
  // The same tick serves during a transfer and as the give-up test of drive_send. Without a tick
  // neither is set, and no time limit applies.
  std::function<bool()> give_up;
  if (tick) {
    options.watch = [&](const net::HttpClientOptions::Transfer&) { return tick(); };
    give_up = [&] { return !tick(); };
  }
  auto reply = drive_send(
      client,
      [&] {
        // Each attempt asks for the full range again, so bytes left from a broken one must go, or
        // they would count twice.
        buffer.clear();
        buffer.reserve(static_cast<std::size_t>(wanted));
        overlong = false;
        return make_request("GET", url, {{"Range", range}});
      },
      options, "ranged download", give_up);
  // Tested before the reply, because the refusal in the sink can itself surface as a fetch error
  // with a less useful text.
  if (overlong) return std::unexpected(std::string("Drive ignored the byte range — retry with Parallel = 1"));
  if (!reply) return std::unexpected(reply.error());
  // 200 is let through as well; the length checks on both sides decide whether the body fits.
  if (reply->status != 200 && reply->status != 206)
    return std::unexpected("ranged download: HTTP " + std::to_string(reply->status) + " " +
                           truncate_text(core::lossy_utf8(reply->body)));
  if (buffer.size() < wanted)
    return std::unexpected("ranged download: got " + std::to_string(buffer.size()) + " bytes of the " +
                           std::to_string(wanted) + " requested");
  return buffer;
}

namespace {

// The whole file in one stream into `part`: the reply must come within the reply wait, and
// each next chunk of its body within the stall limit.
std::expected<void, std::string> single_stream(const DriveClient& client, const std::string& id, std::uint64_t size,
                                               const s3::PendingFile& part, const Progress& progress,
                                               const std::atomic<bool>* cancel) {
  // Both the count of bytes received in this attempt and the place where the next chunk is
  // written.
  std::uint64_t written = 0;
  std::optional<std::string> write_error;
  bool overlong = false;
  const auto cancelled = [cancel] { return cancel != nullptr && cancel->load(); };
  StreamGuard guard(client.timings());
  auto options = drive_options(kNoTimeLimit);
  guard.install(options);
  // The guard's watch is moved into this wrapper, so install has to come first. Cancelling thus
  // takes effect even while no data arrives.
  options.watch = [&cancelled, watch = std::move(options.watch)](const net::HttpClientOptions::Transfer& t) {
    return !cancelled() && watch(t);
  };
  options.body_sink = [&](long, const auto&, std::string_view chunk) {
    if (cancelled()) return false;
    guard.body();
    // Checked before writing, so the temporary file never grows past the expected size.
    if (written + chunk.size() > size) {
      overlong = true;
      return false;
    }
    if (auto w = part.write_at(written, chunk); !w) {
      write_error = w.error();
      return false;
    }
    written += chunk.size();
    if (progress) progress(written, size);
    return true;
  };
  const std::string url = client.endpoints().api + "/files/" + id + "?alt=media";
  auto reply = drive_send(
      client,
      [&] {
        // The request carries no range, so each attempt starts over at byte 0, and what an earlier
        // one wrote is cut off.
        guard.attempt();
        written = 0;
        (void)::ftruncate(part.fd(), 0);
        return make_request("GET", url);
      },
      options, "download", [&] { return guard.give_up() || cancelled(); });
  // Cancelling, a stall, a write error and an overlong body all make the client stop, so these
  // causes are looked at before the general fetch error.
  if (cancelled()) return std::unexpected(std::string(kDownloadCancelled));
  if (auto stalled = guard.stalled(!reply)) return std::unexpected(*stalled);
  if (write_error) return std::unexpected(*write_error);
  if (overlong) return std::unexpected("download: the body is longer than the file's size of " + std::to_string(size) + " bytes");
  if (!reply) return std::unexpected(reply.error());
  if (reply->status < 200 || reply->status > 299) return std::unexpected(http_error_text("download", reply->status, reply->body));
  // A success status does not prove that the body was complete, so the length is compared last.
  if (written != size)
    return std::unexpected("download: got " + std::to_string(written) + " bytes of the " + std::to_string(size) +
                           " expected");
  return {};
}

// Ranges of kRangeLength, up to `parallelism` at once, each written at its place in `part`.
// The shared byte counter is the stall check: unchanged for the stall limit, every range stops.
std::expected<void, std::string> parallel_ranges(const DriveClient& client, const std::string& id, std::uint64_t size,
                                                 const s3::PendingFile& part, const Progress& progress,
                                                 std::size_t parallelism, const std::atomic<bool>* cancel) {
  // Rounded up: with a range length of 8 and a size of 20 this gives 3 ranges, the last one 4
  // bytes long.
  const std::uint64_t ranges = (size + kRangeLength - 1) / kRangeLength;
  std::atomic<std::uint64_t> counter{0};
  std::mutex mutex;  // the watch, the progress callback and the errors
  StallWatch watch(client.timings().stall_limit, 0);
  std::optional<std::pair<std::uint64_t, std::string>> first_error;  // (range, text)
  // The start value is above every index, so it means that no range was stopped.
  std::uint64_t first_stopped = ranges;                              // lowest range the stall stopped
  const auto cancelled = [cancel] { return cancel != nullptr && cancel->load(); };
  // All running ranges call this, so one watch sees their joint movement: a slow range is not
  // stopped while others still bring bytes.
  const std::function<bool()> tick = [&] {
    if (watch.stalled() || cancelled()) return false;
    std::lock_guard lock(mutex);
    // Repeated attempts count their bytes again, so the counter is capped at the size before it is
    // shown as progress.
    return watch.tick(std::min(counter.load(), size), [&](std::uint64_t done) {
      if (progress) progress(done, size);
    });
  };
  runtime::parallel_for(static_cast<std::size_t>(ranges), parallelism, [&](std::size_t i, std::size_t) {
    {
      std::lock_guard lock(mutex);
      // After a failure no new range is fetched. Ranges already running are stopped by a stall or
      // by cancelling, but not by another range's error.
      if (first_error || watch.stalled() || cancelled()) return;
    }
    const std::uint64_t start = i * kRangeLength;
    const std::uint64_t end = std::min(start + kRangeLength, size);
    auto bytes = guarded_ranged_download(client, id, start, end, counter, tick);
    // Written without the lock: the ranges do not overlap, and the others need not wait for the
    // disk.
    std::expected<void, std::string> written =
        bytes ? part.write_at(start, *bytes) : std::expected<void, std::string>(std::unexpected(bytes.error()));
    std::lock_guard lock(mutex);
    // A failure once the watch has stalled is taken as the stall's effect and only its index is
    // kept. If the stall stopped range 2, an error in range 5 gives way to it, while one in range
    // 1 is reported first.
    if (!written && watch.stalled()) first_stopped = std::min<std::uint64_t>(first_stopped, i);
    else if (!written && (!first_error || first_error->first > i)) first_error = std::pair(i, written.error());
  });
  if (cancelled()) return std::unexpected(std::string(kDownloadCancelled));
  // An error is reported in range order: a stall in an earlier range comes first.
  if (first_error && first_error->first < first_stopped) return std::unexpected(first_error->second);
  if (watch.stalled()) return std::unexpected(std::string(kDownloadStalled));
  return {};
}

}  // namespace

// For callers that fetch a single range. The counter may already hold bytes from elsewhere, so the
// watch starts from its present value and not from 0.
std::expected<std::string, std::string> drive_ranged_download(const DriveClient& client, const std::string& file_id,
                                                              std::uint64_t start, std::uint64_t end,
                                                              std::atomic<std::uint64_t>& counter) {
  // Alone, a range is its own stall check, over the counter it adds to.
  StallWatch watch(client.timings().stall_limit, counter.load());
  auto bytes = guarded_ranged_download(client, file_id, start, end, counter,
                                       [&] { return watch.tick(counter.load(), [](std::uint64_t) {}); });
  // A stopped transfer would otherwise be reported as an ordinary fetch failure.
  if (!bytes && watch.stalled()) return std::unexpected(std::string(kDownloadStalled));
  return bytes;
}

// Resolves the path, asks for the size, fetches into a temporary file and commits it. Any failure
// before the commit returns early and leaves an existing local file as it was. parallelism is an
// upper limit that counts only for files longer than one range.
std::expected<void, std::string> drive_download(const DriveClient& client, std::string_view path, const fs::path& local,
                                                const Progress& progress, std::size_t parallelism,
                                                const std::atomic<bool>* cancel, s3::PlacementGate* gate) {
  auto id = drive_resolve_path(client, path, DriveKind::File);
  if (!id) return std::unexpected(id.error());
  if (!*id) return std::unexpected("no such file in Drive: " + std::string(path));
  const std::string meta_url = client.endpoints().api + "/files/" + **id + "?fields=id,name,mimeType,size,modifiedTime";
  auto meta_reply = drive_send(client, [&] { return make_request("GET", meta_url); }, drive_options(), "files.get");
  if (!meta_reply) return std::unexpected(meta_reply.error());
  auto meta = drive_read_meta(*meta_reply, "files.get");
  if (!meta) return std::unexpected(meta.error());
  // The size decides how to fetch and is what the received length is checked against, so a file
  // without one cannot be downloaded here.
  const auto size = size_bytes(*meta);
  if (!size)
    return std::unexpected(std::string(
        "this is a Google-native document (Docs/Sheets/…) with no binary content — download it from Google Drive itself"));
  if (progress) progress(0, *size);

  // Bytes go to a temporary file beside `local`, renamed over it only once complete.
  auto part = s3::PendingFile::create(local);
  if (!part) return std::unexpected(part.error());
  // A file of exactly one range length still goes as a single stream, so the parallel route has at
  // least two ranges to share out.
  auto fetched = *size < kRangeLength + 1 || parallelism < 2
                     ? single_stream(client, **id, *size, *part, progress, cancel)
                     : parallel_ranges(client, **id, *size, *part, progress, parallelism, cancel);
  if (!fetched) return fetched;
  // The last point at which cancelling counts; it covers a request that came after the final byte.
  if (cancel != nullptr && cancel->load()) return std::unexpected(std::string(kDownloadCancelled));
  if (auto committed = part->commit(gate); !committed) return committed;
  // Full progress is reported once more after the commit, when the file is in place under its own
  // name.
  if (progress) progress(*size, *size);
  return {};
}

}  // namespace nilvo::drive

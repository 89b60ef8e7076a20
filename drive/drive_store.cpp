/*
 * Serves object-store calls with Drive requests: a slash-separated key is first resolved to a
 * Drive id, and reading metadata, downloading or deleting then works on that id. The store's one
 * piece of state is its client, whose folder cache links these calls: a listing fills it, a later
 * look-up can be answered from it, and a deletion drops the path again. Failures travel back as
 * error text in std::expected, mostly passed on unchanged from the helper that met them.
 * open_drive_store builds a store from the OAuth configuration and a saved refresh token, and a
 * bad token shows up only when a later call such as check() uses it.
 */
#include "drive/drive_store.hpp"

#include "core/text.hpp"
#include "drive/stall_guard.hpp"

namespace nilvo::drive {

namespace {

std::string strip_slashes(std::string_view path) { return std::string(core::trim(path, "/")); }

std::expected<FileMeta, std::string> file_meta(const DriveClient& client, const std::string& key) {
  // Two levels of failure: the outer expected holds a request error, the inner optional is empty
  // when nothing lies at the path. Asking for DriveKind::File makes a folder at the key count as
  // no such object.
  auto id = drive_resolve_path(client, key, DriveKind::File);
  if (!id) return std::unexpected(id.error());
  if (!*id) return std::unexpected(key + ": no such object");
  const std::string url = client.endpoints().api + "/files/" + **id + "?fields=id,name,mimeType,size,modifiedTime";
  auto reply = drive_send(client, [&] { return make_request("GET", url); }, drive_options(), "files.get");
  if (!reply) return std::unexpected(reply.error());
  return drive_read_meta(*reply, "files.get");
}

}  // namespace

std::expected<void, std::string> DriveStore::check() const {
  // The address is thrown away; a successful answer is the whole test.
  auto email = drive_about(client_);
  if (!email) return std::unexpected(email.error());
  return {};
}

std::expected<s3::ObjectInfo, std::string> DriveStore::head(const std::string& key) const {
  auto meta = file_meta(client_, key);
  if (!meta) return std::unexpected(meta.error());
  // An item without a size, such as a Google-native document, is reported as 0 bytes here, while
  // read() refuses it.
  return s3::ObjectInfo{size_bytes(*meta).value_or(0), meta->modified_time.value_or("")};
}

std::expected<std::uint64_t, std::string> DriveStore::read(const std::string& key, std::optional<s3::ByteRange> range,
                                                           const s3::ChunkSink& sink) const {
  auto meta = file_meta(client_, key);
  // A download names the missing file as Drive does; head keeps the store's own not-found text.
  if (!meta && s3::is_no_such_object_error(meta.error(), key)) return std::unexpected("no such file in Drive: " + key);
  if (!meta) return std::unexpected(meta.error());
  // Everything below relies on this size: it bounds the range, caps the streamed bytes and decides
  // at the end whether the download is complete.
  const auto size = size_bytes(*meta);
  if (!size)
    return std::unexpected(std::string(
        "this is a Google-native document (Docs/Sheets/…) with no binary content — download it from Google Drive itself"));
  if (range) {
    // Both ends of the range are inclusive. For a 100-byte file 0..99 passes and 0..100 does not;
    // for an empty file every range is refused. Because last is below the size, last + 1 in the
    // call below can't overflow.
    if (range->last < range->first || range->last >= *size)
      return std::unexpected(key + ": the range lies outside the file");
    std::atomic<std::uint64_t> counter{0};
    // The helper takes an exclusive end, so bytes 10..19 are asked for as 10 and 20. The whole
    // range is held in memory and reaches the sink as one chunk.
    auto bytes = drive_ranged_download(client_, meta->id, range->first, range->last + 1, counter);
    if (!bytes) return std::unexpected(bytes.error());
    if (!sink(*bytes)) return std::unexpected("download " + key + ": stopped");
    return bytes->size();
  }
  std::uint64_t delivered = 0;
  bool stopped = false;
  // The request has no overall time limit, since a large file may rightly take long. The guard is
  // what notices a stalled transfer instead, so it has to hear of each attempt and each chunk.
  StreamGuard guard(client_.timings());
  auto options = drive_options(kNoTimeLimit);
  guard.install(options);
  options.body_sink = [&](long, const auto&, std::string_view chunk) {
    guard.body();
    // The size check comes first, so a chunk that would run past the announced size never reaches
    // the sink. With a size of 100 and 90 delivered, a chunk of 20 ends the transfer. Returning
    // false is also how a refusal by the sink is passed on.
    if (delivered + chunk.size() > *size || !sink(chunk)) {
      stopped = true;
      return false;
    }
    delivered += chunk.size();
    return true;
  };
  const std::string url = client_.endpoints().api + "/files/" + meta->id + "?alt=media";
  // A retried attempt would deliver the first bytes again: no retry once bytes went out.
  auto reply = drive_send(
      client_,
      [&] {
        // Second barrier against repeated bytes: should an attempt start after some were
        // delivered, the flag makes the sink below refuse nothing but forces the call to end as
        // stopped rather than as a success.
        if (delivered > 0) stopped = true;
        guard.attempt();
        return make_request("GET", url);
      },
      options, "download", [&] { return stopped || delivered > 0 || guard.give_up(); });
  // The order of these checks picks the message. A stall or a stop can also make the request
  // itself fail, so both are tested before the general transport error, which would hide the real
  // cause.
  if (auto stalled = guard.stalled(!reply)) return std::unexpected(*stalled);
  if (stopped) return std::unexpected("download " + key + ": stopped");
  if (!reply) return std::unexpected(reply.error());
  if (reply->status < 200 || reply->status > 299) return std::unexpected(http_error_text("download", reply->status, reply->body));
  // A reply may end early with a good status; only the count shows that the caller holds a
  // truncated file.
  if (delivered != *size)
    return std::unexpected("download: got " + std::to_string(delivered) + " bytes of the " + std::to_string(*size) +
                           " expected");
  return delivered;
}

std::expected<void, std::string> DriveStore::put(const std::string& key, std::string body) const {
  const std::string path = strip_slashes(key);
  // A folder marker: the folder itself.
  if (body.empty() && (path == ".keep" || path.ends_with("/.keep"))) {
    // "photos/.keep" becomes "photos/", whose trailing slash is stripped further down, and a bare
    // ".keep" becomes the root, which needs no creation. A .keep with content skips this branch
    // and is uploaded as an ordinary file.
    return drive_make_folder(client_, path.substr(0, path.size() - std::string_view(".keep").size()));
  }
  auto id = drive_probe_upload(client_, path, body);
  if (!id) return std::unexpected(id.error());
  return {};
}

std::expected<std::unique_ptr<s3::MultipartWrite>, std::string> DriveStore::start_multipart(const std::string&,
                                                                                            std::uint64_t) const {
  return std::unexpected(std::string("Google Drive takes uploads as resumable sessions, not multipart writes"));
}

std::expected<s3::ListPage, std::string> DriveStore::list(const std::string& prefix, const std::string& delimiter) const {
  // The folder the prefix lies in, and the start of the names in it.
  const auto slash = prefix.rfind('/');
  // For the prefix "a/b/re" the folder is "a/b" and names must start with "re"; for "a/b/" every
  // child matches; without a slash the search starts at the root.
  const std::string folder = slash == std::string::npos ? std::string() : prefix.substr(0, slash);
  if (delimiter == "/") {
    auto id = drive_ensure_folder(client_, folder, false);
    if (!id) return std::unexpected(id.error());
    s3::ListPage page;
    // A folder that does not exist lists as empty, not as an error.
    if (!*id) return page;
    auto children = drive_list(client_, **id);
    if (!children) return std::unexpected(children.error());
    std::vector<s3::ObjectEntry> objects;
    for (const auto& child : *children) {
      const std::string key = folder.empty() ? child.name : folder + "/" + child.name;
      if (!key.starts_with(prefix)) continue;
      // Remembering the id spares a later head, read or remove of this key the walk down its path.
      client_.folder_cache_insert(key, child.id, child.is_folder());
      const std::string modified = child.modified_time.value_or("");
      const auto seconds = s3::rfc3339_seconds(modified);
      if (child.is_folder()) {
        page.common_prefixes.push_back(key + "/");
        if (seconds) page.prefix_modified[key + "/"] = *seconds;
      } else {
        objects.push_back({key, size_bytes(child).value_or(0), {}, modified, seconds.value_or(0)});
      }
    }
    // The folders were collected in the order Drive replied, so they are sorted here. They are
    // already split off, which is why the files are folded with an empty delimiter.
    std::sort(page.common_prefixes.begin(), page.common_prefixes.end());
    auto files = s3::fold_listing(std::move(objects), prefix, {});
    page.objects = std::move(files.objects);
    return page;
  }
  auto walked = drive_walk_folder(client_, folder);
  if (!walked) return std::unexpected(walked.error());
  std::vector<s3::ObjectEntry> objects;
  // The walk yields only paths and sizes, so entries of a recursive listing carry no modification
  // time.
  for (auto& w : *walked) objects.push_back({std::move(w.path), w.size, {}, {}});
  return s3::fold_listing(std::move(objects), prefix, delimiter);
}

namespace {

// The item at `path` deleted and forgotten by the folder cache; false when there is none.
std::expected<bool, std::string> delete_item(const DriveClient& client, const std::string& path) {
  auto id = drive_resolve_path(client, path, DriveKind::Any);
  if (!id) return std::unexpected(id.error());
  if (!*id) return false;
  // The cache entry is dropped only after Drive confirmed the deletion; after a failure the item
  // still exists and its id stays valid.
  if (auto gone = drive_delete(client, **id); !gone) return std::unexpected(gone.error());
  client.folder_cache_forget(path);
  return true;
}

}  // namespace

std::expected<void, std::string> DriveStore::remove(const std::string& key) const {
  // The boolean is ignored on purpose, so removing a missing key succeeds. A key of slashes alone
  // resolves to nothing and deletes nothing.
  auto gone = delete_item(client_, strip_slashes(key));
  if (!gone) return std::unexpected(gone.error());
  return {};
}

std::expected<void, std::string> DriveStore::remove_existing(const std::string& key) const {
  const std::string path = strip_slashes(key);
  auto gone = path.empty() ? std::expected<bool, std::string>(false) : delete_item(client_, path);
  if (!gone) return std::unexpected(gone.error());
  if (!*gone) return std::unexpected("no such file in Drive: " + path);
  return {};
}

std::expected<void, std::string> DriveStore::copy(const std::string&, const std::string&) const {
  return std::unexpected(std::string("copying within Google Drive is not supported — download and upload instead"));
}

std::expected<void, std::string> DriveStore::rename(const std::string& from, const std::string& to) const {
  return drive_move(client_, from, to);
}

std::expected<void, std::string> DriveStore::upload_file(const std::filesystem::path& source, const std::string& key,
                                                         const s3::TransferOptions&, s3::TransferProgress* progress) const {
  std::uint64_t reported = 0;
  auto id = drive_upload_file(client_, source, key, [&](std::uint64_t done, std::uint64_t) {
    // The callback gives a running total while progress->bytes is a sum, so only growth past the
    // highest total is added. Totals of 100, 250, 200, 300 add 100, 150, 0 and 50; a total that
    // falls back, as on a repeated part, is not counted twice.
    if (progress && done > reported) progress->bytes += done - reported;
    reported = std::max(reported, done);
  });
  if (!id) return std::unexpected(id.error());
  return {};
}

std::expected<void, std::string> DriveStore::upload_buffer(const std::string& key, std::string_view data, std::uint64_t,
                                                           std::uint64_t, std::size_t) const {
  auto id = drive_probe_upload(client_, key, data);
  if (!id) return std::unexpected(id.error());
  return {};
}

std::expected<void, std::string> DriveStore::download_file(const std::string& key, const std::filesystem::path& target,
                                                           const s3::TransferOptions& options,
                                                           s3::TransferProgress* progress) const {
  std::uint64_t reported = 0;
  return drive_download(
      client_, key, target,
      [&](std::uint64_t done, std::uint64_t) {
        // The same high-water rule as in upload_file keeps repeated totals from inflating the
        // progress.
        if (progress && done > reported) progress->bytes += done - reported;
        reported = std::max(reported, done);
      },
      options.parallelism, progress ? &progress->cancel : nullptr, options.gate);
}

std::expected<std::shared_ptr<s3::ObjectStore>, std::string> open_drive_store(const s3::Profile&,
                                                                              const std::string& secret) {
  auto config = drive_oauth_config();
  if (!config) return std::unexpected(config.error());
  // Trimmed because a token of blanks must count as missing, and stray whitespace would otherwise
  // become part of the credential.
  const std::string refresh(core::trim_unicode_space(secret));
  if (refresh.empty()) return std::unexpected(std::string("this integration has no Google sign-in yet — edit it and sign in"));
  return std::make_shared<DriveStore>(DriveClient(std::move(*config), refresh, net::make_pooled_curl_http_client()));
}

}  // namespace nilvo::drive

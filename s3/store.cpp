/*
 * Opens the backend that a profile names and moves whole objects between it, memory and local
 * files. connect_profile picks the store through open_store; upload_file and download_object then
 * run on that store, or on a client bound to a local address when interfaces are set. The
 * ObjectStore transfers are built on head, read, put and start_multipart, with send_parts
 * splitting large uploads, while S3Store hands them to its Client. The generic download writes
 * into a PendingFile, which takes the target's name on commit and deletes its temporary file
 * otherwise. Errors travel as texts in std::expected.
 */
#include "s3/store.hpp"
#include "core/placement.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/crypto.hpp"
#include "core/env.hpp"
#include "core/text.hpp"
#include "platform/unique_fd.hpp"
#include "runtime/parallel_for.hpp"
#include "s3/azure_store.hpp"
#include "s3/first_error.hpp"
#include "s3/gcs_store.hpp"
#include "s3/local_store.hpp"
#include "s3/object_check.hpp"
#include "s3/placement_gate.hpp"

namespace nilvo::s3 {
namespace {

std::string errno_text(int err) { return std::generic_category().message(err); }

bool success(long status) { return status >= 200 && status < 300; }

// pread takes its offset as an argument and leaves the descriptor's position alone, so the lanes
// of one upload can share an fd. The loop goes on after short reads and signals until `length`
// bytes are in; a length of 0 returns an empty string without reading.
std::expected<std::string, std::string> pread_all(int fd, std::uint64_t offset, std::uint64_t length,
                                                  const std::filesystem::path& path) {
  std::string data(length, '\0');
  std::uint64_t done = 0;
  while (done < length) {
    const auto n = ::pread(fd, data.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(fmt::format("read {}: {}", path.string(), errno_text(errno)));
    // End of file this early means the source became smaller after its size was taken. Without
    // this exit the loop would spin, since a read of 0 bytes makes no progress.
    if (n == 0) return std::unexpected(fmt::format("read {}: the file shrank during the upload", path.string()));
    done += static_cast<std::uint64_t>(n);
  }
  return data;
}

// Parts of `part` bytes of a `size`-byte source, read by `part_bytes`, sent through `write`.
std::expected<void, std::string> send_parts(
    MultipartWrite& write, std::uint64_t size, std::uint64_t part, std::size_t parallelism,
    const std::function<std::expected<std::string, std::string>(std::uint64_t offset, std::uint64_t length)>& part_bytes,
    TransferProgress* progress) {
  // A part size reported by the writer replaces the caller's; 0 leaves the caller's in force. The
  // floor of 1 on the next line protects the division that follows.
  if (write.part_size() != 0) part = write.part_size();
  part = std::max<std::uint64_t>(part, 1);
  // Rounds up: 12 MiB in parts of 5 MiB gives 3 parts, of 5, 5 and 2 MiB. An empty source still
  // sends one part of length 0.
  const std::uint64_t count = size == 0 ? 1 : (size + part - 1) / part;
  if (count > 10000000) return std::unexpected("too many parts");
  // The smaller of the two limits, held between 1 and 64: a parallelism of 0 still gets one lane,
  // and 200 against a writer's limit of 100 gets 64.
  const std::size_t lanes = std::clamp<std::size_t>(std::min(parallelism, write.max_parallel()), 1, 64);
  FirstError failure;
  runtime::parallel_for(count, lanes, [&](std::size_t i, std::size_t) {
    // After a failure or a cancel the parts not yet begun are skipped, while those under way run
    // to their end.
    if (failure.failed() || (progress && progress->cancel.load())) return;
    const std::uint64_t offset = i * part;
    const std::uint64_t length = std::min(part, size - offset);
    auto bytes = part_bytes(offset, length);
    if (!bytes) return failure.set(bytes.error());
    if (auto put = write.put_part(static_cast<std::uint32_t>(i), offset, std::move(*bytes)); !put)
      return failure.set(put.error());
    if (progress) {
      // Counted after put_part has succeeded, so progress shows bytes the store accepted, not
      // bytes read from the source.
      progress->bytes += length;
      progress->parts_sent += 1;
    }
  });
  if (auto failed = failure.take()) {
    write.abort();
    return std::unexpected(*failed);
  }
  // Cancelled lanes return without setting a failure, so the flag is read again here. Otherwise
  // complete would run although parts were skipped.
  if (progress && progress->cancel.load()) {
    write.abort();
    return std::unexpected("upload cancelled");
  }
  if (auto done = write.complete(static_cast<std::uint32_t>(count), size); !done) {
    write.abort();
    return done;
  }
  return {};
}

// --- S3 multipart through the signed requests of the client ---------------------------------

class S3Multipart final : public MultipartWrite {
 public:
  S3Multipart(std::shared_ptr<const Client> client, std::string key, std::string upload_id)
      : client_(std::move(client)), key_(std::move(key)), upload_id_(std::move(upload_id)) {}

  // S3 numbers parts from 1, so index 0 goes out as part 1. Several lanes may be in here at once:
  // the request is local to the call, and the mutex is taken after the network exchange, for the
  // two maps.
  std::expected<void, std::string> put_part(std::uint32_t index, std::uint64_t, std::string data) override {
    const auto n = index + 1;
    const std::string what = fmt::format("upload {} part {}", key_, n);
    auto request = s3_request("PUT", key_, {{"partNumber", std::to_string(n)}, {"uploadId", upload_id_}},
                              std::nullopt, std::string(kUnsignedPayload));
    // Computed before `data` is moved into the request body, after which the string no longer
    // holds the part.
    const auto checksum = client_->checksum_of(data);
    add_upload_headers(request, checksum);
    request.body = std::move(data);
    auto r = client_->signed_request(request);
    if (!r) return std::unexpected(r.error());
    if (!success(r->status)) return std::unexpected(fmt::format("upload part {}: {}", n, upload_error_text(*r)));
    const auto etag = header_value(*r, "etag");
    // The completion names each part by its ETag, so a part without one fails here and not at the
    // end of the upload.
    if (!etag || etag->empty()) return std::unexpected(what + ": no ETag in the reply");
    std::lock_guard lock(mutex_);
    // The map orders by part number, whatever order the lanes finish in; S3 wants the parts of a
    // completion in ascending order.
    etags_[n] = *etag;
    if (checksum) checksums_[n] = *checksum;
    return {};
  }

  std::expected<void, std::string> complete(std::uint32_t count, std::uint64_t) override {
    std::string doc;
    {
      std::lock_guard lock(mutex_);
      // With a count of 3 and two recorded ETags the completion stops here, before a request is
      // made.
      if (etags_.size() != count) return std::unexpected(fmt::format("complete upload {}: parts missing", key_));
      doc = completion_document(etags_, checksums_);
    }
    // Hashed before `doc` is moved into the request. Unlike the parts, which go out as
    // kUnsignedPayload, this body is covered by its own hash.
    const std::string hash = core::hex_encode(core::sha256(std::string_view(doc)));
    auto r = client_->signed_request(s3_request("POST", key_, {{"uploadId", upload_id_}}, std::move(doc), hash));
    if (!r) return std::unexpected(r.error());
    // S3 can answer a completion with status 200 and an error in the body, so the status alone
    // does not settle it.
    if (auto refused = completion_refusal(*r)) return std::unexpected(*refused);
    return {};
  }

  // The result is dropped: send_parts calls this when it already has an error to return.
  void abort() override { (void)client_->abort_multipart(key_, upload_id_); }

 private:
  std::shared_ptr<const Client> client_;
  std::string key_;
  std::string upload_id_;
  std::mutex mutex_;
  std::map<std::uint32_t, std::string> etags_;
  std::map<std::uint32_t, std::string> checksums_;
};

// A version read by key, each read checked by a head after it (stores that cannot name one).
class CheckedVersion final : public ObjectVersion {
 public:
  // Holds a reference to the store and no share in it, so the store must outlive this version.
  CheckedVersion(const ObjectStore& store, std::string key, ObjectInfo info)
      : ObjectVersion(std::move(info)), store_(store), key_(std::move(key)) {}

  // The range is collected in memory and held back until a head made after the read still shows
  // the size and ETag from the opening. On a mismatch the sink gets nothing. Memory use grows with
  // the range asked for.
  std::expected<std::uint64_t, std::string> read(ByteRange range, const ChunkSink& sink) const override {
    std::string bytes;
    auto got = store_.read(key_, range, [&bytes](std::string_view chunk) {
      bytes.append(chunk);
      return true;
    });
    if (!got) return got;
    auto now = store_.head(key_);
    if (!now || now->size != info().size || now->etag != info().etag) return std::unexpected(object_changed_text(key_));
    if (!sink(bytes)) return std::unexpected(fmt::format("download {}: stopped", key_));
    return *got;
  }

 private:
  const ObjectStore& store_;
  std::string key_;
};

// The bytes of `range` of `key` into `sink`. With `pin`, only that version's: the request asks
// for its ETag (If-Match), and a refused condition (412), a missing object or a reply showing
// another ETag (a server that ignores the condition) or another size is the object changed.
std::expected<std::uint64_t, std::string> ranged_get(const Client& client, const std::string& key, ByteRange range,
                                                     const ChunkSink& sink, const ObjectInfo* pin) {
  if (range.last < range.first) return std::unexpected(fmt::format("download {}: empty range", key));
  // Both ends belong to the range: 0 to 99 is 100 bytes. The check above keeps the subtraction
  // from wrapping around.
  const std::uint64_t want = range.last - range.first + 1;
  auto request = s3_request("GET", key, {}, std::nullopt, std::string(kEmptyPayloadHash), range);
  // Sets the reply's size cap to the length of the range in place of the general limit of the
  // client options.
  request.max_body = static_cast<std::size_t>(std::max<std::uint64_t>(want, 1));
  if (pin && !pin->etag.empty()) request.extra_headers.emplace_back("If-Match", pin->etag);
  auto r = client.signed_request(request);
  if (!r) return std::unexpected(r.error());
  // Under a pin both statuses mean that the opened version is gone. Without one, a 404 goes on to
  // the plain "no such object" text, which is_no_such_object_error recognises.
  if (pin && (r->status == 412 || r->status == 404)) return std::unexpected(object_changed_text(key));
  if (r->status == 404) return std::unexpected(fmt::format("{}: no such object", key));
  if (!success(r->status)) return std::unexpected(http_error_text("download " + key, *r));
  if (pin) {
    // A reply without an ETag passes this test. Quotes are stripped on both sides, so the same tag
    // with and without them counts as equal.
    const auto etag = header_value(*r, "etag");
    if (etag && !pin->etag.empty() && strip_etag_quotes(*etag) != strip_etag_quotes(pin->etag))
      return std::unexpected(object_changed_text(key));
    if (range_reply_error(key, r->status, r->headers, range.first, range.last, pin->size))
      return std::unexpected(object_changed_text(key));
  } else if (r->status == 206) {
    // The slash at the end of the expected start matters: without it, a request for 0-9 would
    // accept a reply that begins "bytes 0-99/".
    const auto content_range = header_value(*r, "content-range");
    if (!content_range || !content_range->starts_with(fmt::format("bytes {}-{}/", range.first, range.last)))
      return std::unexpected(
          fmt::format("download {}: the reply covers another range than {}-{}", key, range.first, range.last));
  } else if (range.first != 0) {
    // A 200 is the whole object: only acceptable when the range is the whole object.
    return std::unexpected(
        fmt::format("download {}: the server did not honour the range {}-{}", key, range.first, range.last));
  }
  // This also settles the 200 reply let through for a range that starts at 0: for 0-99 an object
  // of 100 bytes passes, one of 500 bytes fails.
  if (r->body.size() != want)
    return std::unexpected(
        fmt::format("download {}: got {} of {} bytes at offset {}", key, r->body.size(), want, range.first));
  if (!sink(r->body)) return std::unexpected(fmt::format("download {}: stopped", key));
  return want;
}

class S3Version final : public ObjectVersion {
 public:
  S3Version(std::shared_ptr<const Client> client, std::string key, ObjectInfo info)
      : ObjectVersion(std::move(info)), client_(std::move(client)), key_(std::move(key)) {}

  std::expected<std::uint64_t, std::string> read(ByteRange range, const ChunkSink& sink) const override {
    // Passing info() as the pin ties the read to the version seen at opening; S3Store::read passes
    // null and takes the current one.
    return ranged_get(*client_, key_, range, sink, &info());
  }

 private:
  std::shared_ptr<const Client> client_;
  std::string key_;
};

}  // namespace

// --- ObjectStore: the whole transfers over the primitives --------------------------------------

std::expected<void, std::string> ObjectStore::rename(const std::string& from, const std::string& to) const {
  // Copy first, remove second: a failed copy leaves `from` untouched, and a failed remove returns
  // its error with the object under both keys.
  if (auto copied = copy(from, to); !copied) return copied;
  return remove(from);
}

std::expected<std::unique_ptr<ObjectVersion>, std::string> ObjectStore::open_version(const std::string& key) const {
  // The size and ETag found here are what CheckedVersion compares its later heads with.
  auto info = head(key);
  if (!info) return std::unexpected(info.error());
  return std::make_unique<CheckedVersion>(*this, key, std::move(*info));
}

std::expected<void, std::string> ObjectStore::list_first(const std::string& prefix) const {
  // Fallback that lists one level and discards the page, keeping just success or the error.
  // S3Store overrides it.
  if (auto listed = list(prefix, "/"); !listed) return std::unexpected(listed.error());
  return {};
}

std::expected<std::uint64_t, std::string> ObjectStore::read_range_count(const std::string& key, ByteRange range) const {
  return read(key, range, [](std::string_view) { return true; });
}

std::expected<void, std::string> ObjectStore::upload_buffer(const std::string& key, std::string_view data,
                                                            std::uint64_t single_put_limit, std::uint64_t part_size,
                                                            std::size_t parallelism) const {
  // The limit itself still counts as small: with 8 MiB, exactly 8 MiB goes out in one put and one
  // byte more starts a multipart upload. Empty data goes this way too.
  if (data.size() <= single_put_limit) return put(key, std::string(data));
  auto write = start_multipart(key, data.size());
  if (!write) return std::unexpected(write.error());
  return send_parts(
      **write, data.size(), part_size, parallelism,
      [&](std::uint64_t offset, std::uint64_t length) -> std::expected<std::string, std::string> {
        // `data` is a view, so the caller's buffer must stay valid and unchanged until
        // upload_buffer returns. The lanes copy out their own slices.
        return std::string(data.substr(offset, length));
      },
      nullptr);
}

std::expected<void, std::string> ObjectStore::upload_file(const std::filesystem::path& source, const std::string& key,
                                                          const TransferOptions& options,
                                                          TransferProgress* progress) const {
  platform::UniqueFd fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(fmt::format("open {}: {}", source.string(), errno_text(errno)));
  struct stat st {};
  // Size and type come from the open descriptor, not the path, so another file moved to that name
  // meanwhile does not mix with the one being read.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(fmt::format("open {}: {}", source.string(), errno_text(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("open {}: not a regular file", source.string()));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // A file up to the threshold is read whole into memory and sent in one put. Its bytes are added
  // to the progress in one step after the put, and parts_sent stays unchanged.
  if (size <= options.multipart_threshold.value_or(kStoreSinglePutLimit)) {
    auto bytes = pread_all(fd.get(), 0, size, source);
    if (!bytes) return std::unexpected(bytes.error());
    if (auto put_done = put(key, std::move(*bytes)); !put_done) return put_done;
    if (progress) progress->bytes += size;
    return {};
  }
  auto write = start_multipart(key, size);
  if (!write) return std::unexpected(write.error());
  return send_parts(
      **write, size, options.part_size.value_or(kStorePartSize), options.parallelism,
      [&](std::uint64_t offset, std::uint64_t length) { return pread_all(fd.get(), offset, length, source); }, progress);
}

std::expected<void, std::string> ObjectStore::download_file(const std::string& key, const std::filesystem::path& target,
                                                            const TransferOptions& options,
                                                            TransferProgress* progress) const {
  // The size found here decides on the split and is what the received bytes are checked against.
  // It is asked for before PendingFile::create, so a missing object leaves no new folder or
  // temporary file behind.
  auto info = head(key);
  if (!info) return std::unexpected(info.error());
  auto file = PendingFile::create(target);
  if (!file) return std::unexpected(file.error());
  const std::uint64_t size = info->size;
  // The floor of 64 KiB keeps a tiny part size from causing a flood of requests, and 0 from
  // dividing by zero.
  const std::uint64_t range = std::max<std::uint64_t>(options.part_size.value_or(kS3PartSize), 64 * 1024);
  if (size > range && options.parallelism >= 2) {
    const std::uint64_t count = (size + range - 1) / range;
    FirstError failure;
    runtime::parallel_for(count, options.parallelism, [&](std::size_t i, std::size_t) {
      if (failure.failed() || (progress && progress->cancel.load())) return;
      // With 10 MiB in ranges of 4 MiB there are 3 ranges; the last has first 8388608 and last
      // 10485759, cut off at the object's end.
      const std::uint64_t first = i * range;
      const std::uint64_t last = std::min(size, first + range) - 1;
      std::uint64_t at = first;
      auto got = read(key, ByteRange{first, last}, [&](std::string_view chunk) {
        // Refused before writing: a reply that is too long would otherwise spill into the range of
        // another lane.
        if (at + chunk.size() > last + 1) return false;
        if (auto w = file->write_at(at, chunk); !w) {
          // The disk error is set before the refused chunk makes read return an error of its own,
          // which the code below sets as well.
          failure.set(w.error());
          return false;
        }
        at += chunk.size();
        if (progress) progress->bytes += chunk.size();
        return true;
      });
      if (!got) return failure.set(got.error());
      // A read can succeed and still deliver too little, which would leave a gap in the file.
      if (at != last + 1)
        failure.set(fmt::format("download {}: got {} of {} bytes at offset {}", key, at - first, last - first + 1, first));
    });
    if (auto failed = failure.take()) return std::unexpected(*failed);
  } else {
    std::uint64_t at = 0;
    std::optional<std::string> write_error;
    auto got = read(key, std::nullopt, [&](std::string_view chunk) {
      // `size` is the bound here, as the range's end is in the branch above. An empty object takes
      // this branch too and must deliver 0 bytes.
      if (at + chunk.size() > size) return false;
      if (auto w = file->write_at(at, chunk); !w) {
        write_error = w.error();
        return false;
      }
      at += chunk.size();
      if (progress) progress->bytes += chunk.size();
      return !(progress && progress->cancel.load());
    });
    // Looked at before `got`: a failed write stops the sink, and the read's error would hide the
    // real cause.
    if (write_error) return std::unexpected(*write_error);
    if (!got) return std::unexpected(got.error());
    if (at != size) return std::unexpected(fmt::format("download {}: got {} of {} bytes", key, at, size));
  }
  // In the parallel branch cancelled lanes return without an error and leave gaps in the file.
  // This test keeps such a file from being committed.
  if (progress && progress->cancel.load()) return std::unexpected(fmt::format("download {}: cancelled", key));
  return file->commit(options.gate);
}

// --- S3 -----------------------------------------------------------------------------------------

S3Store::S3Store(std::shared_ptr<const Client> client) : client_(std::move(client)) {}

bool is_no_such_object_error(std::string_view text, std::string_view key) {
  constexpr std::string_view kSuffix = ": no such object";
  // The length must match as well, so a longer text that merely starts with the key and ends in
  // the suffix is refused. For key "a/b" the text has 3 + 16 = 19 characters. The wording must
  // stay in step with ranged_get and streamed_get.
  return text.size() == key.size() + kSuffix.size() && text.starts_with(key) && text.ends_with(kSuffix);
}

std::expected<void, std::string> S3Store::check() const { return client_->bucket_exists(); }

std::expected<ObjectInfo, std::string> S3Store::head(const std::string& key) const {
  auto h = client_->head_object(key);
  if (!h) return std::unexpected(h.error());
  return ObjectInfo{h->size, h->etag, h->modified};
}

std::expected<std::uint64_t, std::string> S3Store::read(const std::string& key, std::optional<ByteRange> range,
                                                        const ChunkSink& sink) const {
  // Without a range the whole body is fetched into memory and reaches the sink as one chunk, even
  // when it is empty.
  if (!range) {
    auto body = client_->get_object(key);
    if (!body) return std::unexpected(body.error());
    if (!sink(*body)) return std::unexpected(fmt::format("download {}: stopped", key));
    return body->size();
  }
  return ranged_get(*client_, key, *range, sink, nullptr);
}

std::expected<std::unique_ptr<ObjectVersion>, std::string> S3Store::open_version(const std::string& key) const {
  auto info = head(key);
  if (!info) return std::unexpected(info.error());
  // The version shares ownership of the client, so it stays usable after this store is gone.
  return std::make_unique<S3Version>(client_, key, std::move(*info));
}

std::expected<void, std::string> S3Store::put(const std::string& key, std::string body) const {
  return client_->put_object(key, std::move(body));
}

std::expected<std::unique_ptr<MultipartWrite>, std::string> S3Store::start_multipart(const std::string& key,
                                                                                    std::uint64_t) const {
  auto id = client_->initiate_multipart(key);
  if (!id) return std::unexpected(id.error());
  return std::make_unique<S3Multipart>(client_, key, std::move(*id));
}

std::expected<ListPage, std::string> S3Store::list(const std::string& prefix, const std::string& delimiter) const {
  return client_->list_objects(prefix, delimiter);
}

std::expected<void, std::string> S3Store::list_first(const std::string& prefix) const {
  return client_->list_first(prefix);
}

std::expected<void, std::string> S3Store::remove(const std::string& key) const { return client_->delete_object(key); }

std::expected<void, std::string> S3Store::copy(const std::string& from, const std::string& to) const {
  return client_->copy_object(from, to);
}

std::expected<void, std::string> S3Store::upload_file(const std::filesystem::path& source, const std::string& key,
                                                      const TransferOptions& options,
                                                      TransferProgress* progress) const {
  // The client runs the transfer itself, so a change to ObjectStore::upload_file or send_parts
  // does not alter this path. The same goes for upload_buffer and download_file below.
  return client_->upload_file(source, key, options, progress);
}

std::expected<void, std::string> S3Store::upload_buffer(const std::string& key, std::string_view data,
                                                        std::uint64_t single_put_limit, std::uint64_t part_size,
                                                        std::size_t parallelism) const {
  return client_->upload_buffer(key, data, single_put_limit, part_size, parallelism);
}

std::expected<void, std::string> S3Store::download_file(const std::string& key, const std::filesystem::path& target,
                                                        const TransferOptions& options,
                                                        TransferProgress* progress) const {
  return client_->download_file(key, target, options, progress);
}

// --- integrations ------------------------------------------------------------------------------

net::HttpClientOptions ConnectOptions::default_http_options() {
  net::HttpClientOptions o;
  // A connection is made within 30 s; an exchange has no time limit of its own, so a large part
  // or range over a slow link is never cut off.
  o.connect_timeout = std::chrono::seconds(30);
  // 2147483647 ms, about 24.8 days.
  o.timeout = std::chrono::milliseconds(0x7fffffff);
  o.max_body = 64ull * 1024 * 1024;
  return o;
}

std::expected<void, std::string> create_profile_bucket(const Profile& profile, std::string secret) {
  const std::string bucket(core::trim_unicode_space(profile.bucket));
  if (bucket.empty()) return std::unexpected(std::string("bucket name is empty"));
  const auto* info = parse_provider_id(profile.provider_id);
  // An unknown provider id is treated as S3 here, whereas connect_profile refuses it.
  const auto kind = info != nullptr ? info->kind : ProviderKind::S3;
  if (kind == ProviderKind::LocalMount) {
    std::error_code ec;
    // A folder that already exists is no error: create_directories then leaves `ec` clear.
    std::filesystem::create_directories(bucket, ec);
    if (ec) return std::unexpected(fmt::format("create folder: {}", ec.message()));
    return {};
  }
  if (kind != ProviderKind::S3)
    return std::unexpected(fmt::format(
        "creating a {} container/bucket isn't supported here \xE2\x80\x94 create it in the provider's console, then connect",
        provider_kind_name(kind)));
  Client client(profile, std::move(secret), nullptr, ConnectOptions::default_http_options());
  return client.create_bucket();
}

std::string backend_not_implemented_text(BackendKind kind) {
  return fmt::format(
      "the {} backend is not implemented yet — pick an S3-compatible, Azure, GCS, Google Drive, or local/mounted "
      "provider",
      provider_kind_name(kind));
}

std::string join_key_prefix(std::string_view prefix, std::string_view name) {
  // An empty prefix adds no slash, so "x" stays "x" and does not become "/x". A prefix must come
  // without a slash at its end, as connect_profile leaves it, or the key gets two in a row.
  if (prefix.empty()) return std::string(name);
  return fmt::format("{}/{}", prefix, name);
}

std::pair<std::string, std::string> split_key_name(std::string_view key) {
  // Cuts at the last slash: "a/b/c" gives "a/b" and "c", "c" gives "" and "c", and "a/" gives "a"
  // and an empty name.
  const auto slash = key.rfind('/');
  if (slash == std::string_view::npos) return {std::string(), std::string(key)};
  return {std::string(key.substr(0, slash)), std::string(key.substr(slash + 1))};
}

namespace {

// A segment a store path can hold as it is: not empty, not "." or "..", no control character.
bool plain_segment(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") return false;
  return std::none_of(segment.begin(), segment.end(), [](char c) {
    // Where char is signed, the bytes of non-ASCII UTF-8 are negative and would count as control
    // characters without this cast.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// A segment that is not plain, escaped so that it is one ordinary name: "%", control characters
// and the dots of "." and ".." as "%XX".
std::string escaped_segment(std::string_view segment) {
  // Dots are escaped just when the whole segment is "." or "..": ".." becomes "%2E%2E" while "a.b"
  // stays. A literal "%" becomes "%25".
  const bool dots = segment == "." || segment == "..";
  std::string out;
  for (const char c : segment) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '%' || (dots && c == '.')) out += fmt::format("%{:02X}", u);
    else out += c;
  }
  return out;
}

}  // namespace

std::string object_path(std::string_view key) {
  // Takes off one slash at either end, then keeps the key as it is if its segments are plain:
  // "/a/b/" gives "a/b". Otherwise the key is rebuilt below: "a//b" gives "a/b", and "../x" gives
  // "%2E%2E/x".
  std::string_view trimmed = key;
  if (trimmed.starts_with('/')) trimmed.remove_prefix(1);
  if (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  if (trimmed.empty()) return {};
  bool plain = true;
  // `<=` lets the loop look at the empty segment after a trailing slash, as in "a/" left over from
  // "a//".
  for (std::size_t start = 0; plain && start <= trimmed.size();) {
    auto end = trimmed.find('/', start);
    if (end == std::string_view::npos) end = trimmed.size();
    plain = plain_segment(trimmed.substr(start, end - start));
    start = end + 1;
  }
  if (plain) return std::string(trimmed);
  // Leniently: the key's non-empty segments, each escaped into one ordinary name.
  std::string out;
  for (std::size_t start = 0; start <= key.size();) {
    auto end = key.find('/', start);
    if (end == std::string_view::npos) end = key.size();
    const auto segment = key.substr(start, end - start);
    if (!segment.empty()) {
      if (!out.empty()) out += '/';
      out += escaped_segment(segment);
    }
    start = end + 1;
  }
  return out;
}

namespace {

std::string trimmed(std::string_view text) { return std::string(core::trim_unicode_space(text)); }

std::expected<std::shared_ptr<ObjectStore>, std::string> open_store(BackendKind kind, const Profile& profile,
                                                                    const std::string& secret,
                                                                    const ConnectOptions& options) {
  switch (kind) {
    case BackendKind::S3: {
      // Works on a copy with spaces trimmed from bucket, endpoint and access key; the secret is
      // passed on as given.
      Profile p = profile;
      p.bucket = trimmed(profile.bucket);
      p.endpoint = trimmed(profile.endpoint);
      p.access_key = trimmed(profile.access_key);
      auto client = std::make_shared<const Client>(std::move(p), secret, options.http_client, options.http);
      return std::make_shared<S3Store>(std::move(client));
    }
    case BackendKind::AzureBlob: return open_azure_store(profile, secret, options);
    case BackendKind::Gcs: return open_gcs_store(profile, secret, options);
    case BackendKind::LocalMount: {
      const std::string folder = trimmed(profile.bucket);
      if (folder.empty()) return std::unexpected("set a folder path");
      std::error_code ec;
      if (!options.make_local_folder) {
        // A missing folder is the missing bucket of this kind: its creation is asked for.
        if (!std::filesystem::exists(std::filesystem::symlink_status(folder, ec))) {
          return std::unexpected(fmt::format("{}: {}", kNoSuchFolderText, folder));
        }
      } else {
        std::filesystem::create_directories(folder, ec);
        if (ec) return std::unexpected(fmt::format("create folder {}: {}", folder, ec.message()));
      }
      auto store = LocalStore::open(folder);
      if (!store) return std::unexpected(store.error());
      return std::shared_ptr<ObjectStore>(std::move(*store));
    }
    case BackendKind::GoogleDrive:
      // Drive is opened through a callback in the options; when none is set, the kind is reported
      // as not implemented.
      if (options.google_drive) return options.google_drive(profile, secret);
      return std::unexpected(backend_not_implemented_text(kind));
    case BackendKind::Other: break;
  }
  return std::unexpected(backend_not_implemented_text(BackendKind::Other));
}

}  // namespace

std::expected<StorageClient, std::string> connect_profile(const Profile& profile, const std::string& secret,
                                                          const ConnectOptions& options) {
  const ProviderInfo* info = parse_provider_id(profile.provider_id);
  if (info == nullptr) return std::unexpected(fmt::format("unknown provider '{}'", profile.provider_id));
  auto store = open_store(info->kind, profile, secret, options);
  if (!store) return std::unexpected(store.error());
  StorageClient out;
  // Spaces go first, since in " /a/b/ " they stand outside the slashes; what remains is "a/b".
  // join_key_prefix relies on this form.
  out.prefix = std::string(core::trim(core::trim_unicode_space(profile.prefix), "/"));
  out.profile = profile;
  // A local folder needs no secret, so none is kept in the connection.
  out.secret = info->kind == BackendKind::LocalMount ? std::string() : secret;
  out.store = std::move(*store);
  out.kind = info->kind;
  return out;
}

std::vector<std::string> parse_interface_addrs(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& text : texts) {
    // An address with an interface suffix is skipped whether or not that interface exists here
    // (the parser reads the suffix of an unknown interface as no scope at all).
    if (text.find('%') != std::string::npos) continue;
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(text, ec);
    // Texts that do not parse are dropped silently. The rest are kept in order in the library's
    // spelling, so "0:0:0:0:0:0:0:1" comes back as "::1".
    if (!ec) out.push_back(address.to_string());
  }
  return out;
}

std::expected<std::vector<BoundClient>, std::string> interface_lanes(const StorageClient& integration) {
  // An empty list is no error: it means that the transfer runs on the store itself. Lanes need
  // configured interfaces, the S3 kind and an actual S3Store behind the pointer.
  const auto* s3 = dynamic_cast<const S3Store*>(integration.store.get());
  if (integration.interfaces.empty() || integration.kind != BackendKind::S3 || s3 == nullptr)
    return std::vector<BoundClient>{};
  auto counters = begin_interface_stats(*integration.interface_stats, integration.interfaces);
  auto clients = s3->client().bound_clients(integration.interfaces);
  if (!clients) return std::unexpected(clients.error());
  std::vector<BoundClient> lanes;
  // Client and counter are paired by position, so both lists must follow the order of
  // integration.interfaces.
  for (std::size_t i = 0; i < clients->size(); ++i) lanes.push_back({(*clients)[i], counters[i]});
  return lanes;
}

namespace {

// The client a transfer over the integration's local addresses runs on, with its lanes in
// `options` (the caller's lanes when it set them, as a folder transfer does once for all its
// files); none when the transfer takes the store's own road.
std::expected<std::optional<std::shared_ptr<const Client>>, std::string> spread_over_interfaces(
    const StorageClient& integration, TransferOptions& options) {
  // The lanes are written into the options passed by reference, where the transfer that follows
  // finds them. Lanes already present are kept and no clients are built.
  if (options.spread.empty()) {
    auto lanes = interface_lanes(integration);
    if (!lanes) return std::unexpected(lanes.error());
    options.spread = std::move(*lanes);
  }
  if (options.spread.empty()) return std::nullopt;
  return options.spread.front().client;
}

}  // namespace

std::expected<void, std::string> upload_file(const StorageClient& integration, const std::filesystem::path& source,
                                             const std::string& key, TransferOptions options,
                                             TransferProgress* progress) {
  // `options` is this call's own copy, so the added lanes do not reach the caller. The result is
  // an error, no client (the store's own transfer) or the first lane's client.
  auto spread = spread_over_interfaces(integration, options);
  if (!spread) return std::unexpected(spread.error());
  if (*spread) return (**spread)->upload_file(source, key, options, progress);
  return integration.store->upload_file(source, key, options, progress);
}

namespace {

// An S3 object in ranges spread over the lanes of `options` (the first lane's client asks for
// its size), into a temporary file renamed over the destination once complete.
std::expected<void, std::string> ranged_download(const Client& first, const std::string& key,
                                                 const std::filesystem::path& destination,
                                                 const TransferOptions& options, TransferProgress* progress) {
  return first.download_file(key, destination, options, progress);
}

}  // namespace

std::expected<void, std::string> download_object(const StorageClient& integration, const std::string& key,
                                                 const std::filesystem::path& destination, TransferOptions options,
                                                 TransferProgress* progress) {
  auto spread = spread_over_interfaces(integration, options);
  if (!spread) return std::unexpected(spread.error());
  // The three stars unwrap the expected, the optional and the shared pointer in turn.
  if (*spread) return ranged_download(***spread, key, destination, options, progress);
  return integration.store->download_file(key, destination, options, progress);
}

ListPage fold_listing(std::vector<ObjectEntry> objects, std::string_view prefix, std::string_view delimiter) {
  // Sorting puts keys with the same common prefix next to each other, which is why comparing with
  // the last one stored is enough to avoid duplicates.
  std::sort(objects.begin(), objects.end(), [](const ObjectEntry& a, const ObjectEntry& b) { return a.key < b.key; });
  ListPage page;
  for (auto& o : objects) {
    if (!o.key.starts_with(prefix)) continue;
    if (!delimiter.empty()) {
      // The search starts behind `prefix`: with delimiter "/" and an empty prefix, "a/1", "a/2"
      // and "b" fold into the common prefix "a/" and the object "b". With prefix "a/", the first
      // two are objects.
      const auto at = o.key.find(delimiter, prefix.size());
      if (at != std::string::npos) {
        std::string common = o.key.substr(0, at + delimiter.size());
        if (page.common_prefixes.empty() || page.common_prefixes.back() != common)
          page.common_prefixes.push_back(std::move(common));
        continue;
      }
    }
    page.objects.push_back(std::move(o));
  }
  return page;
}

std::expected<std::uint64_t, std::string> streamed_get(
    const std::function<std::expected<net::HttpClientResponse, std::string>(const net::HttpClientOptions&)>& send,
    net::HttpClientOptions options, const std::string& key, std::optional<ByteRange> range, const ChunkSink& sink,
    const std::function<std::string(const net::HttpClientResponse&)>& error_text) {
  if (range && range->last < range->first) return std::unexpected(fmt::format("download {}: empty range", key));
  // The status and the range are checked on the first chunk, the lengths at the end.
  std::uint64_t got = 0;
  std::optional<std::string> fault;
  bool checked = false;
  // The lambda refers to locals of this function, so `send` must be done with it when it returns.
  options.body_sink = [&](long status, const std::vector<std::pair<std::string, std::string>>& headers,
                          std::string_view chunk) {
    if (!checked) {
      checked = true;
      if (range) {
        const net::HttpClientResponse head_only{status, headers, {}, {}};
        const auto content_range = header_value(head_only, "content-range");
        // A ranged request needs a 206 with the exact range. A 200 is refused even for a range
        // from 0, where ranged_get would accept a whole object of fitting size.
        if (status != 206 || !content_range ||
            !content_range->starts_with(fmt::format("bytes {}-{}/", range->first, range->last))) {
          fault = fmt::format("download {}: the reply covers another range than {}-{}", key, range->first, range->last);
          return false;
        }
      }
    }
    got += chunk.size();
    // Tested before the sink is called, so the chunk that exceeds the range is not handed on.
    if (range && got > range->last - range->first + 1) {
      fault = fmt::format("download {}: the reply is longer than the range {}-{}", key, range->first, range->last);
      return false;
    }
    if (!sink(chunk)) {
      fault = fmt::format("download {}: stopped", key);
      return false;
    }
    return true;
  };
  auto reply = send(options);
  // Comes before the reply: a sink that returns false breaks off the exchange, and `fault` knows
  // why.
  if (fault) return std::unexpected(*fault);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status == 404) return std::unexpected(fmt::format("{}: no such object", key));
  if (reply->status == 416)
    return std::unexpected(fmt::format("download {}: range {}-{} outside the object", key, range ? range->first : 0,
                                       range ? range->last : 0));
  if (!success(reply->status)) return std::unexpected(error_text(*reply));
  if (range) {
    const std::uint64_t want = range->last - range->first + 1;
    // Also catches a reply without a body, for which the checks on the first chunk did not run.
    if (got != want)
      return std::unexpected(fmt::format("download {}: got {} of {} bytes at offset {}", key, got, want, range->first));
  } else {
    // Without a range the Content-Length is the measure of completeness. A reply that carries none
    // is accepted at the length received.
    const auto length = header_value(*reply, "content-length");
    if (length) {
      const auto size = core::env::parse_u64(*length);
      if (!size) return std::unexpected(fmt::format("download {}: a bad Content-Length", key));
      if (*size != got) return std::unexpected(fmt::format("download {}: got {} of {} bytes", key, got, *size));
    }
  }
  return got;
}

// --- PendingFile ---------------------------------------------------------------------------------

std::expected<PendingFile, std::string> PendingFile::create(const std::filesystem::path& target) {
  std::error_code ec;
  // A bare file name has no parent path and goes into the current directory.
  const auto dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("create {}: {}", dir.string(), ec.message()));
  // Closed when this function returns; create_in keeps a duplicate of its own.
  platform::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return std::unexpected(fmt::format("create {}: {}", dir.string(), errno_text(errno)));
  return create_in(dir_fd.get(), target.filename().string(), target);
}

std::expected<PendingFile, std::string> PendingFile::create_in(int dir_fd, const std::string& name,
                                                               const std::filesystem::path& shown, mode_t mode) {
  // The name is used relative to dir_fd, so a slash or ".." would lead out of that directory.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return std::unexpected(fmt::format("create {}: not a file name", shown.string()));
  // The duplicate belongs to the PendingFile, which closes it; the caller keeps and closes its own
  // descriptor.
  const int own_dir = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (own_dir < 0) return std::unexpected(fmt::format("create {}: {}", shown.string(), errno_text(errno)));
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string temp = core::partial_name(name, core::hex_encode(core::random_bytes(8)), ".nvpart");
    // O_EXCL refuses a name that is already there, so an existing file is not reused. A collision
    // gives EEXIST and another random name, up to 16 tries. The temporary file lies in the
    // target's directory, so the later rename stays within it.
    const int fd = ::openat(own_dir, temp.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) return PendingFile(own_dir, temp, name, shown, fd);
    if (errno != EEXIST) {
      // Saved before close, which may change errno.
      const int err = errno;
      ::close(own_dir);
      return std::unexpected(fmt::format("create {}: {}", shown.string(), errno_text(err)));
    }
  }
  ::close(own_dir);
  return std::unexpected(fmt::format("create a temporary file beside {}", shown.string()));
}

PendingFile::PendingFile(int dir_fd, std::string temp_name, std::string name, std::filesystem::path shown, int fd)
    : dir_fd_(dir_fd), temp_name_(std::move(temp_name)), name_(std::move(name)), shown_(std::move(shown)), fd_(fd) {}

PendingFile::PendingFile(PendingFile&& o) noexcept
    : dir_fd_(std::exchange(o.dir_fd_, -1)),
      temp_name_(std::move(o.temp_name_)),
      name_(std::move(o.name_)),
      shown_(std::move(o.shown_)),
      fd_(std::exchange(o.fd_, -1)) {
  // The object moved from now has no descriptors and no name, so its destructor does nothing.
  o.temp_name_.clear();
}

PendingFile::~PendingFile() {
  if (fd_ >= 0) ::close(fd_);
  if (dir_fd_ >= 0) {
    // A name still set means that no rename has happened, so the temporary file is deleted. This
    // needs dir_fd_ and must come before its close.
    if (!temp_name_.empty()) ::unlinkat(dir_fd_, temp_name_.c_str(), 0);
    ::close(dir_fd_);
  }
}

// pwrite uses no shared file position, so lanes can write separate ranges of one file at the same
// time. Short writes and signals are continued until all of `data` is written.
std::expected<void, std::string> PendingFile::write_at(std::uint64_t offset, std::string_view data) const {
  std::size_t done = 0;
  while (done < data.size()) {
    const auto n = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes does not set errno, so it is reported as EIO; trying again could loop
    // without end.
    if (n <= 0) return std::unexpected(fmt::format("write {}: {}", shown_.string(), errno_text(n < 0 ? errno : EIO)));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, std::string> PendingFile::commit(PlacementGate* gate) {
  // Flushed before the rename, so that after a crash the final name does not stand for data that
  // had not reached the disk. A file can be committed once, since the descriptor is given up next.
  if (::fsync(fd_) != 0) return std::unexpected(fmt::format("flush {}: {}", shown_.string(), errno_text(errno)));
  ::close(std::exchange(fd_, -1));
  const auto rename = [this]() -> std::expected<void, std::string> {
    if (::renameat(dir_fd_, temp_name_.c_str(), dir_fd_, name_.c_str()) != 0)
      return std::unexpected(fmt::format("rename {}: {}", shown_.string(), errno_text(errno)));
    // Tells the destructor that there is nothing left to delete. After a failed rename the name
    // stays set and the temporary file is removed.
    temp_name_.clear();
    return {};
  };
  if (gate == nullptr) return rename();
  std::expected<void, std::string> placed;
  // With a gate the rename runs inside place. A false from it is reported as cancelled, while the
  // rename's own error comes back through `placed`.
  if (!gate->place([&] { placed = rename(); })) return std::unexpected(fmt::format("{}: cancelled", shown_.string()));
  return placed;
}

}  // namespace nilvo::s3

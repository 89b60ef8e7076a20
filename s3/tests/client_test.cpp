// The S3 client against a real S3 server (s3rver on loopback, which checks every signature).
#include "s3/client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "core/crypto.hpp"
#include "s3/tests/support/s3rver.hpp"
#include "s3/tests/support/test_files.hpp"
#include "tests/testkit/ci_skip.hpp"

namespace nilvo::s3 {
namespace {


using testing::random_data;
using testing::read_file;
using testing::write_file;

std::size_t entries_in(const std::filesystem::path& dir) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

class S3ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = testing::S3rver::start();
    if (!server) {
      NILVO_SKIP_UNLESS_CI() << server.error();
    }
    server_ = std::move(*server);
    net::HttpClientOptions http;
    http.max_body = 64 * 1024 * 1024;  // whole-object reads of the test's larger objects
    client_ = std::make_unique<Client>(server_->profile("nilvo-test"), testing::kS3rverKey, nullptr, http);
    auto created = client_->create_bucket();
    ASSERT_TRUE(created) << created.error();
  }

  std::unique_ptr<testing::S3rver> server_;
  std::unique_ptr<Client> client_;
  testkit::ScratchDir dir_{"nilvo-s3-client"};
};

TEST_F(S3ClientTest, ObjectsListingAndErrors) {
  ASSERT_TRUE(client_->bucket_exists());
  ASSERT_TRUE(client_->create_bucket());  // again: already ours
  for (const std::string key : {"a b/c.txt", "a b/d+e=f.txt", "top.txt", "\xc3\xa9t\xc3\xa9/x~y.bin"}) {
    auto put = client_->put_object(key, "data of " + key);
    ASSERT_TRUE(put) << key << ": " << put.error();
  }
  auto got = client_->get_object("a b/d+e=f.txt");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "data of a b/d+e=f.txt");
  auto head = client_->head_object("top.txt");
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(head->size, 15u);

  auto under = client_->list_objects("a b/");
  ASSERT_TRUE(under) << under.error();
  ASSERT_EQ(under->objects.size(), 2u);
  EXPECT_EQ(under->objects[0].key, "a b/c.txt");
  auto top = client_->list_objects("", "/");
  ASSERT_TRUE(top) << top.error();
  EXPECT_EQ(top->objects.size(), 1u);
  EXPECT_EQ(top->common_prefixes.size(), 2u);

  ASSERT_TRUE(client_->delete_object("top.txt"));
  EXPECT_FALSE(client_->head_object("top.txt"));
  auto missing = client_->get_object("top.txt");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("HTTP 404 NoSuchKey"), std::string::npos) << missing.error();

  // s3rver checks the access key (its V4 signature check is not implemented: the signatures
  // themselves are checked against botocore's in sigv4_test).
  auto stranger = server_->profile("nilvo-test");
  stranger.access_key = "NOBODY";
  auto refused = Client(stranger, "x").get_object("a b/c.txt");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("HTTP 403 InvalidAccessKeyId"), std::string::npos) << refused.error();

  auto bad_bucket = server_->profile("Bad_Bucket");
  EXPECT_FALSE(Client(bad_bucket, testing::kS3rverKey).get_object("x"));
}

TEST_F(S3ClientTest, FilesRoundTripThroughPartsAndRanges) {
  TransferOptions options;
  options.part_size = 5 * 1024 * 1024;
  options.multipart_threshold = 6 * 1024 * 1024;
  options.parallelism = 4;
  options.journal_dir = dir_.path() / "journal";
  struct Case {
    std::size_t size;
    const char* key;
  };
  for (const Case c : {Case{0, "empty"}, Case{1000, "small.bin"}, Case{23 * 1024 * 1024 + 17, "big/multi.bin"}}) {
    SCOPED_TRACE(c.key);
    const auto data = random_data(c.size, static_cast<unsigned>(c.size));
    const auto source = dir_.path() / "source";
    write_file(source, data);
    TransferProgress up;
    auto put = client_->upload_file(source, c.key, options, &up);
    ASSERT_TRUE(put) << put.error();
    EXPECT_EQ(up.bytes.load(), c.size);
    EXPECT_EQ(up.parts_sent.load(), c.size > options.multipart_threshold ? 5u : 0u);
    const auto target = dir_.path() / "out" / "target";
    TransferProgress down;
    auto got = client_->download_file(c.key, target, options, &down);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(read_file(target), data);
    EXPECT_EQ(entries_in(target.parent_path()), 1u);  // no temporary file left
  }
  EXPECT_EQ(entries_in(options.journal_dir), 0u);  // finished uploads drop their journals

  // A failed download leaves an existing file as it was, and no temporary file.
  const auto keep = dir_.path() / "out" / "target";
  auto failed = client_->download_file("no/such/key", keep, options);
  ASSERT_FALSE(failed);
  EXPECT_EQ(read_file(keep).size(), 23u * 1024 * 1024 + 17);
  EXPECT_EQ(entries_in(keep.parent_path()), 1u);
}

// The shared client with a count of the bytes each request and reply held in memory.
class CountingHttp final : public net::HttpClient {
 public:
  std::expected<net::HttpClientResponse, net::HttpClientError> fetch(const net::HttpClientRequest& request,
                                                                     const net::HttpClientOptions& options) override {
    auto r = inner_->fetch(request, options);
    std::lock_guard lock(mutex_);
    largest_request = std::max(largest_request, request.body ? request.body->size() : 0);
    if (r) largest_reply = std::max(largest_reply, r->body.size());
    streamed_bytes += request.body_source ? request.body_length : 0;
    heads += request.method == "HEAD" ? 1 : 0;
    return r;
  }
  std::mutex mutex_;
  std::size_t largest_request = 0, largest_reply = 0;
  std::uint64_t streamed_bytes = 0;
  std::size_t heads = 0;

 private:
  std::shared_ptr<net::HttpClient> inner_ = net::make_curl_http_client();
};

TEST_F(S3ClientTest, PartsAndRangesGoStraightBetweenFileAndNetwork) {
  auto counting = std::make_shared<CountingHttp>();
  Client client(server_->profile("nilvo-test"), testing::kS3rverKey, counting);
  TransferOptions options;
  options.part_size = 5 * 1024 * 1024;
  options.multipart_threshold = 6 * 1024 * 1024;
  options.parallelism = 3;
  options.journal_dir = dir_.path() / "journal";
  const std::size_t size = 27 * 1024 * 1024 + 5;  // six parts and ranges, the last one short
  const auto data = random_data(size, 7);
  const auto source = dir_.path() / "streamed-source";
  write_file(source, data);
  auto put = client.upload_file(source, "streamed/big.bin", options);
  ASSERT_TRUE(put) << put.error();
  const auto target = dir_.path() / "streamed-out" / "big.bin";
  auto got = client.download_file("streamed/big.bin", target, options);
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(read_file(target) == data);
  EXPECT_EQ(entries_in(target.parent_path()), 1u);
  // Only the small XML documents were held: no part, no range.
  EXPECT_LT(counting->largest_request, 64u * 1024);
  EXPECT_LT(counting->largest_reply, 64u * 1024);
  EXPECT_EQ(counting->streamed_bytes, size);
  // A file under the multipart threshold goes up streamed as one PUT.
  write_file(source, data.substr(0, 3 * 1024 * 1024));
  ASSERT_TRUE(client.upload_file(source, "streamed/small.bin", options));
  EXPECT_LT(counting->largest_request, 64u * 1024);
  auto small = client_->get_object("streamed/small.bin");
  ASSERT_TRUE(small) << small.error();
  EXPECT_TRUE(*small == data.substr(0, 3 * 1024 * 1024));
}

// Every request the shared client sends, kept: method, URL, headers and a small body.
class RecordingHttp final : public net::HttpClient {
 public:
  struct Sent {
    std::string method, url, body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string header(std::string_view name) const {
      for (const auto& [n, v] : headers)
        if (n == name) return v;
      return "";
    }
  };
  std::expected<net::HttpClientResponse, net::HttpClientError> fetch(const net::HttpClientRequest& request,
                                                                     const net::HttpClientOptions& options) override {
    {
      std::lock_guard lock(mutex_);
      sent.push_back({request.method, request.url, request.body.value_or(""), request.headers});
    }
    return inner_->fetch(request, options);
  }
  std::mutex mutex_;
  std::vector<Sent> sent;

 private:
  std::shared_ptr<net::HttpClient> inner_ = net::make_curl_http_client();
};

std::string sha256_b64(std::string_view data) { return core::base64_encode(core::ByteView(core::sha256(data))); }

// With checksums on, the object and every part carry their SHA-256 checksum, signed, and the
// completion lists them; every upload names the object's content type.
TEST_F(S3ClientTest, UploadsCarryChecksumsAndTheObjectContentType) {
  auto recording = std::make_shared<RecordingHttp>();
  auto profile = server_->profile("nilvo-test");
  profile.checksum = true;
  Client client(profile, testing::kS3rverKey, recording);
  TransferOptions options;
  options.part_size = 5 * 1024 * 1024;
  options.multipart_threshold = 6 * 1024 * 1024;
  options.parallelism = 3;
  options.journal_dir = dir_.path() / "journal";
  const auto data = random_data(11 * 1024 * 1024 + 3, 9);  // three parts
  write_file(dir_.path() / "multi", data);
  write_file(dir_.path() / "single", data.substr(0, 4096));
  ASSERT_TRUE(client.upload_file(dir_.path() / "multi", "sum/multi.bin", options));
  ASSERT_TRUE(client.upload_file(dir_.path() / "single", "sum/single.bin", options));
  ASSERT_TRUE(client.upload_buffer("sum/buffer.bin", data, 6 * 1024 * 1024, 5 * 1024 * 1024, 2));

  std::map<std::string, std::string> part_sums;  // URL to checksum
  int initiates = 0, completes = 0;
  for (const auto& r : recording->sent) {
    SCOPED_TRACE(r.method + " " + r.url);
    if (r.method == "PUT" || r.url.ends_with("?uploads=")) {
      EXPECT_EQ(r.header("content-type"), "application/octet-stream");
    }
    if (r.method == "PUT") {
      EXPECT_NE(r.header("x-amz-checksum-sha256"), "");
      EXPECT_NE(r.header("authorization").find("x-amz-checksum-sha256"), std::string::npos) << "the checksum is signed";
      part_sums[r.url] = r.header("x-amz-checksum-sha256");
    }
    if (r.url.ends_with("?uploads=")) {
      ++initiates;
      EXPECT_EQ(r.header("x-amz-checksum-algorithm"), "SHA256");
    }
    if (r.method == "POST" && r.url.find("uploadId=") != std::string::npos) {
      ++completes;
      for (std::size_t i = 0; i < 3; ++i) {
        const auto part = std::string_view(data).substr(i * 5 * 1024 * 1024, 5 * 1024 * 1024);
        EXPECT_NE(r.body.find("<ChecksumSHA256>" + sha256_b64(part) + "</ChecksumSHA256>"), std::string::npos) << r.body;
      }
    }
  }
  EXPECT_EQ(initiates, 2);
  EXPECT_EQ(completes, 2);
  const std::string base = server_->endpoint() + "/nilvo-test/sum/";
  EXPECT_EQ(part_sums[base + "single.bin"], sha256_b64(data.substr(0, 4096)));
  int parts = 0;
  for (const auto& [url, sum] : part_sums) {
    const auto at = url.find("partNumber=");
    if (at == std::string::npos) continue;
    ++parts;
    const auto n = static_cast<std::size_t>(std::stoul(url.substr(at + 11)));
    EXPECT_EQ(sum, sha256_b64(std::string_view(data).substr((n - 1) * 5 * 1024 * 1024, 5 * 1024 * 1024))) << url;
  }
  EXPECT_EQ(parts, 6);
  auto head = client.signed_request(s3_request("HEAD", "sum/multi.bin"));
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(header_value(*head, "content-type").value_or(""), "application/octet-stream");
}

// An object whose stored bytes no longer match its ETag is refused, and nothing is saved.
TEST_F(S3ClientTest, DownloadOfChangedStoredBytesIsRefused) {
  TransferOptions options;
  options.part_size = 64 * 1024;
  options.parallelism = 3;
  const auto data = random_data(300 * 1024 + 1, 11);
  ASSERT_TRUE(client_->put_object("changed.bin", data));
  // s3rver keeps the ETag it computed beside the bytes: the bytes are changed behind its back.
  ASSERT_EQ(server_->alter_stored_bytes(data), 1u);
  const auto target = dir_.path() / "changed-out" / "changed.bin";
  std::filesystem::create_directories(target.parent_path());
  auto got = client_->download_file("changed.bin", target, options);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("download changed.bin: the bytes received do not match the object's checksum (ETag "),
            std::string::npos)
      << got.error();
  EXPECT_EQ(entries_in(target.parent_path()), 0u) << "nothing under the final name, no temporary file";
}

// s3rver gives a multipart object the MD5 of its bytes as its ETag, and stores no checksum: a byte
// changed at rest is refused through the ETag. With a multipart ETag ("md5-N", as real servers
// give) it cannot tell the part size (it answers partNumber=1 for the whole object), so an
// intact object is saved and said once to be unverified.
TEST_F(S3ClientTest, MultipartObjectsOnS3rver) {
  auto profile = server_->profile("nilvo-test");
  profile.checksum = true;
  Client client(profile, testing::kS3rverKey);
  TransferOptions options;
  options.part_size = 5 * 1024 * 1024;
  options.multipart_threshold = 6 * 1024 * 1024;
  options.parallelism = 3;
  options.journal_dir = dir_.path() / "journal";
  const auto data = random_data(11 * 1024 * 1024 + 3, 13);  // three parts
  write_file(dir_.path() / "multi", data);
  ASSERT_TRUE(client.upload_file(dir_.path() / "multi", "mp/multi.bin", options));
  auto head = client.head_object("mp/multi.bin");
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(head->etag.find('-'), std::string::npos) << "s3rver's ETag of a multipart object: " << head->etag;

  // Its stored MD5 as a real server would keep it for three parts.
  std::filesystem::path md5_file;
  for (const auto& e : std::filesystem::recursive_directory_iterator(server_->data_dir()))
    if (e.path().string().ends_with("multi.bin._S3rver_object.md5")) md5_file = e.path();
  ASSERT_FALSE(md5_file.empty());
  std::ofstream(md5_file, std::ios::trunc) << "0123456789abcdef0123456789abcdef-3";
  const auto target = dir_.path() / "mp-out" / "multi.bin";
  std::filesystem::create_directories(target.parent_path());
  TransferProgress progress;
  auto saved = client.download_file("mp/multi.bin", target, options, &progress);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(read_file(target) == data);
  EXPECT_EQ(progress.unverified(), 1u);
  EXPECT_NE(progress.first_unverified()->second.find("does not tell their size"), std::string::npos)
      << progress.first_unverified()->second;
  std::filesystem::remove(target);

  // s3rver's own ETag again, and a byte changed at rest.
  std::filesystem::remove(md5_file);
  ASSERT_TRUE(client.head_object("mp/multi.bin"));  // s3rver computes it anew, from the intact bytes
  ASSERT_EQ(server_->alter_stored_bytes(data), 1u);
  auto refused = client.download_file("mp/multi.bin", target, options);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("do not match the object's checksum (ETag "), std::string::npos) << refused.error();
  EXPECT_EQ(entries_in(target.parent_path()), 0u);
}

// Downloads of listed objects: no HEAD first, each file under its final name only once its
// batch is on disk; a listing's size that no longer holds has the download start over at the
// object's size now; a rename that cannot be done is reported at the end; no temporary file is
// left.
TEST_F(S3ClientTest, ListedDownloadsSkipTheHeadAndLandInBatches) {
  auto counting = std::make_shared<CountingHttp>();
  Client client(server_->profile("nilvo-test"), testing::kS3rverKey, counting);
  const std::vector<std::size_t> sizes{0, 1, 1000, 70 * 1024 + 3};
  std::vector<std::string> data;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    data.push_back(random_data(sizes[i], static_cast<unsigned>(i + 40)));
    ASSERT_TRUE(client.put_object("listed/f" + std::to_string(i), data.back()));
  }
  const auto out = dir_.path() / "listed";
  std::filesystem::create_directories(out / "f3");  // a folder where the last file should go
  DeferredCommits commits(2);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    TransferOptions options;
    options.known_size = sizes[i];
    options.commits = &commits;
    auto got = client.download_file("listed/f" + std::to_string(i), out / ("f" + std::to_string(i)), options);
    ASSERT_TRUE(got) << got.error();
    // The first file of a batch waits for the second.
    EXPECT_EQ(std::filesystem::exists(out / "f0"), i >= 1) << i;
  }
  auto finished = commits.finish();
  ASSERT_FALSE(finished);
  EXPECT_NE(finished.error().find("rename"), std::string::npos) << finished.error();
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(read_file(out / ("f" + std::to_string(i))), data[i]) << i;
  EXPECT_EQ(counting->heads, 0u);
  EXPECT_EQ(entries_in(out), 4u);  // f0, f1, f2 and the folder: no temporary file

  // The object grew, or shrank, after it was listed: the range reply shows it, and the download
  // asks for the size now and fetches the object as it is.
  for (const std::uint64_t listed : {500u, 1500u}) {
    TransferOptions stale;
    stale.known_size = listed;
    auto changed = client.download_file("listed/f2", out / "stale", stale);
    ASSERT_TRUE(changed) << listed << ": " << changed.error();
    EXPECT_EQ(read_file(out / "stale"), data[2]) << listed;
  }
  EXPECT_EQ(counting->heads, 2u);
  EXPECT_EQ(entries_in(out), 5u);
}

// s3rver lists no parts (ListParts is not implemented there): a stopped upload cannot be resumed
// on it, and the next call starts a new one, whose object is whole. (The resume itself, against a
// store that lists its parts, is in multipart_journal_test.)
TEST_F(S3ClientTest, StoppedUploadOnAServerWithoutAPartListingStartsOver) {
  TransferOptions options;
  options.part_size = 5 * 1024 * 1024;
  options.multipart_threshold = 5 * 1024 * 1024;
  options.parallelism = 1;
  options.journal_dir = dir_.path() / "journal";
  const auto data = random_data(8 * 5 * 1024 * 1024 + 3, 7);  // 9 parts
  const auto source = dir_.path() / "source";
  write_file(source, data);

  TransferProgress first;
  std::thread stopper([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (first.parts_sent.load() < 3 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    first.cancel = true;
  });
  auto stopped = client_->upload_file(source, "resume.bin", options, &first);
  stopper.join();
  ASSERT_FALSE(stopped);
  EXPECT_NE(stopped.error().find("cancelled"), std::string::npos) << stopped.error();
  const auto sent_first = first.parts_sent.load();
  ASSERT_GE(sent_first, 3u);
  ASSERT_LT(sent_first, 9u);
  EXPECT_EQ(entries_in(options.journal_dir), 1u);
  EXPECT_FALSE(client_->head_object("resume.bin"));  // nothing under the final name yet

  TransferProgress second;
  auto resumed = client_->upload_file(source, "resume.bin", options, &second);
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(second.parts_reused.load(), 0u);
  EXPECT_EQ(second.parts_sent.load(), 9u);
  EXPECT_EQ(client_->get_object("resume.bin").value(), data);
  EXPECT_EQ(entries_in(options.journal_dir), 0u);
}

// A source changed since its upload stopped (a byte rewritten, its time moved on): the stored
// upload is not resumed; a new one carries the file as it is now.
TEST_F(S3ClientTest, AChangedSourceIsUploadedAfreshNotResumed) {
  TransferOptions options;
  options.part_size = 5 * 1024 * 1024;
  options.multipart_threshold = 5 * 1024 * 1024;
  options.parallelism = 1;
  options.journal_dir = dir_.path() / "journal";
  auto data = random_data(3 * 5 * 1024 * 1024, 9);
  const auto source = dir_.path() / "source";
  write_file(source, data);
  TransferProgress first;
  std::thread stopper([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (first.parts_sent.load() < 1 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    first.cancel = true;
  });
  ASSERT_FALSE(client_->upload_file(source, "changed.bin", options, &first));
  stopper.join();
  ASSERT_EQ(entries_in(options.journal_dir), 1u);
  data[10] = static_cast<char>(data[10] ^ 0x5a);
  write_file(source, data);
  std::filesystem::last_write_time(source, std::filesystem::last_write_time(source) + std::chrono::seconds(2));
  TransferProgress second;
  auto again = client_->upload_file(source, "changed.bin", options, &second);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(second.parts_reused.load(), 0u);
  EXPECT_EQ(second.parts_sent.load(), 3u);
  EXPECT_EQ(client_->get_object("changed.bin").value(), data);
  EXPECT_EQ(entries_in(options.journal_dir), 0u);
}

}  // namespace
}  // namespace nilvo::s3

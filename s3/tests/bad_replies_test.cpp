// Replies a well-behaved server does not send, from a scripted fake: every one ends in a clear
// error, and nothing is left under the final name.
#include <gtest/gtest.h>

#include <fstream>

#include "s3/client.hpp"
#include "s3/journal.hpp"
#include "s3/object_check.hpp"
#include "s3/tests/support/fake_s3.hpp"
#include "tests/testkit/scratch_dir.hpp"

namespace nilvo::s3 {
namespace {

using testing::FakeRequest;
using testing::FakeS3;

constexpr std::size_t kObject = 200 * 1024;  // four ranges of 64 KiB at the smallest range size

std::string object_bytes() {
  std::string s(kObject, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 31 + 7);
  return s;
}

std::pair<std::uint64_t, std::uint64_t> asked_range(const FakeRequest& r) {
  const auto& v = r.headers.at("range");  // bytes=a-b
  const auto dash = v.find('-');
  return {std::stoull(v.substr(6, dash - 6)), std::stoull(v.substr(dash + 1))};
}

std::string ranged(const FakeRequest& r, std::string_view body_override = {}, bool use_override = false,
                   std::string content_range = {}) {
  const auto data = object_bytes();
  const auto [a, b] = asked_range(r);
  const std::string part = use_override ? std::string(body_override) : data.substr(a, b - a + 1);
  if (content_range.empty()) content_range = "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" + std::to_string(kObject);
  return FakeS3::reply(206, part, {{"Content-Range", content_range}});
}

std::string head_ok() { return FakeS3::reply(200, "", {{"Content-Length", std::to_string(kObject)}, {"ETag", "\"x\""}}); }

TEST(S3BadReplies, DownloadsFailOnEveryWrongLength) {
  struct Case {
    const char* name;
    std::function<std::string(const FakeRequest&)> get;  // reply to GET (HEAD answers 200 kObject)
    std::string head_raw;                                // replaces the HEAD reply when set
    const char* error;
  };
  const auto data = object_bytes();
  const std::vector<Case> cases = {
      {"HEAD without a length", nullptr,
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", "did not give the object's length"},
      {"Range ignored", [&](const FakeRequest&) { return FakeS3::reply(200, data); }, "", "did not honour the range"},
      {"short range",
       [&](const FakeRequest& r) {
         const auto [a, b] = asked_range(r);
         return ranged(r, data.substr(a, (b - a + 1) / 2), true);
       },
       "", "got 32768 of 65536 bytes"},
      {"long range",
       [&](const FakeRequest& r) {
         const auto [a, b] = asked_range(r);
         return ranged(r, data.substr(a, b - a + 1) + "extra", true);
       },
       "", "got 65541 of 65536 bytes"},
      {"other range", [&](const FakeRequest& r) { return ranged(r, {}, false, "bytes 0-65535/204800"); }, "",
       "another range"},
      {"dropped mid-body",
       [&](const FakeRequest& r) {
         auto full = ranged(r);
         return full.substr(0, full.size() - 1000);
       },
       "", "request "},
      {"error reply",
       [&](const FakeRequest&) {
         return FakeS3::reply(500, "<Error><Code>InternalError</Code><Message>boom</Message></Error>");
       },
       "", "HTTP 500 InternalError: boom"},
      {"error reply that is not XML", [&](const FakeRequest&) { return FakeS3::reply(503, "<html>busy"); }, "",
       "HTTP 503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeS3 fake([&](const FakeRequest& r) {
      if (r.method == "HEAD") return c.head_raw.empty() ? head_ok() : c.head_raw;
      return c.get(r);
    });
    testkit::ScratchDir dir("nilvo-s3-bad");
    const auto target = dir.path() / "file.bin";
    { std::ofstream(target) << "old"; }
    net::HttpClientOptions http;
    http.timeout = std::chrono::seconds(10);
    Client client(fake.profile(), "secret", nullptr, http);
    TransferOptions options;
    options.part_size = 64 * 1024;
    options.parallelism = 2;
    auto got = client.download_file("obj", target, options);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().find(c.error), std::string::npos) << got.error();
    std::ifstream f(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "old");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  }
}

// An object said to be empty (by its HEAD) is asked for whole before an empty file is saved: a
// HEAD older than the object's bytes gives the object as it is, and a reply whose ETag names
// bytes it does not hold saves nothing.
TEST(S3BadReplies, AnObjectSaidToBeEmptyIsCheckedBeforeItIsSaved) {
  const std::string data(1000, 'd');
  const auto md5_of = [](std::string_view bytes) {
    ObjectDigest digest{ObjectCheck{}};
    digest.update(bytes.data(), bytes.size());
    return "\"" + digest.finish() + "\"";
  };
  struct Case {
    const char* name;
    int stale_heads;           // HEADs that say "0 bytes" before they give the object's size
    std::string get_body;      // what a GET of the whole object holds
    std::string etag;          // the ETag every reply gives
    std::string expected;      // the saved file, or "old" when the download fails
    const char* error;         // part of the error when it fails
  };
  const std::vector<Case> cases = {
      {"an empty object", 99, "", md5_of(""), "", nullptr},
      {"a HEAD older than the bytes", 1, data, md5_of(data), data, nullptr},
      {"an empty reply whose ETag names bytes", 99, "", md5_of(data), "old", "the object changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int heads = 0;
    FakeS3 fake([&](const FakeRequest& r) {
      if (r.method == "HEAD") {
        const bool stale = heads++ < c.stale_heads;
        return FakeS3::reply(200, "", {{"Content-Length", stale ? "0" : std::to_string(c.get_body.size())}, {"ETag", c.etag}});
      }
      if (const auto range = r.headers.find("range"); range != r.headers.end()) {
        const auto [a, b] = asked_range(r);
        return FakeS3::reply(206, c.get_body.substr(a, b - a + 1),
                             {{"Content-Range", "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" +
                                                    std::to_string(c.get_body.size())},
                              {"ETag", c.etag}});
      }
      return FakeS3::reply(200, c.get_body, {{"ETag", c.etag}});
    });
    testkit::ScratchDir dir("nilvo-s3-empty");
    const auto target = dir.path() / "file.bin";
    { std::ofstream(target) << "old"; }
    Client client(fake.profile(), "secret");
    auto got = client.download_file("obj", target, TransferOptions{});
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().find(c.error), std::string::npos) << got.error();
    } else {
      ASSERT_TRUE(got) << got.error();
    }
    std::ifstream f(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), c.expected);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  }
}

TEST(S3BadReplies, ListingsFailOnBadDocuments) {
  struct Case {
    std::string reply;
    const char* error;
  };
  const std::vector<Case> cases = {
      {FakeS3::reply(200, "<ListBucketResult><Contents><Key>k</Key><Si"), "malformed XML"},
      {FakeS3::reply(200, "<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken></NextContinuationToken></ListBucketResult>"),
       "without a continuation token"},
      {FakeS3::reply(200, "<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken>t</NextContinuationToken></ListBucketResult>"),
       "does not advance"},
      {FakeS3::reply(403, "<Error><Code>AccessDenied</Code><Message>no</Message></Error>"), "HTTP 403 AccessDenied: no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Every page is the same: a truncated one repeats its token ("does not advance").
    FakeS3 fake([&](const FakeRequest&) { return c.reply; });
    Client client(fake.profile(), "secret");
    auto listed = client.list_objects("p/");
    ASSERT_FALSE(listed);
    EXPECT_NE(listed.error().find(c.error), std::string::npos) << listed.error();
  }
}

TEST(S3BadReplies, FailedMultipartUploadIsAbortedAndForgotten) {
  for (const bool fail_completion : {false, true}) {
    SCOPED_TRACE(fail_completion ? "completion answers 200 with an Error" : "a part fails");
    int parts = 0;
    FakeS3 fake([&](const FakeRequest& r) {
      if (r.method == "POST" && r.target.find("uploads=") != std::string::npos)
        return FakeS3::reply(200, "<InitiateMultipartUploadResult><UploadId>up-1</UploadId></InitiateMultipartUploadResult>");
      if (r.method == "PUT" && r.target.find("partNumber=") != std::string::npos) {
        const int n = ++parts;
        if (!fail_completion && n == 2) return FakeS3::reply(500, "<Error><Code>InternalError</Code></Error>");
        return FakeS3::reply(200, "", {{"ETag", "\"e" + std::to_string(n) + "\""}});
      }
      if (r.method == "POST") return FakeS3::reply(200, "<Error><Code>InvalidPart</Code><Message>bad</Message></Error>");
      if (r.method == "DELETE") return FakeS3::reply(204, "");
      return FakeS3::reply(400, "");
    });
    testkit::ScratchDir dir("nilvo-s3-mp");
    const auto source = dir.path() / "src";
    { std::ofstream(source) << std::string(11 * 1024 * 1024, 'x'); }
    TransferOptions options;
    options.part_size = 5 * 1024 * 1024;
    options.multipart_threshold = 5 * 1024 * 1024;
    options.parallelism = 1;
    options.journal_dir = dir.path() / "journal";
    Client client(fake.profile(), "secret");
    auto up = client.upload_file(source, "obj", options);
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error(), fail_completion
                              ? "complete multipart error: <Error><Code>InvalidPart</Code><Message>bad</Message></Error>"
                              : "upload part 2: 500 Internal Server Error <Error><Code>InternalError</Code></Error>");
    const auto requests = fake.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().method, "DELETE");
    EXPECT_NE(requests.back().target.find("uploadId=up-1"), std::string::npos);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(options.journal_dir), {}), 0);
  }
}

// A refused or unreadable start of a multipart upload, and a refused whole-object upload, name
// the request, the status with its reason phrase and the server's body.
TEST(S3BadReplies, RefusedUploadsNameTheRequestAndTheStatus) {
  struct Case {
    const char* name;
    std::string initiate_reply;
    std::string put_reply;
    std::size_t size;
    std::string error;
  };
  const std::string denied = "<Error><Code>AccessDenied</Code></Error>";
  const std::vector<Case> cases = {
      {"initiate refused", FakeS3::reply(403, denied), "", 11u << 20, "initiate multipart failed: 403 Forbidden " + denied},
      {"initiate without an id", FakeS3::reply(200, "<InitiateMultipartUploadResult/>"), "", 11u << 20,
       "no UploadId in initiate response"},
      {"whole object refused", "", FakeS3::reply(403, denied), 1000, "upload failed: 403 Forbidden " + denied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeS3 fake([&](const FakeRequest& r) {
      if (r.method == "POST") return c.initiate_reply;
      if (r.method == "PUT") return c.put_reply;
      return FakeS3::reply(204, "");
    });
    testkit::ScratchDir dir("nilvo-s3-refused");
    const auto source = dir.path() / "src";
    { std::ofstream(source) << std::string(c.size, 'x'); }
    TransferOptions options;
    options.part_size = 5 * 1024 * 1024;
    options.multipart_threshold = 5 * 1024 * 1024;
    options.journal_dir = dir.path() / "journal";
    Client client(fake.profile(), "secret");
    auto up = client.upload_file(source, "obj", options);
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error(), c.error);
  }
}

}  // namespace
}  // namespace nilvo::s3

// Replies a well-behaved server does not send, from a scripted fake: every one ends in a clear
// error, and nothing is left under the final name.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "s3/client.hpp"
#include "s3/journal.hpp"
#include "s3/object_check.hpp"
#include "s3/store.hpp"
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

// The texts of a download the server refuses, and what a HEAD of no length or of 0 bytes gives,
// over the local addresses (lanes) and without them: a refused HEAD is "head <key>: <status>",
// a refused range "get range <first>-<last>: <status>" (the first one that fails, ranges going
// one at a time); over lanes an object of 0 bytes (or no length) is saved empty with no GET.
TEST(S3BadReplies, DownloadTexts) {
  const std::string data = object_bytes();  // four ranges of 64 KiB
  const std::string no_length = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* name;
    std::string head;                                    // the HEAD reply, raw
    std::function<std::string(const FakeRequest&)> get;  // nullptr: the bytes of the asked range
    bool lanes;
    std::optional<std::string> error;  // none: the download succeeds and saves `saved`
    std::string saved;
    int gets;  // GETs sent
  };
  const std::vector<Case> cases = {
      {"HEAD refused 404", FakeS3::reply(404, "<Error><Code>NoSuchKey</Code></Error>"), nullptr, false,
       "head obj: 404 Not Found", "old", 0},
      {"HEAD refused 403 over lanes", FakeS3::reply(403, ""), nullptr, true, "head obj: 403 Forbidden", "old", 0},
      {"third range refused", head_ok(),
       [&](const FakeRequest& r) {
         return asked_range(r).first == 131072 ? FakeS3::reply(403, "<Error><Code>AccessDenied</Code></Error>")
                                               : ranged(r);
       },
       true, "get range 131072-196607: 403 Forbidden", "old", 3},
      {"first range refused with an Error document", head_ok(),
       [&](const FakeRequest&) {
         return FakeS3::reply(500, "<Error><Code>InternalError</Code><Message>boom</Message></Error>");
       },
       false, "get range 0-65535: 500 Internal Server Error", "old", 1},
      {"range refused with a page", head_ok(), [&](const FakeRequest&) { return FakeS3::reply(503, "<html>busy"); },
       false, "get range 0-65535: 503 Service Unavailable", "old", 1},
      {"HEAD without a length over lanes", no_length, nullptr, true, std::nullopt, "", 0},
      {"HEAD of 0 bytes over lanes", FakeS3::reply(200, "", {{"Content-Length", "0"}, {"ETag", "\"e\""}}), nullptr,
       true, std::nullopt, "", 0},
      {"HEAD length with a plus", FakeS3::reply(200, "", {{"Content-Length", "+" + std::to_string(kObject)}}),
       nullptr, true, std::nullopt, data, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int gets = 0;
    FakeS3 fake([&](const FakeRequest& r) {
      if (r.method == "HEAD") return c.head;
      ++gets;
      return c.get ? c.get(r) : ranged(r);
    });
    testkit::ScratchDir dir("nilvo-s3-texts");
    const auto target = dir.path() / "file.bin";
    { std::ofstream(target) << "old"; }
    Client client(fake.profile(), "secret");
    TransferOptions options;
    options.part_size = 64 * 1024;
    options.parallelism = 1;
    if (c.lanes) {
      auto lanes = client.bound_clients({"127.0.0.1"});
      ASSERT_TRUE(lanes) << lanes.error();
      options.spread = {BoundClient{lanes->front(), std::make_shared<std::atomic<std::uint64_t>>(0)}};
    }
    auto got = client.download_file("obj", target, options);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.error);
    } else {
      ASSERT_TRUE(got) << got.error();
    }
    EXPECT_EQ(gets, c.gets);
    std::ifstream f(target, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), c.saved);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "no temporary file stays";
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

// A version held for ranged reads asks for its ETag with every range, and takes no reply that
// shows another object: a refused condition, another ETag (a server that ignores the condition),
// another size or a missing object end the reads with the object changed.
TEST(S3BadReplies, AnOpenVersionTakesOnlyRangesOfItself) {
  const auto data = object_bytes();
  const auto whole = std::to_string(kObject);
  struct Case {
    const char* name;
    std::function<std::string(const FakeRequest&)> get;
    bool changed;
  };
  const std::vector<Case> cases = {
      {"the same version", [&](const FakeRequest& r) { return ranged(r); }, false},
      {"the condition refused",
       [](const FakeRequest&) { return FakeS3::reply(412, "<Error><Code>PreconditionFailed</Code></Error>"); }, true},
      {"another ETag",
       [&](const FakeRequest& r) {
         const auto [a, b] = asked_range(r);
         return FakeS3::reply(206, data.substr(a, b - a + 1),
                              {{"Content-Range", "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" + whole},
                               {"ETag", "\"y\""}});
       },
       true},
      {"another size", [&](const FakeRequest& r) { return ranged(r, {}, false, "bytes 0-99/" + std::to_string(kObject + 1)); },
       true},
      {"removed", [](const FakeRequest&) { return FakeS3::reply(404, "<Error><Code>NoSuchKey</Code></Error>"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> conditions;
    FakeS3 fake([&](const FakeRequest& r) {
      if (r.method == "HEAD") return head_ok();
      const auto condition = r.headers.find("if-match");
      conditions.push_back(condition == r.headers.end() ? "<none>" : condition->second);
      return c.get(r);
    });
    S3Store store(std::make_shared<const Client>(fake.profile(), "secret"));
    auto version = store.open_version("obj");
    ASSERT_TRUE(version) << version.error();
    EXPECT_EQ((*version)->info().size, kObject);
    std::string got;
    auto read = (*version)->read(ByteRange{0, 99}, [&](std::string_view chunk) {
      got.append(chunk);
      return true;
    });
    if (c.changed) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), object_changed_text("obj"));
      EXPECT_EQ(got, "") << "nothing of another object is handed on";
    } else {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(got, data.substr(0, 100));
    }
    EXPECT_EQ(conditions, std::vector<std::string>{"\"x\""});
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

// The query of a request target, its pairs sorted as the signature's canonical query sorts them.
std::string sorted_query(const std::string& target) {
  const auto q = target.find('?');
  if (q == std::string::npos) return {};
  std::vector<std::string> pairs;
  std::string rest = target.substr(q + 1);
  for (std::size_t at = 0; at <= rest.size();) {
    const auto amp = rest.find('&', at);
    pairs.push_back(rest.substr(at, amp == std::string::npos ? std::string::npos : amp - at));
    if (amp == std::string::npos) break;
    at = amp + 1;
  }
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& p : pairs) out += (out.empty() ? "" : "&") + p;
  return out;
}

// A store that lists an upload's parts a page at a time. A resumed upload follows the pages
// (each request after the first names the last page's NextPartNumberMarker, unchanged) and sends
// only the parts that no page lists; "True" with a capital T is no "true" and ends the listing.
// A part answered 200 without an ETag keeps the empty ETag, which the completion names as it is.
TEST(S3BadReplies, ResumedUploadsFollowThePagesOfThePartListing) {
  struct Case {
    const char* name;
    const char* truncated;            // the IsTruncated text of a page that is not the last
    bool etags;                       // the store answers a stored part with an ETag
    std::vector<std::string> lists;   // the list requests of the resumed run, their sorted queries
    std::uint32_t resent;             // parts the resumed run sends again
  } cases[] = {
      {"pages followed", "true", true, {"uploadId=up%201", "part-number-marker=5&uploadId=up%201"}, 0},
      {"True ends the listing", "True", true, {"uploadId=up%201"}, 2},
      {"parts without an ETag", "true", false, {"uploadId=up%201", "part-number-marker=5&uploadId=up%201"}, 0},
  };
  constexpr std::size_t kPart = 5u << 20;
  constexpr std::uint32_t kParts = 7;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    std::map<std::uint32_t, std::size_t> stored;  // part number: size
    bool completing_fails = true;                 // the first run ends before its completion
    std::string completion;
    FakeS3 fake([&](const FakeRequest& r) {
      std::lock_guard lock(mutex);
      const std::string q = sorted_query(r.target);
      if (r.method == "POST" && q == "uploads=")
        return FakeS3::reply(200, "<InitiateMultipartUploadResult><UploadId>up 1</UploadId></InitiateMultipartUploadResult>");
      if (r.method == "PUT" && q.find("partNumber=") != std::string::npos) {
        const auto n = static_cast<std::uint32_t>(std::stoul(q.substr(q.find("partNumber=") + 11)));
        stored[n] = r.body.size();
        if (!c.etags) return FakeS3::reply(200, "");
        return FakeS3::reply(200, "", {{"ETag", "\"e" + std::to_string(n) + "\""}});
      }
      if (r.method == "GET") {
        // Five parts a page, from after the marker.
        std::uint32_t after = 0;
        if (const auto m = q.find("part-number-marker="); m != std::string::npos) after = std::stoul(q.substr(m + 19));
        std::string body = "<ListPartsResult><UploadId>up 1</UploadId>";
        std::uint32_t listed = 0, last = after;
        for (const auto& [n, size] : stored) {
          if (n <= after || listed == 5) continue;
          const std::string etag = c.etags ? "&quot;e" + std::to_string(n) + "&quot;" : "";
          body += "<Part><PartNumber>" + std::to_string(n) + "</PartNumber><ETag>" + etag + "</ETag><Size>" +
                  std::to_string(size) + "</Size></Part>";
          ++listed;
          last = n;
        }
        const bool more = stored.upper_bound(last) != stored.end();
        body += std::string("<IsTruncated>") + (more ? c.truncated : "false") + "</IsTruncated>";
        if (more) body += "<NextPartNumberMarker>" + std::to_string(last) + "</NextPartNumberMarker>";
        return FakeS3::reply(200, body + "</ListPartsResult>");
      }
      if (r.method == "POST") {
        if (std::exchange(completing_fails, false)) return std::string();  // no answer at all
        completion = r.body;
        return FakeS3::reply(200, "<CompleteMultipartUploadResult/>");
      }
      return FakeS3::reply(204, "");
    });
    testkit::ScratchDir dir("nilvo-s3-pages");
    const auto source = dir.path() / "src";
    { std::ofstream(source) << std::string(kParts * kPart - 1000, 'p'); }
    TransferOptions options;
    options.part_size = kPart;
    options.multipart_threshold = kPart;
    options.parallelism = 2;
    options.journal_dir = dir.path() / "journal";
    Client client(fake.profile(), "secret");
    ASSERT_FALSE(client.upload_file(source, "obj", options)) << "the first run ends without its completion";
    const auto before = fake.requests().size();
    TransferProgress progress;
    auto resumed = client.upload_file(source, "obj", options, &progress);
    ASSERT_TRUE(resumed) << resumed.error();
    std::vector<std::string> lists;
    std::uint32_t resent = 0;
    const auto requests = fake.requests();
    for (std::size_t i = before; i < requests.size(); ++i) {
      if (requests[i].method == "GET") lists.push_back(sorted_query(requests[i].target));
      if (requests[i].method == "PUT") ++resent;
    }
    EXPECT_EQ(lists, c.lists);
    EXPECT_EQ(resent, c.resent);
    EXPECT_EQ(progress.parts_reused.load(), kParts - c.resent);
    std::string expected = "<CompleteMultipartUpload>";
    for (std::uint32_t n = 1; n <= kParts; ++n)
      expected += "<Part><PartNumber>" + std::to_string(n) + "</PartNumber><ETag>" +
                  (c.etags ? "&quot;e" + std::to_string(n) + "&quot;" : "") + "</ETag></Part>";
    EXPECT_EQ(completion, expected + "</CompleteMultipartUpload>");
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
      {"a status without a reason phrase", "", FakeS3::reply(520, denied), 1000,
       "upload failed: 520 <unknown status code> " + denied},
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

// A bucket that exists already (409) counts as made; a refusal names the status with its
// reason phrase and the server's body, trimmed.
TEST(S3BadReplies, BucketCreationNamesTheStatusOfARefusal) {
  struct Case {
    std::string reply;
    std::optional<std::string> error;  // none: made
  };
  const std::string denied = "<Error><Code>AccessDenied</Code></Error>";
  const std::vector<Case> cases = {
      {FakeS3::reply(200, ""), std::nullopt},
      {FakeS3::reply(409, "<Error><Code>BucketAlreadyOwnedByYou</Code></Error>"), std::nullopt},
      {FakeS3::reply(403, "\n  " + denied + "\n"), "create bucket failed: 403 Forbidden " + denied},
      {FakeS3::reply(520, " busy "), "create bucket failed: 520 <unknown status code> busy"},
      {FakeS3::reply(299, ""), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.substr(0, 13));
    FakeS3 fake([&](const FakeRequest&) { return c.reply; });
    Client client(fake.profile(), "secret");
    auto made = client.create_bucket();
    if (!c.error) {
      EXPECT_TRUE(made) << made.error();
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error(), *c.error);
    }
  }
}

}  // namespace
}  // namespace nilvo::s3

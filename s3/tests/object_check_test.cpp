// What a download's bytes are checked against when its ETag is not their MD5: the digests (known
// vectors, whole and of parts), and downloads from a scripted server that stores a multipart
// object the way a real S3 server does (a multipart ETag, a checksum of the parts' checksums, the
// part size for part 1): a changed byte is refused with nothing saved, an intact object is saved,
// and an object that cannot be checked is saved and said to be unverified.
#include "s3/object_check.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "core/crypto.hpp"
#include "s3/client.hpp"
#include "s3/tests/support/fake_s3.hpp"
#include "tests/testkit/scratch_dir.hpp"

namespace nilvo::s3 {
namespace {

using testing::FakeRequest;
using testing::FakeS3;

TEST(ObjectDigest, KnownVectorsWholeAndInParts) {
  struct Case {
    DigestKind kind;
    bool hex;
    std::uint32_t parts;
    std::uint64_t part_size;
    std::string expected;
  };
  const Case cases[] = {
      {DigestKind::Md5, true, 0, 0, "25f9e794323b453885f5181f1b624d0b"},
      {DigestKind::Sha256, false, 0, 0, "FeKw08M4keuw8e9gnsQZQgwg4yDOlMZfvIwzEkSOsiU="},
      {DigestKind::Sha1, false, 0, 0, "98O8HYCOBHMq32eZZczDTKeuNEE="},
      {DigestKind::Crc32, false, 0, 0, "y/Q5Jg=="},
      {DigestKind::Crc32c, false, 0, 0, "4waSgw=="},
      {DigestKind::Crc64Nvme, false, 0, 0, "rosUhgp5mIg="},
      // Parts of 4, 4 and 1 bytes: the digest of the parts' digests.
      {DigestKind::Md5, true, 3, 4, "393e928fcf5925fcbd3a06aaf20b2d38"},
      {DigestKind::Sha256, false, 3, 4, "RWtJBRAdYQ9Y6rETLya5JMkap8fADJo5biSsdBWQ50E="},
  };
  const std::string data = "123456789";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(digest_name(c.kind)) + " parts " + std::to_string(c.parts));
    for (std::size_t step : {1u, 3u, 9u}) {  // fed in pieces that straddle the part boundaries
      ObjectCheck check;
      check.kind = c.kind;
      check.hex = c.hex;
      check.parts = c.parts;
      check.part_size = c.part_size;
      ObjectDigest digest(check);
      for (std::size_t at = 0; at < data.size(); at += step) digest.update(data.data() + at, std::min(step, data.size() - at));
      EXPECT_EQ(digest.finish(), c.expected) << "step " << step;
    }
  }
}

TEST(ObjectCheck, ReadsEtagsAndStoredChecksums) {
  const ReplyHeaders none;
  EXPECT_TRUE(etag_is_md5("\"25f9e794323b453885f5181f1b624d0b\"", none));
  EXPECT_FALSE(etag_is_md5("\"25f9e794323b453885f5181f1b624d0b-3\"", none));
  EXPECT_EQ(multipart_etag_parts("\"25f9e794323b453885f5181f1b624d0b-25\"", none), 25u);
  EXPECT_EQ(multipart_etag_parts("25f9e794323b453885f5181f1b624d0b-3", none), 3u);
  EXPECT_FALSE(multipart_etag_parts("\"25f9e794323b453885f5181f1b624d0b\"", none));
  EXPECT_FALSE(multipart_etag_parts("\"xyz-3\"", none));
  EXPECT_FALSE(multipart_etag_parts("\"25f9e794323b453885f5181f1b624d0b-0\"", none));
  const ReplyHeaders kms{{"x-amz-server-side-encryption", "aws:kms"}};
  EXPECT_FALSE(etag_is_md5("\"25f9e794323b453885f5181f1b624d0b\"", kms)) << "a key service's ETag is no digest";
  EXPECT_FALSE(multipart_etag_parts("\"25f9e794323b453885f5181f1b624d0b-3\"", kms));

  EXPECT_FALSE(stored_checksum(none));
  auto both = stored_checksum({{"X-Amz-Checksum-CRC32", "y/Q5Jg=="}, {"x-amz-checksum-sha256", "abc=-4"}});
  ASSERT_TRUE(both);
  EXPECT_EQ(both->kind, DigestKind::Sha256) << "the strongest present";
  EXPECT_EQ(both->expected, "abc=");
  EXPECT_EQ(both->parts, 4u);
  EXPECT_FALSE(both->hex);
  auto crc = stored_checksum({{"x-amz-checksum-crc64nvme", "rosUhgp5mIg="}});
  ASSERT_TRUE(crc);
  EXPECT_EQ(crc->parts, 0u);
  EXPECT_EQ(crc->source, "x-amz-checksum-crc64nvme");
}

// --- downloads from a scripted server --------------------------------------------------------

constexpr std::uint64_t kPart = 80 * 1024;
constexpr std::uint64_t kSize = 2 * kPart + 40 * 1024;  // parts of 80, 80 and 40 KiB

std::string object_bytes() {
  std::string s(kSize, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 131 + 17);
  return s;
}

std::string raw_digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

// The digest of the parts' digests, as a multipart upload leaves it.
std::string of_parts(const EVP_MD* md, std::string_view data) {
  std::string joined;
  for (std::uint64_t at = 0; at < data.size(); at += kPart) joined += raw_digest(md, data.substr(at, kPart));
  return raw_digest(md, joined);
}

std::string b64(std::string_view raw) { return core::base64_encode(core::as_bytes(raw)); }
std::string hex(std::string_view raw) { return core::hex_encode(core::as_bytes(raw)); }

struct Stored {
  std::string etag;             // as the server sends it, quoted
  ReplyHeaders checksum;        // the checksum headers of a HEAD with checksum mode
  bool tells_parts = true;      // answers HEAD ?partNumber=1 with the part's length and count
};

std::string respond(const Stored& s, const std::string& served, const FakeRequest& r) {
  const bool part_one = r.target.find("partNumber=1") != std::string::npos;
  if (r.method == "HEAD" && part_one && s.tells_parts)
    return FakeS3::reply(200, "", {{"Content-Length", std::to_string(kPart)}, {"ETag", s.etag}, {"x-amz-mp-parts-count", "3"}});
  if (r.method == "HEAD") {
    ReplyHeaders h{{"Content-Length", std::to_string(kSize)}, {"ETag", s.etag}};
    if (r.headers.contains("x-amz-checksum-mode")) h.insert(h.end(), s.checksum.begin(), s.checksum.end());
    return FakeS3::reply(200, "", h);
  }
  const auto& v = r.headers.at("range");  // bytes=a-b
  const auto dash = v.find('-');
  const auto a = std::stoull(v.substr(6, dash - 6));
  const auto b = std::stoull(v.substr(dash + 1));
  return FakeS3::reply(206, served.substr(a, b - a + 1),
                       {{"ETag", s.etag}, {"Content-Range", "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" +
                                                                std::to_string(kSize)}});
}

TEST(ObjectCheck, MultipartObjectsAreCheckedWhateverTheirEtag) {
  const std::string data = object_bytes();
  std::string flipped = data;
  flipped[kPart + 5] = static_cast<char>(flipped[kPart + 5] ^ 0x01);
  const std::string multipart_etag = "\"" + hex(of_parts(EVP_md5(), data)) + "-3\"";
  const std::string sha256_of_parts = b64(of_parts(EVP_sha256(), data));
  struct Case {
    const char* name;
    Stored stored;
    std::optional<std::string> refusal;  // in the error of the flipped download; none: saved unverified
  };
  const Case cases[] = {
      {"composite SHA-256 checksum",
       {multipart_etag, {{"x-amz-checksum-sha256", b64(of_parts(EVP_sha256(), data)) + "-3"}}},
       "(x-amz-checksum-sha256 "},
      {"whole-object SHA-1 checksum, opaque ETag",
       {"\"opaque\"", {{"x-amz-checksum-sha1", b64(raw_digest(EVP_sha1(), data))}}, false},
       "(x-amz-checksum-sha1 "},
      // A store that leaves the count out of a checksum of parts: the ETag or the checksum's
      // type shows the object is multipart, and the refusal names the checksum as written.
      {"composite SHA-256 checksum without its count, multipart ETag",
       {multipart_etag, {{"x-amz-checksum-sha256", sha256_of_parts}}},
       "(x-amz-checksum-sha256 " + sha256_of_parts + ", SHA-256 of the parts of the data "},
      {"composite SHA-256 checksum without its count, its type told",
       {"\"opaque\"", {{"x-amz-checksum-sha256", sha256_of_parts}, {"x-amz-checksum-type", "COMPOSITE"}}},
       "(x-amz-checksum-sha256 " + sha256_of_parts + ", SHA-256 of the parts of the data "},
      {"full-object checksum of a multipart object",
       {multipart_etag, {{"x-amz-checksum-sha256", b64(raw_digest(EVP_sha256(), data))}, {"x-amz-checksum-type", "FULL_OBJECT"}},
        false},
       "(x-amz-checksum-sha256 " + b64(raw_digest(EVP_sha256(), data)) + ", SHA-256 of the data "},
      {"multipart ETag, parts told", {multipart_etag, {}}, "(ETag "},
      {"multipart ETag, parts not told", {multipart_etag, {}, false}, std::nullopt},
      {"opaque ETag, no checksum", {"\"opaque\"", {}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool changed : {false, true}) {
      SCOPED_TRACE(changed ? "a byte changed at rest" : "intact");
      const std::string& served = changed ? flipped : data;
      FakeS3 fake([&](const FakeRequest& r) { return respond(c.stored, served, r); });
      testkit::ScratchDir dir("nilvo-s3-check");
      const auto target = dir.path() / "obj.bin";
      net::HttpClientOptions http;
      http.timeout = std::chrono::seconds(10);
      Client client(fake.profile(), "secret", nullptr, http);
      TransferOptions options;
      options.part_size = 64 * 1024;  // ranges that do not fall on the part boundaries
      options.parallelism = 2;
      TransferProgress progress;
      auto got = client.download_file("obj", target, options, &progress);
      if (changed && c.refusal) {
        ASSERT_FALSE(got);
        EXPECT_NE(got.error().find("download obj: the bytes received do not match the object's checksum " +
                                   *c.refusal),
                  std::string::npos)
            << got.error();
        EXPECT_NE(got.error().find("nothing was saved"), std::string::npos) << got.error();
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0) << "nothing saved";
        continue;
      }
      ASSERT_TRUE(got) << got.error();
      std::ifstream in(target, std::ios::binary);
      EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == served);
      EXPECT_EQ(progress.unverified(), c.refusal ? 0u : 1u);
      if (!c.refusal) {
        EXPECT_EQ(progress.first_unverified()->first, "obj");
      }
    }
    // The checksum was asked for, in a signed header, only for an ETag that is not the MD5.
    bool asked = false;
    FakeS3 probe([&](const FakeRequest& r) {
      if (r.method == "HEAD" && r.headers.contains("x-amz-checksum-mode")) {
        asked = r.headers.at("x-amz-checksum-mode") == "ENABLED" &&
                r.headers.at("authorization").find("x-amz-checksum-mode") != std::string::npos;
      }
      return respond(c.stored, data, r);
    });
    testkit::ScratchDir dir("nilvo-s3-check");
    Client client(probe.profile(), "secret");
    ASSERT_TRUE(client.download_file("obj", dir.path() / "again.bin", TransferOptions{}));
    EXPECT_TRUE(asked);
  }
}

}  // namespace
}  // namespace nilvo::s3

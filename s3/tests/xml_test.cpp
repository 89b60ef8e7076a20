/*
 * Feeds literal replies to the S3 XML parsers and literal times to rfc3339_seconds, without a
 * server. The first test checks that a full listing is decoded, the second that broken or
 * unexpected documents are refused as a whole, and the third that offsets and calendar limits are
 * applied. Parsers that return std::expected are checked for failure, while parse_error_reply is
 * checked for empty fields.
 */
#include "s3/xml.hpp"

#include <gtest/gtest.h>

namespace nilvo::s3 {
namespace {

TEST(S3Xml, ReadsListingsWithNamespacesAndEscapes) {
  // The second key comes as CDATA followed by plain text, and the pieces must join to "xy". <Name>
  // is an element the parser passes over.
  const std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>b</Name>"
      "<IsTruncated>true</IsTruncated><NextContinuationToken>t+/=</NextContinuationToken>"
      "<Contents><Key>a &amp; b/&lt;c&gt;.txt</Key><Size>12</Size><ETag>&quot;e&quot;</ETag></Contents>"
      "<Contents><Key><![CDATA[x]]>y</Key><Size>0</Size></Contents>"
      "<CommonPrefixes><Prefix>d/</Prefix></CommonPrefixes></ListBucketResult>";
  auto page = parse_list_objects(body);
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->objects.size(), 2u);
  EXPECT_EQ(page->objects[0].key, "a & b/<c>.txt");
  EXPECT_EQ(page->objects[0].size, 12u);
  // The quotes belong to the ETag's value and are kept.
  EXPECT_EQ(page->objects[0].etag, "\"e\"");
  EXPECT_EQ(page->objects[1].key, "xy");
  EXPECT_TRUE(page->truncated);
  EXPECT_EQ(page->next_token, "t+/=");
  EXPECT_EQ(page->common_prefixes, std::vector<std::string>{"d/"});
}

TEST(S3Xml, MalformedTruncatedAndHostileRepliesFail) {
  const std::string good =
      "<ListBucketResult><Contents><Key>k</Key><Size>1</Size></Contents></ListBucketResult>";
  // The uncut document must parse, or the failures below would prove nothing about the cuts.
  ASSERT_TRUE(parse_list_objects(good));
  // The last cut drops only the final '>', and even that must fail.
  for (std::size_t cut = 0; cut < good.size(); ++cut)
    EXPECT_FALSE(parse_list_objects(good.substr(0, cut))) << "cut at " << cut;
  // Besides broken XML, this holds well-formed replies with a bad or absent size, no key, a
  // truncated listing without a token, and another root element.
  const std::vector<std::string> bad = {
      "",
      "not xml",
      "<ListBucketResult><Contents><Key>k</Key><Size>-1</Size></Contents></ListBucketResult>",
      "<ListBucketResult><Contents><Key>k</Key><Size>1x</Size></Contents></ListBucketResult>",
      "<ListBucketResult><Contents><Key>k</Key></Contents></ListBucketResult>",
      "<ListBucketResult><Contents><Size>1</Size></Contents></ListBucketResult>",
      "<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>",
      "<Error><Code>AccessDenied</Code></Error>",
      "<ListBucketResult></ListBucketResult><extra/>",
      "<!DOCTYPE l [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]><ListBucketResult>&b;</ListBucketResult>",
      std::string(100, '<') ,
  };
  for (const auto& b : bad) EXPECT_FALSE(parse_list_objects(b)) << b;
  std::string deep;
  // The tags are never closed, but the depth limit is met before the end of the text, hence the
  // exact message.
  for (int i = 0; i < 100; ++i) deep += "<a>";
  auto too_deep = parse_xml(deep);
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error(), "malformed XML: document nested too deeply");

  EXPECT_FALSE(parse_upload_id("<InitiateMultipartUploadResult></InitiateMultipartUploadResult>"));
  // Part numbers run from 1 to 10000; 0 and 10001 lie just outside.
  EXPECT_FALSE(parse_list_parts("<ListPartsResult><Part><PartNumber>0</PartNumber><Size>1</Size></Part></ListPartsResult>"));
  EXPECT_FALSE(parse_list_parts("<ListPartsResult><Part><PartNumber>10001</PartNumber><Size>1</Size></Part></ListPartsResult>"));
  const auto error = parse_error_reply("<Error><Code>NoSuchKey</Code><Message>gone</Message></Error>");
  EXPECT_EQ(error.code, "NoSuchKey");
  EXPECT_EQ(error.message, "gone");
  // A cut-off error document gives no code at all, not the partial "x".
  EXPECT_TRUE(parse_error_reply("<Error><Code>x").code.empty());
}

TEST(S3Xml, Rfc3339TimesApplyTheirOffset) {
  // The first three name one instant: 14:00 at +02:00 and 09:30 at -02:30 are both 12:00 UTC.
  const struct {
    const char* text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"2024-05-01T12:00:00.000Z", 1714564800},
      {"2024-05-01T14:00:00+02:00", 1714564800},
      {"2024-05-01t09:30:00.5-02:30", 1714564800},
      {"1970-01-01T00:00:00Z", 0},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"2023-02-29T00:00:00Z", std::nullopt},  // no such day
      {"2024-05-01T12:00:00", std::nullopt},   // no offset
      {"2024-05-01 12:00:00Z", std::nullopt},
      {"2024-05-01T12:00:00.Z", std::nullopt},
      {"2024-05-01T12:00:00Zjunk", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339_seconds(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace nilvo::s3

#pragma once
// The one XML reader of S3 replies, on expat: a whole document into a small element tree.
// Namespaces are dropped from element names (ListBucketResult, not
// http://s3.amazonaws.com/doc/2006-03-01/:ListBucketResult). Entity declarations (and so any
// entity expansion) and documents deeper than 64 levels are refused.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::s3 {

struct XmlElement {
  std::string name;
  std::string text;  // character data directly inside the element
  std::vector<XmlElement> children;

  const XmlElement* child(std::string_view name) const;
  // The text of the named child, or empty.
  std::string child_text(std::string_view name) const;
};

// Text for element content or attribute values: & < > " escaped.
std::string escape_xml(std::string_view text);

// "malformed XML: <expat's text> at line L column C" on any fault.
std::expected<XmlElement, std::string> parse_xml(std::string_view document);

// --- S3 reply documents --------------------------------------------------------------------
struct S3ErrorReply {
  std::string code;
  std::string message;
};
// The Error document of a failed request; empty fields when the body is not one.
S3ErrorReply parse_error_reply(std::string_view body);

struct ObjectEntry {
  std::string key;
  std::uint64_t size = 0;
  std::string etag;
  std::string last_modified;
  std::int64_t modified = 0;  // Unix seconds; 0 when the store does not tell
};
struct ListPage {
  std::vector<ObjectEntry> objects;
  std::vector<std::string> common_prefixes;
  // Unix seconds of the common prefixes that are folders of their own with a time (Google
  // Drive's), by prefix; S3 prefixes have none.
  std::map<std::string, std::int64_t> prefix_modified;
  bool truncated = false;
  std::string next_token;  // NextContinuationToken
};
std::expected<ListPage, std::string> parse_list_objects(std::string_view body);

// Unix seconds (UTC) of a listing's LastModified ("2024-05-01T12:00:00.000Z") and of a
// Last-Modified header ("Wed, 01 May 2024 12:00:00 GMT"); 0 when the text is not one.
std::int64_t iso_time_seconds(const std::string& text);
std::int64_t http_time_seconds(const std::string& text);
// Unix seconds of an RFC 3339 date-time ("2024-05-01T12:00:00.123Z", "2024-05-01T14:00:00+02:00"):
// its offset applied, the fraction dropped; none when the text is not one.
std::optional<std::int64_t> rfc3339_seconds(std::string_view text);

// InitiateMultipartUploadResult's UploadId.
std::expected<std::string, std::string> parse_upload_id(std::string_view body);

struct MultipartPart {
  std::uint32_t number = 0;
  std::string etag;
  std::uint64_t size = 0;
};
struct PartsPage {
  std::vector<MultipartPart> parts;
  bool truncated = false;      // IsTruncated is exactly "true"
  std::string next_marker;     // NextPartNumberMarker as written; empty when absent
};
std::expected<PartsPage, std::string> parse_list_parts(std::string_view body);

// The bucket names of ListAllMyBucketsResult.
std::expected<std::vector<std::string>, std::string> parse_bucket_list(std::string_view body);

}  // namespace nilvo::s3

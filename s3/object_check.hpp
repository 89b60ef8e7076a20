#pragma once
// What the bytes of a downloaded object are checked against.
//
// An object whose ETag is the MD5 of its bytes (a single-part upload, not encrypted with a key
// of the provider's key service or of the customer) is checked against that. For any other
// object the server is asked (a HEAD with "x-amz-checksum-mode: ENABLED") for the checksum it
// stores: the checksum of the whole object, or, written "value-N", the checksum of its N parts'
// checksums. Without one, a multipart ETag ("md5-N") is the MD5 of its parts' MD5s. A value of
// parts needs the part size: the server tells it for part 1 (a HEAD with partNumber=1 gives that
// part's length and the part count). When none of this can be had the object cannot be
// verified, and the download says so (TransferProgress::note_unverified).
//
// The digest runs over the bytes in file order (RangeDigest feeds it) and is cut at the part
// boundaries when the value is one of parts.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nilvo::s3 {

class Client;

using ReplyHeaders = std::vector<std::pair<std::string, std::string>>;

enum class DigestKind : std::uint8_t { Md5, Sha256, Sha1, Crc32, Crc32c, Crc64Nvme };

// "MD5", "SHA-256", "SHA-1", "CRC-32", "CRC-32C", "CRC-64/NVME".
std::string_view digest_name(DigestKind kind);

struct ObjectCheck {
  DigestKind kind = DigestKind::Md5;
  std::string expected;         // the stored value without its "-N"
  std::uint32_t parts = 0;      // 0: a digest of the whole object; N: of its N parts' digests
  std::uint64_t part_size = 0;  // with parts: the length of every part but the last
  std::string source = "ETag";  // what holds the value: "ETag" or the checksum header's name
  bool hex = true;              // written in lower-case hex (an ETag), else in base64 (a checksum)
  // With parts: the server writes "-N" after the value (some stores leave it out of a checksum
  // of parts; the object is then known to be multipart by its ETag or the checksum's type).
  bool count_written = true;
};

// The value as the server writes it: the digest text, with "-N" for a value of N parts when the
// server writes the count.
std::string check_value_text(const ObjectCheck& check, std::string_view digest);

// The digest of a check, fed with the object's bytes in order.
class ObjectDigest {
 public:
  explicit ObjectDigest(const ObjectCheck& check);
  ~ObjectDigest();
  ObjectDigest(const ObjectDigest&) = delete;
  ObjectDigest& operator=(const ObjectDigest&) = delete;

  void update(const void* data, std::size_t size);
  // The digest in the check's form (hex or base64, without "-N"). Once.
  std::string finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The refusal when `got`, the digest of the bytes received, is not the check's value: "download
// <key>: the bytes received do not match the object's checksum (<source> <value>, <digest>[ of
// the parts] of the data <got>); nothing was saved".
std::optional<std::string> check_refusal(const std::string& key, const ObjectCheck& check, std::string_view got);

// An ETag without its surrounding double quotes.
std::string strip_etag_quotes(std::string_view etag);

// The first value of a header (case-insensitive name).
std::optional<std::string> find_reply_header(const ReplyHeaders& headers, std::string_view name);

// Whether a reply's ETag is the MD5 of the object's bytes.
bool etag_is_md5(std::string_view etag, const ReplyHeaders& headers);
// The N of a multipart ETag ("<32 hex digits>-N", quoted or not) of an object not encrypted
// with a provider's or customer's key; none otherwise.
std::optional<std::uint32_t> multipart_etag_parts(std::string_view etag, const ReplyHeaders& headers);

// The checksum a reply names (x-amz-checksum-sha256, -sha1, -crc64nvme, -crc32c, -crc32, the
// first present in that order), with its parts; none when it names none. A value without "-N"
// of an object known to be multipart (`multipart_parts`: its part count, from its ETag or its
// part listing) is one of its parts' checksums too, unless x-amz-checksum-type says
// FULL_OBJECT.
std::optional<ObjectCheck> stored_checksum(const ReplyHeaders& headers, std::optional<std::uint32_t> multipart_parts = {});

// The N of an ETag that ends in "-N" (quoted or not), whatever the value before it: the part
// count of a multipart object, also one encrypted with a key service's key.
std::optional<std::uint32_t> etag_part_count(std::string_view etag);

// What a download of `key` (`size` bytes) is checked against, settled from the first reply's
// ETag and headers; `why_not` tells why nothing when there is no check.
struct CheckPlan {
  std::optional<ObjectCheck> check;
  std::string why_not;
  // Set when the server describes another object than the reply did (its ETag changed).
  bool other_object = false;
};
CheckPlan plan_object_check(const Client& client, const std::string& key, std::uint64_t size,
                            std::string_view etag, const ReplyHeaders& headers);

}  // namespace nilvo::s3

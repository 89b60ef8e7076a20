/*
 * Decides how a downloaded object's bytes can be checked against what the server says of it, and
 * computes the digest for that. plan_object_check picks an MD5 ETag, a stored checksum or a
 * multipart ETag, with extra HEAD requests where the reply headers are not enough, and gives an
 * ObjectCheck or the reason there is none. An ObjectDigest built from that check takes the bytes
 * in order, in chunks of any size, and finish gives the value for check_refusal to compare. For an
 * object checked by parts the digest must be cut at the same offsets as the upload, so the part
 * size is settled before the first byte is hashed.
 */
#include "s3/object_check.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstring>

#include "core/crypto.hpp"
#include "s3/client.hpp"

namespace nilvo::s3 {

namespace {

// Ignores case, as header names and hex digests need. Base64 values must not go through it: there
// "a" and "A" are different data.
bool same_letters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

bool all_hex(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// The whole text must be digits: from_chars takes no sign or leading space, an overflow sets ec,
// and in "12x" the end stops short of the text. Empty text gives none.
std::optional<std::uint64_t> parse_number(std::string_view t) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

// "value-N": the value and N (1 to 10000); a value without a suffix has 0 parts.
std::pair<std::string_view, std::optional<std::uint32_t>> split_parts(std::string_view text) {
  const auto dash = text.rfind('-');
  // Three outcomes to keep apart: "abc" gives 0 parts, "abc-3" gives "abc" and 3, and "abc-0" or
  // "abc-x" gives no count at all, which callers reject. The returned view points into the text,
  // which must outlive it.
  if (dash == std::string_view::npos) return {text, 0u};
  const auto n = parse_number(text.substr(dash + 1));
  if (!n || *n == 0 || *n > 10000) return {text, std::nullopt};
  return {text.substr(0, dash), static_cast<std::uint32_t>(*n)};
}

// Encrypted with a key of the provider's key service or of the customer: the ETag is no digest.
bool keyed_encryption(const ReplyHeaders& headers) {
  const auto sse = find_reply_header(headers, "x-amz-server-side-encryption");
  // "AES256" is the one value of this header that leaves the ETag usable as a digest; the
  // customer-key header rules it out by being present at all.
  if (sse && !same_letters(*sse, "AES256")) return true;
  return find_reply_header(headers, "x-amz-server-side-encryption-customer-algorithm").has_value();
}

// --- CRCs (reflected, eight bytes at a time) ---------------------------------------------------

template <class T>
struct CrcTables {
  // t[k][i] is the effect of byte i followed by k zero bytes, so eight lookups, one for each byte
  // of a block, can be combined with XOR.
  std::array<std::array<T, 256>, 8> t{};
  explicit constexpr CrcTables(T poly) {
    for (unsigned i = 0; i < 256; ++i) {
      T c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ poly : c >> 1;
      t[0][i] = c;
    }
    for (unsigned i = 0; i < 256; ++i)
      for (unsigned k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
  }
};

// Works on the bare register: the starting all-ones value and the final inversion belong to
// Running. That lets one CRC continue over any number of calls.
template <class T>
T crc_update(const CrcTables<T>& tables, T crc, const std::uint8_t* p, std::size_t n) {
  const auto& t = tables.t;
  // Whole blocks first, then up to seven bytes one at a time through t[0]. Both ways give the same
  // register, so 20 bytes are two blocks and four single steps, and chunk borders do not change
  // the result.
  while (n >= 8) {
    std::uint64_t v;
    // memcpy because p may be unaligned. The first byte must land in the low bits, where a
    // reflected CRC register meets its input; it uses t[7] because seven bytes follow it in the
    // block.
    std::memcpy(&v, p, 8);  // little-endian host
    if constexpr (sizeof(T) == 8) {
      v ^= crc;
      crc = t[7][v & 0xff] ^ t[6][(v >> 8) & 0xff] ^ t[5][(v >> 16) & 0xff] ^ t[4][(v >> 24) & 0xff] ^
            t[3][(v >> 32) & 0xff] ^ t[2][(v >> 40) & 0xff] ^ t[1][(v >> 48) & 0xff] ^ t[0][v >> 56];
    } else {
      // A 32-bit register overlaps just the first four bytes; the other four enter the tables
      // unchanged.
      const auto lo = static_cast<std::uint32_t>(v) ^ crc;
      const auto hi = static_cast<std::uint32_t>(v >> 32);
      crc = t[7][lo & 0xff] ^ t[6][(lo >> 8) & 0xff] ^ t[5][(lo >> 16) & 0xff] ^ t[4][lo >> 24] ^ t[3][hi & 0xff] ^
            t[2][(hi >> 8) & 0xff] ^ t[1][(hi >> 16) & 0xff] ^ t[0][hi >> 24];
    }
    p += 8;
    n -= 8;
  }
  while (n-- > 0) crc = t[0][(crc ^ *p++) & 0xff] ^ (crc >> 8);
  return crc;
}

// Built on first use and kept; initialization of a function's static is thread-safe.
const CrcTables<std::uint32_t>& crc32_tables() {
  static const CrcTables<std::uint32_t> t(0xEDB88320u);
  return t;
}
const CrcTables<std::uint32_t>& crc32c_tables() {
  static const CrcTables<std::uint32_t> t(0x82F63B78u);
  return t;
}
const CrcTables<std::uint64_t>& crc64nvme_tables() {
  static const CrcTables<std::uint64_t> t(0x9A6C9329AC4BC9B5ull);
  return t;
}

const EVP_MD* evp_of(DigestKind kind) {
  switch (kind) {
    case DigestKind::Md5: return EVP_md5();
    case DigestKind::Sha256: return EVP_sha256();
    case DigestKind::Sha1: return EVP_sha1();
    // Null marks the CRC kinds, for which Running keeps a register instead of an OpenSSL context.
    default: return nullptr;
  }
}

// One running digest of any kind; its raw bytes at the end (a CRC big-endian, as S3 writes it).
class Running {
 public:
  explicit Running(DigestKind kind) : kind_(kind) { reset(); }
  void reset() {
    if (const EVP_MD* md = evp_of(kind_)) {
      // The context is allocated once and initialized again for each part.
      if (!md_) md_.reset(EVP_MD_CTX_new());
      if (md_) EVP_DigestInit_ex(md_.get(), md, nullptr);
    }
    // All ones is the start for each CRC width: the cast in update cuts it to 0xFFFFFFFF for the
    // 32-bit kinds.
    crc_ = ~std::uint64_t{0};
  }
  void update(const std::uint8_t* p, std::size_t n) {
    switch (kind_) {
      case DigestKind::Crc32:
        crc_ = crc_update(crc32_tables(), static_cast<std::uint32_t>(crc_), p, n);
        break;
      case DigestKind::Crc32c:
        crc_ = crc_update(crc32c_tables(), static_cast<std::uint32_t>(crc_), p, n);
        break;
      case DigestKind::Crc64Nvme: crc_ = crc_update(crc64nvme_tables(), crc_, p, n); break;
      default:
        if (md_) EVP_DigestUpdate(md_.get(), p, n);
    }
  }
  // Ends the digest and starts a new one, so the same object can go on with the next part.
  std::vector<std::uint8_t> take() {
    std::vector<std::uint8_t> out;
    if (kind_ == DigestKind::Crc32 || kind_ == DigestKind::Crc32c || kind_ == DigestKind::Crc64Nvme) {
      const unsigned bytes = kind_ == DigestKind::Crc64Nvme ? 8 : 4;
      // The closing inversion. With no input the register is still all ones, so the CRC of an
      // empty object is 0.
      const std::uint64_t value = (kind_ == DigestKind::Crc64Nvme ? crc_ : (crc_ & 0xFFFFFFFFu)) ^
                                  (bytes == 8 ? ~std::uint64_t{0} : 0xFFFFFFFFull);
      // Highest byte first: 0x12345678 is shifted by 24, 16, 8 and 0 and gives 12 34 56 78.
      for (unsigned i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * (bytes - 1 - i))));
    } else if (md_) {
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int len = 0;
      EVP_DigestFinal_ex(md_.get(), digest, &len);
      out.assign(digest, digest + len);
    }
    reset();
    return out;
  }

 private:
  DigestKind kind_;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md_{nullptr, EVP_MD_CTX_free};
  std::uint64_t crc_ = 0;
};

}  // namespace

std::string_view digest_name(DigestKind kind) {
  switch (kind) {
    case DigestKind::Md5: return "MD5";
    case DigestKind::Sha256: return "SHA-256";
    case DigestKind::Sha1: return "SHA-1";
    case DigestKind::Crc32: return "CRC-32";
    case DigestKind::Crc32c: return "CRC-32C";
    case DigestKind::Crc64Nvme: return "CRC-64/NVME";
  }
  return "digest";
}

// The value as the server wrote it: "-N" is added back only if it was there to begin with.
std::string check_value_text(const ObjectCheck& check, std::string_view digest) {
  return check.parts == 0 || !check.count_written ? std::string(digest) : fmt::format("{}-{}", digest, check.parts);
}

struct ObjectDigest::State {
  explicit State(const ObjectCheck& c) : check(c), part(c.kind) {
    // All ones stands for "no end": an object with no parts or a single one runs through to
    // finish. With more parts, part_size must already be set.
    part_left = check.parts > 1 ? check.part_size : ~std::uint64_t{0};
  }
  ObjectCheck check;
  Running part;                          // the whole object, or the part under way
  std::vector<std::uint8_t> part_digests;  // the finished parts' digests, in order
  std::uint32_t parts_done = 0;
  std::uint64_t part_left = 0;  // bytes before the part under way ends (the last part never ends)
};

ObjectDigest::ObjectDigest(const ObjectCheck& check) : state_(std::make_unique<State>(check)) {}
ObjectDigest::~ObjectDigest() = default;

void ObjectDigest::update(const void* data, std::size_t size) {
  auto* p = static_cast<const std::uint8_t*>(data);
  auto& s = *state_;
  while (size > 0) {
    // Stops at the part's end even in the middle of a chunk. With 3 parts of size 5 and 12 bytes
    // in one call, the rounds take 5, 5 and 2.
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(size, s.part_left));
    s.part.update(p, take);
    p += take;
    size -= take;
    // The "no end" value must not be counted down, or it would no longer be recognized.
    if (s.part_left != ~std::uint64_t{0}) s.part_left -= take;
    if (s.part_left == 0) {
      const auto digest = s.part.take();
      s.part_digests.insert(s.part_digests.end(), digest.begin(), digest.end());
      ++s.parts_done;
      // After part 1 of 3, 2 < 3 sets another full part; after part 2, 3 < 3 fails and the last
      // part takes whatever remains, to be closed by finish.
      s.part_left = s.parts_done + 1 < s.check.parts ? s.check.part_size : ~std::uint64_t{0};
    }
  }
}

// Call once, after the last byte: the last part's digest is added to the list here.
std::string ObjectDigest::finish() {
  auto& s = *state_;
  std::vector<std::uint8_t> digest = s.part.take();
  // A checksum of parts is the digest of the parts' raw digests joined in order, also when there
  // is just one part, so a 1-part value differs from the plain digest.
  if (s.check.parts > 0) {
    s.part_digests.insert(s.part_digests.end(), digest.begin(), digest.end());
    Running outer(s.check.kind);
    outer.update(s.part_digests.data(), s.part_digests.size());
    digest = outer.take();
  }
  return s.check.hex ? core::hex_encode(core::ByteView(digest)) : core::base64_encode(core::ByteView(digest));
}

// The first header of that name wins, and its value is returned as a copy.
std::optional<std::string> find_reply_header(const ReplyHeaders& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (same_letters(n, name)) return v;
  return std::nullopt;
}

std::string strip_etag_quotes(std::string_view etag) {
  // Both quotes must be there. A weak tag such as W/"abc" starts with W and stays as it is, so it
  // fails the hex tests later.
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  return std::string(etag);
}

// The form alone is not enough: under keyed encryption an ETag can also be 32 hex digits, so the
// headers are consulted too.
bool etag_is_md5(std::string_view etag, const ReplyHeaders& headers) {
  const std::string plain = strip_etag_quotes(etag);
  return plain.size() == 32 && all_hex(plain) && !keyed_encryption(headers);
}

std::optional<std::uint32_t> multipart_etag_parts(std::string_view etag, const ReplyHeaders& headers) {
  const std::string plain = strip_etag_quotes(etag);
  // digest is a view into plain, which is why plain is a named variable.
  const auto [digest, parts] = split_parts(plain);
  if (!parts || *parts == 0 || digest.size() != 32 || !all_hex(digest) || keyed_encryption(headers)) return std::nullopt;
  return parts;
}

// Looser than multipart_etag_parts: any non-empty text before "-N" will do, whatever the
// encryption, because only the count is used.
std::optional<std::uint32_t> etag_part_count(std::string_view etag) {
  const auto [digest, parts] = split_parts(strip_etag_quotes(etag));
  if (!parts || *parts == 0 || digest.empty()) return std::nullopt;
  return parts;
}

std::optional<ObjectCheck> stored_checksum(const ReplyHeaders& headers, std::optional<std::uint32_t> multipart_parts) {
  // In order of preference: the first header with a usable value is taken.
  static constexpr std::pair<std::string_view, DigestKind> kHeaders[] = {
      {"x-amz-checksum-sha256", DigestKind::Sha256},       {"x-amz-checksum-sha1", DigestKind::Sha1},
      {"x-amz-checksum-crc64nvme", DigestKind::Crc64Nvme}, {"x-amz-checksum-crc32c", DigestKind::Crc32c},
      {"x-amz-checksum-crc32", DigestKind::Crc32},
  };
  for (const auto& [name, kind] : kHeaders) {
    const auto value = find_reply_header(headers, name);
    if (!value || value->empty()) continue;
    const auto [digest, parts] = split_parts(*value);
    // A malformed count passes over this header, not the whole search.
    if (!parts || digest.empty()) continue;
    ObjectCheck check;
    check.kind = kind;
    check.expected = std::string(digest);
    check.parts = *parts;
    check.source = std::string(name);
    check.hex = false;
    const auto type = find_reply_header(headers, "x-amz-checksum-type");
    // A multipart object's checksum may come without its count. Unless the type says FULL_OBJECT
    // it is taken as one of parts: with 3 multipart parts, "abc=" gets parts 3, and count_written
    // false keeps "-3" out of messages.
    if (check.parts == 0 && multipart_parts && !(type && same_letters(*type, "FULL_OBJECT"))) {
      check.parts = *multipart_parts;
      check.count_written = false;
    }
    return check;
  }
  return std::nullopt;
}

namespace {

// S3 sends the stored checksums only when a request asks for them with this header.
std::vector<std::pair<std::string, std::string>> checksum_mode() { return {{"x-amz-checksum-mode", "ENABLED"}}; }

// What a HEAD of part 1 (partNumber=1) tells: the object's part count and part 1's length; none
// when it tells no count (a server that ignores partNumber answers for the whole object, with no
// part count).
struct PartOne {
  std::uint64_t count = 0;
  std::optional<std::uint64_t> length;
};
std::optional<PartOne> part_one(const Client& client, const std::string& key) {
  auto request = s3_request("HEAD", key, {{"partNumber", "1"}});
  request.signed_headers = checksum_mode();
  auto reply = client.signed_request(request);
  if (!reply || reply->status < 200 || reply->status > 299) return std::nullopt;
  const auto count = find_reply_header(reply->headers, "x-amz-mp-parts-count");
  const auto n = count ? parse_number(*count) : std::nullopt;
  // The bound also makes the caller's narrowing of the count to 32 bits lossless.
  if (!n || *n == 0 || *n > 10000) return std::nullopt;
  const auto length = find_reply_header(reply->headers, "content-length");
  return PartOne{*n, length ? parse_number(*length) : std::nullopt};
}

// The length of part 1 of a `size`-byte object of `parts` parts, as the server tells it; none
// when it does not tell or tells lengths that cannot cut the object into that many parts.
std::optional<std::uint64_t> first_part_size(const Client& client, const std::string& key, std::uint64_t size,
                                             std::uint32_t parts) {
  // A single part is the whole object, so no request is needed.
  if (parts == 1) return size;
  const auto told = part_one(client, key);
  if (!told || told->count != parts || !told->length || *told->length == 0) return std::nullopt;
  // For 12 bytes in 3 parts, 5 passes (5, 5, 2) and 4 passes (4, 4, 4); 6 leaves nothing for the
  // last part and 3 would leave it 6, so both are refused. The division comes first so that the
  // products after it cannot overflow.
  const std::uint64_t p = *told->length;
  // Every part but the last is p bytes, the last 1 to p.
  if (p > size / (parts - 1) || (parts - 1) * p >= size || size - (parts - 1) * p > p) return std::nullopt;
  return p;
}

}  // namespace

// Ends in one of three ways: a check ready for ObjectDigest, a why_not text, or other_object when
// the key now holds something else.
CheckPlan plan_object_check(const Client& client, const std::string& key, std::uint64_t size, std::string_view etag,
                            const ReplyHeaders& headers) {
  CheckPlan plan;
  // The cheapest case, settled without a request.
  if (etag_is_md5(etag, headers)) {
    plan.check = ObjectCheck{DigestKind::Md5, strip_etag_quotes(etag), 0, 0, "ETag", true};
    return plan;
  }
  if (etag.empty()) {
    // A server that names no version of the object keeps no digest of it either.
    plan.why_not = "the server gives no ETag for it";
    return plan;
  }
  auto request = s3_request("HEAD", key);
  request.signed_headers = checksum_mode();
  auto reply = client.signed_request(request);
  std::optional<ObjectCheck> check;
  if (reply && reply->status >= 200 && reply->status <= 299) {
    // Compared exactly as received, quotes included. A different or missing ETag means this
    // reply's checksums may belong to other bytes than the ones being downloaded.
    if (find_reply_header(reply->headers, "etag").value_or("") != etag) {
      plan.other_object = true;
      return plan;
    }
    std::optional<std::uint32_t> parts = etag_part_count(etag);
    if (!parts) {
      // A checksum whose type says it is one of parts, without the count: part 1 tells it.
      const auto type = find_reply_header(reply->headers, "x-amz-checksum-type");
      if (type && same_letters(*type, "COMPOSITE")) {
        if (const auto told = part_one(client, key)) parts = static_cast<std::uint32_t>(told->count);
      }
    }
    check = stored_checksum(reply->headers, parts);
  }
  // Also reached when the HEAD failed: the ETag and headers passed in can still give an MD5 of the
  // parts' MD5s.
  if (!check) {
    if (const auto parts = multipart_etag_parts(etag, headers))
      check = ObjectCheck{DigestKind::Md5, strip_etag_quotes(etag).substr(0, 32), *parts, 0, "ETag", true};
  }
  if (!check) {
    plan.why_not = "its ETag is not the MD5 of its bytes and the server keeps no checksum of it";
    return plan;
  }
  // Without the part size the digest could not be cut where the upload was, and good bytes would
  // look damaged.
  if (check->parts > 0) {
    const auto part = first_part_size(client, key, size, check->parts);
    if (!part) {
      plan.why_not = fmt::format("its {} is one of {} parts and the server does not tell their size", check->source,
                                 check->parts);
      return plan;
    }
    check->part_size = *part;
  }
  plan.check = std::move(check);
  return plan;
}

// None means the bytes match. got is finish's result, without a part count, just as expected is
// stored without one.
std::optional<std::string> check_refusal(const std::string& key, const ObjectCheck& check, std::string_view got) {
  const bool match = check.hex ? same_letters(got, check.expected) : got == check.expected;
  if (match) return std::nullopt;
  return fmt::format("download {}: the bytes received do not match the object's checksum ({} {}, {}{} of the data {}); "
                     "nothing was saved",
                     key, check.source, check_value_text(check, check.expected), digest_name(check.kind),
                     check.parts > 0 ? " of the parts" : "", check_value_text(check, got));
}

}  // namespace nilvo::s3

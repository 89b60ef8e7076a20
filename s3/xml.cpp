/*
 * Turns S3's XML replies into plain structs and reads the time formats found beside them.
 * parse_xml() drives Expat, whose callbacks build a tree of XmlElement in a Builder. The reply
 * parsers go through document(), which also checks the root element's name, and then pick children
 * by name, ignoring those they don't know. Malformed input comes back as an error text, except in
 * parse_error_reply() and the strptime-based time readers, which give empty or zero values.
 */
#include "s3/xml.hpp"

#include <expat.h>
#include <fmt/format.h>

#include <charconv>
#include <ctime>
#include <memory>

namespace nilvo::s3 {
namespace {

// The root counts as level one: 64 nested elements are accepted, and the 65th start tag is
// refused.
constexpr std::size_t kMaxDepth = 64;

// The state the Expat callbacks share through the user data pointer during one parse.
struct Builder {
  XmlElement root;
  // The open elements, from the root to the innermost. Only the innermost one's `children` can
  // grow, and its earlier children are closed by then, so a reallocation moves no element that is
  // still pointed to here.
  std::vector<XmlElement*> stack;
  bool have_root = false;
  // Set by a callback just before it stops the parser; parse_xml() reports it in place of Expat's
  // own message.
  std::string fault;
  XML_Parser parser = nullptr;
};

std::string local_name(const char* name) {
  std::string_view n(name);
  // The parser joins namespace and local name with \x1f, so "uri\x1fKey" becomes "Key". A name
  // without a namespace has no separator and stays as it is.
  if (const auto p = n.rfind('\x1f'); p != std::string_view::npos) n.remove_prefix(p + 1);
  return std::string(n);
}

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char**) {
  auto* b = static_cast<Builder*>(data);
  if (b->stack.size() >= kMaxDepth) {
    b->fault = "document nested too deeply";
    // XML_FALSE makes the stop final: parsing cannot be resumed, and XML_Parse returns an error.
    XML_StopParser(b->parser, XML_FALSE);
    return;
  }
  if (b->stack.empty()) {
    b->root.name = local_name(name);
    b->have_root = true;
    b->stack.push_back(&b->root);
    return;
  }
  auto& children = b->stack.back()->children;
  children.push_back(XmlElement{local_name(name), {}, {}});
  b->stack.push_back(&children.back());
}

void XMLCALL on_end(void* data, const XML_Char*) {
  auto* b = static_cast<Builder*>(data);
  if (!b->stack.empty()) b->stack.pop_back();
}

void XMLCALL on_text(void* data, const XML_Char* s, int len) {
  auto* b = static_cast<Builder*>(data);
  // Expat may deliver one text in several calls, for instance around "&amp;", so the pieces are
  // appended. Text on either side of a child element is joined too.
  if (!b->stack.empty()) b->stack.back()->text.append(s, static_cast<std::size_t>(len));
}

// Refusing declarations keeps nested entities from swelling a small reply into a huge text. The
// predefined ones such as &amp; need no declaration and still work.
void XMLCALL on_entity_decl(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                            const XML_Char*, const XML_Char*, const XML_Char*) {
  auto* b = static_cast<Builder*>(data);
  b->fault = "entity declarations are not accepted";
  XML_StopParser(b->parser, XML_FALSE);
}

std::expected<std::uint64_t, std::string> number(const XmlElement& e, std::string_view name) {
  const std::string t = e.child_text(name);
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole text must be digits that fit 64 bits: from_chars takes no sign or leading space for
  // an unsigned value, "1x" leaves the x unread, and a missing element arrives here as empty text.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size())
    return std::unexpected(fmt::format("malformed reply: {} is not a number", name));
  return v;
}

std::expected<XmlElement, std::string> document(std::string_view body, std::string_view root) {
  auto doc = parse_xml(body);
  if (!doc) return doc;
  // Catches a well-formed reply of another kind, such as an <Error> document where a listing was
  // expected.
  if (doc->name != root) return std::unexpected(fmt::format("malformed reply: expected {}, got {}", root, doc->name));
  return doc;
}

}  // namespace

// Returns the first direct child of that name. The pointer is into `children` and lasts only as
// long as that vector is unchanged.
const XmlElement* XmlElement::child(std::string_view n) const {
  for (const auto& c : children)
    if (c.name == n) return &c;
  return nullptr;
}

// A missing child and an empty one give the same empty string; callers that need a value must test
// for it.
std::string XmlElement::child_text(std::string_view n) const {
  const auto* c = child(n);
  return c ? c->text : std::string();
}

std::expected<XmlElement, std::string> parse_xml(std::string_view text) {
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(
      XML_ParserCreateNS(nullptr, '\x1f'), &XML_ParserFree);
  if (!parser) return std::unexpected("malformed XML: out of memory");
  Builder b;
  b.parser = parser.get();
  XML_SetUserData(parser.get(), &b);
  XML_SetElementHandler(parser.get(), on_start, on_end);
  XML_SetCharacterDataHandler(parser.get(), on_text);
  XML_SetEntityDeclHandler(parser.get(), on_entity_decl);
  // XML_TRUE marks this as the last piece, so a document that is cut off is an error and not
  // merely unfinished.
  const auto status = XML_Parse(parser.get(), text.data(), static_cast<int>(text.size()), XML_TRUE);
  // Checked before the status, because a stopped parse also fails there, with a message that would
  // hide the reason.
  if (!b.fault.empty()) return std::unexpected("malformed XML: " + b.fault);
  if (status != XML_STATUS_OK)
    return std::unexpected(fmt::format("malformed XML: {} at line {} column {}",
                                       XML_ErrorString(XML_GetErrorCode(parser.get())),
                                       XML_GetCurrentLineNumber(parser.get()),
                                       XML_GetCurrentColumnNumber(parser.get())));
  if (!b.have_root) return std::unexpected("malformed XML: no element");
  return std::move(b.root);
}

// Never fails: a body that is not an <Error> document gives an empty code and message.
S3ErrorReply parse_error_reply(std::string_view body) {
  auto doc = parse_xml(body);
  if (!doc || doc->name != "Error") return {};
  return {doc->child_text("Code"), doc->child_text("Message")};
}

namespace {

// strptime leaves what follows the format unread, so the ".000Z" of an ISO time is ignored, and
// timegm takes the fields as UTC. Text that does not match gives 0, the same value as
// 1970-01-01T00:00:00.
std::int64_t time_seconds(const std::string& text, const char* format) {
  std::tm tm{};
  if (::strptime(text.c_str(), format, &tm) == nullptr) return 0;
  return static_cast<std::int64_t>(::timegm(&tm));
}

}  // namespace

std::int64_t iso_time_seconds(const std::string& text) { return time_seconds(text, "%Y-%m-%dT%H:%M:%S"); }

std::optional<std::int64_t> rfc3339_seconds(std::string_view text) {
  // The cursor shared by `digits` and `expect`; each moves it only when it succeeds.
  std::size_t at = 0;
  auto digits = [&](std::size_t n) -> std::optional<int> {
    if (at + n > text.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = text[at + i];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    at += n;
    return v;
  };
  auto expect = [&](std::string_view set) {
    if (at >= text.size() || set.find(text[at]) == std::string_view::npos) return false;
    ++at;
    return true;
  };
  const auto year = digits(4);
  if (!year || !expect("-")) return std::nullopt;
  const auto month = digits(2);
  if (!month || !expect("-")) return std::nullopt;
  const auto day = digits(2);
  if (!day || !expect("Tt")) return std::nullopt;
  const auto hour = digits(2);
  if (!hour || !expect(":")) return std::nullopt;
  const auto minute = digits(2);
  if (!minute || !expect(":")) return std::nullopt;
  const auto second = digits(2);
  if (!second) return std::nullopt;
  if (at < text.size() && text[at] == '.') {
    ++at;
    const std::size_t first = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    // A fraction needs at least one digit and is then dropped: ".5" adds nothing to the result,
    // and a lone "." is refused.
    if (at == first) return std::nullopt;
  }
  int offset = 0;
  // Z means UTC, so the offset stays 0 and the branch has nothing to do.
  if (expect("Zz")) {
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    const int sign = text[at++] == '-' ? -1 : 1;
    const auto oh = digits(2);
    if (!oh || !expect(":")) return std::nullopt;
    const auto om = digits(2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    // "+02:00" gives 7200 and "-02:30" gives -9000. The offset is subtracted at the end, since
    // local time runs ahead of UTC by that amount.
    offset = sign * (*oh * 3600 + *om * 60);
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
  // Must come before the table lookup below, which uses the month as an index.
  if (*month < 1 || *month > 12) return std::nullopt;
  const int month_days = kDays[*month - 1] + (*month == 2 && leap ? 1 : 0);
  // Second 60 is let through for leap seconds and counts as the first second of the next minute.
  if (*day < 1 || *day > month_days || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  // Days since 1970-01-01 of the civil date (proleptic Gregorian calendar).
  const int y = *year - (*month <= 2 ? 1 : 0);
  // Years are counted from March, which puts the leap day last, and grouped in eras of 400 years,
  // or 146097 days. For 2024-05-01 the era is 5 and the year within it 24.
  const int era = y / 400;
  const int yoe = y - era * 400;
  // March is 0 and February 11; May gives 2.
  const int mp = (*month + 9) % 12;
  // The day within the March-based year: for 1 May, (153 * 2 + 2) / 5 + 1 - 1 = 61, the days of
  // March and April.
  const int doy = (153 * mp + 2) / 5 + *day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Continuing the example, doe is 8760 + 6 - 0 + 61 = 8827, and 5 * 146097 + 8827 - 719468 =
  // 19844 days since 1970.
  const std::int64_t days = static_cast<std::int64_t>(era) * 146097 + doe - 719468;
  return days * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
}
// The zone name after the seconds is not read; the time is taken as UTC.
std::int64_t http_time_seconds(const std::string& text) { return time_seconds(text, "%a, %d %b %Y %H:%M:%S"); }

std::expected<ListPage, std::string> parse_list_objects(std::string_view body) {
  auto doc = document(body, "ListBucketResult");
  if (!doc) return std::unexpected(doc.error());
  ListPage page;
  for (const auto& c : doc->children) {
    if (c.name == "Contents") {
      ObjectEntry e;
      e.key = c.child_text("Key");
      auto size = number(c, "Size");
      if (!size) return std::unexpected(size.error());
      e.size = *size;
      e.etag = c.child_text("ETag");
      e.last_modified = c.child_text("LastModified");
      e.modified = iso_time_seconds(e.last_modified);
      // One entry without a key or a valid size fails the whole page, so a caller never gets a
      // partial listing.
      if (e.key.empty()) return std::unexpected("malformed reply: an object without a key");
      page.objects.push_back(std::move(e));
    } else if (c.name == "CommonPrefixes") {
      page.common_prefixes.push_back(c.child_text("Prefix"));
    } else if (c.name == "IsTruncated") {
      page.truncated = c.text == "true";
    } else if (c.name == "NextContinuationToken") {
      page.next_token = c.text;
    }
  }
  // Checked after the loop because the token may come after IsTruncated. Without a token the
  // caller could not ask for the next page.
  if (page.truncated && page.next_token.empty())
    return std::unexpected("malformed reply: a truncated listing without a continuation token");
  return page;
}

std::expected<std::string, std::string> parse_upload_id(std::string_view body) {
  auto doc = document(body, "InitiateMultipartUploadResult");
  if (!doc) return std::unexpected(doc.error());
  std::string id = doc->child_text("UploadId");
  if (id.empty()) return std::unexpected("malformed reply: no UploadId");
  return id;
}

std::expected<PartsPage, std::string> parse_list_parts(std::string_view body) {
  auto doc = document(body, "ListPartsResult");
  if (!doc) return std::unexpected(doc.error());
  PartsPage page;
  for (const auto& c : doc->children) {
    if (c.name == "Part") {
      auto n = number(c, "PartNumber");
      auto size = number(c, "Size");
      if (!n) return std::unexpected(n.error());
      if (!size) return std::unexpected(size.error());
      // Tested on the 64-bit value, before the cast: 4294967297 would otherwise shrink to part 1.
      if (*n == 0 || *n > 10000) return std::unexpected("malformed reply: part number out of range");
      page.parts.push_back({static_cast<std::uint32_t>(*n), c.child_text("ETag"), *size});
    } else if (c.name == "IsTruncated") {
      page.truncated = c.text == "true";
    } else if (c.name == "NextPartNumberMarker") {
      page.next_marker = c.text;  // handed back unchanged
    }
  }
  return page;
}

std::expected<std::vector<std::string>, std::string> parse_bucket_list(std::string_view body) {
  auto doc = document(body, "ListAllMyBucketsResult");
  if (!doc) return std::unexpected(doc.error());
  std::vector<std::string> out;
  // A reply without <Buckets> gives an empty list, not an error.
  if (const auto* buckets = doc->child("Buckets"))
    for (const auto& b : buckets->children)
      if (b.name == "Bucket") out.push_back(b.child_text("Name"));
  return out;
}

// Works in a single pass over the input, so the '&' of an inserted entity is not escaped again:
// "a<b" becomes "a&lt;b". Apostrophes are left alone, so the result suits element text and
// double-quoted attributes.
std::string escape_xml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace nilvo::s3

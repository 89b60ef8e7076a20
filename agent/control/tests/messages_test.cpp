/*
 * Pins down the control messages' JSON text, the binary cv layer and the chunk bitmap helpers. The
 * usual path fills a struct, compares the written text character by character, parses it and
 * expects an equal struct, so field order and omitted defaults are part of the contract. Readers
 * give back a result that is either a value or an error text, and refusals are checked through the
 * start of that text. The tests share only constants and small helpers, so they can run in any
 * order.
 */
#include "agent/control/messages.hpp"

#include <gtest/gtest.h>

#include <string>

#include "agent/control/chunk_bitmap.hpp"
#include "core/integrity.hpp"

namespace nilvo::agent {
namespace {

const std::string kZeros(64, '0');
const std::string kHashA = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Dereferences the parse result unchecked, so pass only 64 lowercase hex characters.
Hash32 hash_of(const std::string& hex) { return *core::parse_hash_hex(hex); }

// A string shorter than the prefix compares unequal instead of throwing, so a short error text
// simply fails the expectation.
bool starts_with(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// The five basic fields are written even when zero, while pending, hashEtaMs and relPath appear
// only when set. Reading must turn their absence back into the defaults.
TEST(ControlMessages, ManifestWritesDefaultsAwayAndReadsThemBack) {
  FileManifest empty{.name = "e.txt"};
  EXPECT_EQ(write_file_manifest(empty),
            R"({"name":"e.txt","size":0,"chunkSize":0,"chunkCount":0,"rootHash":")" + kZeros +
                R"("})");
  FileManifest pending{.name = "a.bin", .size = 5, .chunk_size = 4194304, .chunk_count = 1,
                       .pending = true, .hash_eta_ms = 1200, .rel_path = "d/a.bin"};
  const auto text = write_file_manifest(pending);
  EXPECT_EQ(text, R"({"name":"a.bin","size":5,"chunkSize":4194304,"chunkCount":1,"rootHash":")" +
                      kZeros + R"(","pending":true,"hashEtaMs":1200,"relPath":"d/a.bin"})");
  EXPECT_EQ(*file_manifest_from_json(text), pending);
  auto back = file_manifest_from_json(write_file_manifest(empty));
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->pending);
  EXPECT_EQ(back->hash_eta_ms, 0);
  EXPECT_TRUE(back->rel_path.empty());
}

TEST(ControlMessages, CatalogRoundTripAndOptionalLists) {
  Catalog bare{.transfer_id = "t1", .files = {FileManifest{.name = "x"}}};
  const auto text = write_catalog(bare);
  EXPECT_EQ(text.find("features"), std::string::npos);
  EXPECT_EQ(text.find("emptyDirs"), std::string::npos);
  // The search for "skipped" below would also hit "skippedNames", so one check covers both fields.
  EXPECT_EQ(text.find("webSeeds"), std::string::npos);
  EXPECT_EQ(text.find("skipped"), std::string::npos);
  EXPECT_EQ(*catalog_from_json(text), bare);

  Catalog full = bare;
  full.features = {"redial", "st-invite"};
  full.empty_dirs = {"d/e"};
  // A list holding one empty string is not an empty list, so it must still be written, as [""].
  full.web_seeds = {""};
  full.skipped = 3;
  full.skipped_names = {"top/<b>bold<\\b> (name not usable on the receiver)"};
  const auto full_text = write_catalog(full);
  // The custom x delimiter is needed because the payload itself contains a parenthesis followed by
  // a quote, which would end a plain raw string. The name holds one backslash, written as two in
  // JSON, while the angle brackets stay unescaped.
  EXPECT_TRUE(full_text.ends_with(R"x(,"webSeeds":[""],"skipped":3,"skippedNames":["top/<b>bold<\\b> (name not usable on the receiver)"]})x"))
      << full_text;
  auto back = catalog_from_json(full_text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, full);
}

TEST(ControlMessages, SelectAndSmallMessagesRoundTrip) {
  EXPECT_EQ(write_select(Select{}), R"({"indices":[],"all":false})");
  // The indices are deliberately unsorted: 2 before 0 must survive writing and reading.
  Select s{.indices = {2, 0}, .all = false, .features = {"redial", "cv"}};
  EXPECT_EQ(write_select(s), R"({"indices":[2,0],"all":false,"features":["redial","cv"]})");
  EXPECT_EQ(*select_from_json(write_select(s)), s);
  EXPECT_EQ(*select_from_json("{}"), Select{});

  Ack a{.index = 3, .high_water = 4};
  EXPECT_EQ(write_ack(a), R"({"index":3,"highWater":4})");
  // Set only after the exact text check above, which shows that an unset dw_bps is not written;
  // once set it has to survive the round trip.
  a.dw_bps = 77;
  EXPECT_EQ(*ack_from_json(write_ack(a)), a);

  // Entries are written as two-number arrays without names, so position alone tells the parts
  // apart.
  FecNack n{.chunks = {{1, 4}, {9, 4096}}};
  EXPECT_EQ(write_fec_nack(n), R"({"chunks":[[1,4],[9,4096]]})");
  EXPECT_EQ(*fec_nack_from_json(write_fec_nack(n)), n);

  EXPECT_EQ(write_speed_test({134217728, 8}), R"({"size":134217728,"streams":8})");
  // The reader accepts a negative size and zero streams, so a successful parse says nothing about
  // the range of the numbers.
  EXPECT_EQ(*speed_test_from_json(R"({"size":-5,"streams":0})"), (SpeedTest{-5, 0}));
  EXPECT_EQ(write_peer_info({""}), R"({"pubIp":""})");
  EXPECT_EQ(peer_info_from_json("{}")->pub_ip, "");
}

TEST(ControlMessages, HelloRoundTripAndVersionWidth) {
  Hello h{.transfer_id = "abc", .manifest = FileManifest{.name = "f", .size = 1, .chunk_size = 65536, .chunk_count = 1},
          .streams = 8, .file_nonce = std::string(32, 'a'), .codec = "zstd", .cv = true};
  const auto text = write_hello(h);
  EXPECT_TRUE(starts_with(text, R"({"version":1,"transferId":"abc","manifest":{"name":"f")"));
  EXPECT_NE(text.find(R"("streams":8,"fileNonce":")"), std::string::npos);
  // Setting cv does not by itself bring a cvLayer field into the text.
  EXPECT_EQ(text.find("cvLayer"), std::string::npos);
  EXPECT_EQ(*hello_from_json(text), h);
  // Unknown field skipped; version 2 still reads (the receiver refuses it on its own).
  auto with_extra = text;
  // Position 1 is just after the opening brace. The nested object and array make the reader skip a
  // whole value, not just one token.
  with_extra.insert(1, R"("zzz":{"a":[1,2]},)");
  EXPECT_TRUE(hello_from_json(with_extra));
  auto v2 = text;
  // 11 is the length of "version":1 with its quotes, so exactly the field and its digit are
  // replaced.
  v2.replace(v2.find("\"version\":1"), 11, "\"version\":2");
  EXPECT_EQ(hello_from_json(v2)->version, 2u);
  // 4294967296 is 2^32, the first value that no longer fits the 32-bit version, so parsing itself
  // must fail.
  auto too_big = text;
  too_big.replace(too_big.find("\"version\":1"), 11, "\"version\":4294967296");
  EXPECT_FALSE(hello_from_json(too_big));
}

TEST(ControlMessages, DoneAndHashErrors) {
  Done d{.ok = true, .root_hash = hash_of(kHashA)};
  EXPECT_EQ(write_done(d), R"({"ok":true,"rootHash":")" + kHashA + R"("})");
  EXPECT_EQ(*peer_reply_from_json(write_done(d)), d);
  auto missing = peer_reply_from_json(R"({"ok":true})");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(starts_with(missing.error(), "missing field `rootHash`")) << missing.error();
  // Only the case of one digit changes; the length stays 64, so the refusal can come from nothing
  // but the uppercase letter.
  std::string upper = kHashA;
  upper[10] = 'A';
  auto bad = peer_reply_from_json(R"({"ok":true,"rootHash":")" + upper + R"("})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(starts_with(bad.error(), "invalid hash: want 64 lowercase hex chars")) << bad.error();
  // A lowercase 'g' keeps both length and case valid, which leads to the separate "not hex" error.
  std::string nothex = kHashA;
  nothex[3] = 'g';
  bad = peer_reply_from_json(R"({"ok":true,"rootHash":")" + nothex + R"("})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(starts_with(bad.error(), "invalid hash: not hex")) << bad.error();
}

// One text the Ack reader must refuse, with the beginning of the error it must give.
struct Refusal {
  const char* body;
  const char* error_prefix;
};

TEST(ControlMessages, StrictReadingRules) {
  // 1e3 is a whole number but is refused for its notation. 9223372036854775808 is 2^63, one more
  // than a signed 64-bit integer holds. The array shows that fields are not accepted by position.
  const Refusal cases[] = {
      {R"({"index":1,"index":2,"highWater":0})", "duplicate field `index`"},
      {R"({"index":1})", "missing field `highWater`"},
      {R"({"index":1.5,"highWater":0})", "invalid type: floating point `1.5`"},
      {R"({"index":1e3,"highWater":0})", "invalid type"},
      {R"({"index":9223372036854775808,"highWater":0})", "invalid value"},
      {R"({"index":"1","highWater":0})", "invalid type: string \"1\""},
      {R"({"index":1,"highWater":0}x)", "trailing characters"},
      {R"([1,0])", "invalid type"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    auto r = ack_from_json(c.body);
    // Must be an ASSERT: the next line reads the error, which exists only when parsing failed.
    ASSERT_FALSE(r) << c.body;
    EXPECT_TRUE(starts_with(r.error(), c.error_prefix)) << c.body << " -> " << r.error();
  }
  EXPECT_TRUE(ack_from_json("{\"index\":1,\"highWater\":0} \n"));
  // Accepts the largest signed 64-bit index and a negative highWater. The repeated "x" passes
  // because the duplicate rule applies to known fields only.
  EXPECT_TRUE(ack_from_json(R"({"index":9223372036854775807,"highWater":-1,"x":1,"x":2})"));
  EXPECT_FALSE(select_from_json(R"({"indices":[-1]})"));
  EXPECT_FALSE(select_from_json(R"({"all":true,"all":false})"));
}

TEST(ControlMessages, ResumeStateBitmap) {
  EXPECT_EQ(write_resume_state({}), R"({"haveBitmap":null})");
  // A bitmap with no bit set is written as null, just like an empty one, so its length is lost on
  // the wire.
  const std::uint8_t none[2] = {0, 0};
  EXPECT_EQ(write_resume_state(none), R"({"haveBitmap":null})");
  // Bits run from the highest down: 0xA0 marks chunks 0 and 2, 0x80 in the second byte marks chunk
  // 8.
  const std::uint8_t some[2] = {0xA0, 0x80};
  EXPECT_EQ(write_resume_state(some), R"({"haveBitmap":"oIA="})");
  EXPECT_EQ(resume_state_from_json(R"({"haveBitmap":"oIA="})")->have_bitmap,
            (std::vector<std::uint8_t>{0xA0, 0x80}));
  EXPECT_TRUE(resume_state_from_json(R"({"haveBitmap":null})")->have_bitmap.empty());
  EXPECT_TRUE(resume_state_from_json(R"({"haveBitmap":""})")->have_bitmap.empty());
  // Null means no chunks, but the field itself is required; leaving it out is an error.
  auto missing = resume_state_from_json("{}");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(starts_with(missing.error(), "missing field `haveBitmap`"));
  EXPECT_FALSE(resume_state_from_json(R"({"haveBitmap":"@@@@"})"));

  // 9 chunks: 2 bytes, and the lowest 7 bits of byte 1 must be clear.
  const std::uint8_t ok9[2] = {0xFF, 0x80};
  // 0x40 in byte 1 is the bit of chunk 9, one past the last valid index 8.
  const std::uint8_t pad9[2] = {0xFF, 0x40};
  const std::uint8_t short9[1] = {0xFF};
  EXPECT_TRUE(bitmap_fits(ok9, 9));
  EXPECT_FALSE(bitmap_fits(pad9, 9));
  EXPECT_FALSE(bitmap_fits(short9, 9));
  // An empty bitmap fits any of these counts, as it stands for having nothing.
  EXPECT_TRUE(bitmap_fits({}, 9));
  EXPECT_EQ(missing_chunks(some, 9), (std::vector<std::uint64_t>{1, 3, 4, 5, 6, 7}));
  // Two bytes cover chunks 0 to 15 only; chunks 16 to 19 lie past the end and count as missing.
  EXPECT_EQ(missing_chunks(ok9, 20),
            (std::vector<std::uint64_t>{9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}));
  EXPECT_TRUE(missing_chunks(ok9, 0).empty());
  std::vector<std::uint8_t> bm(bitmap_len(9));
  bitmap_set(bm, 8);
  EXPECT_EQ(bm, (std::vector<std::uint8_t>{0x00, 0x80}));
  EXPECT_EQ(bitmap_count(bm), 1u);
}

TEST(ControlMessages, CvLayerAndHostileSizes) {
  std::vector<Hash32> cvs(3);
  // Marks the last value, so a reader that mixed up order or offsets would fail the comparison
  // below.
  cvs[2][0] = 7;
  auto body = write_cv_layer(5, cvs);
  // An 8-byte header, then three 32-byte values. Index and count are big-endian 32-bit numbers, so
  // their low bytes sit at positions 3 and 7.
  ASSERT_EQ(body.size(), 8u + 96u);
  EXPECT_EQ(body[3], 5);
  EXPECT_EQ(body[7], 3);
  auto back = cv_layer_from_bytes(body);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->file_index, 5u);
  EXPECT_EQ(back->cvs, cvs);
  EXPECT_EQ(cv_layer_from_bytes(std::span(body).first(7)).error(), "cv layer: short header");
  // 40 bytes hold the header and one value, while the header still claims three.
  EXPECT_EQ(cv_layer_from_bytes(std::span(body).first(40)).error(), "cv layer: body length mismatch");
  // A header claiming 2^32-1 values on a short body is refused before anything is allocated.
  std::vector<std::uint8_t> hostile = {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(cv_layer_from_bytes(hostile).error(), "cv layer: body length mismatch");
  // Deep nesting is refused by the reader's depth limit.
  std::string deep = R"({"pubIp":"1.2.3.4","x":)" + std::string(1000, '[') + std::string(1000, ']') + "}";
  EXPECT_FALSE(peer_info_from_json(deep));
}

TEST(ControlMessages, PeerInfoAddressCheck) {
  EXPECT_TRUE(is_ip_address_text("203.0.113.7"));
  EXPECT_TRUE(is_ip_address_text("2001:db8::1"));
  EXPECT_FALSE(is_ip_address_text("203.0.113.7:80"));
  EXPECT_FALSE(is_ip_address_text("example.com"));
  EXPECT_FALSE(is_ip_address_text(""));
  // The explicit length 8 takes in the NUL after the seven visible characters. A check that
  // stopped at the NUL would wrongly accept it.
  EXPECT_FALSE(is_ip_address_text(std::string_view("1.2.3.4\0", 8)));
}

}  // namespace
}  // namespace nilvo::agent

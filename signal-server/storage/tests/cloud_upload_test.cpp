// Multipart uploads: the part geometry, the declared size, the stored record, the registry's
// sweep and the staging permit on their own; then init, parts, status, completion, abort, the
// strike-out and a restart of the hub on a real hub with its books in PostgreSQL.
#include "signal-server/storage/tests/support/cloud_share_hub.hpp"

#include "s3/client.hpp"
#include "s3/tests/support/s3rver.hpp"
#include "signal-server/storage/cloud_upload.hpp"
#include "tests/testkit/ci_skip.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <filesystem>
#include <thread>
#include <fstream>

namespace nilvo::signal_server {
namespace {

using nlohmann::json;
using testing::error_of;
using testing::pattern;
// The 64-bit type matters: a product such as 10240 * MiB is about 1.07e10, which a 32-bit integer
// could not hold.
constexpr std::uint64_t MiB = 1024 * 1024;

// Each row gives a file size, the client's optional part limit, and the part size and count
// expected from them. The count rounds up, so 16 MiB + 7 at 4 MiB makes 5 parts, the last of 7
// bytes, and 100 MiB at 16 MiB makes 7, the last of 4 MiB.
TEST(UploadGeometry, PartSizesFollowTheRule) {
  struct Case {
    std::uint64_t size;
    // The client's limit only ever lowers the part size, and not below 4 MiB: for 100 MiB, a limit
    // of 5 MiB gives 20 parts, 0 gives 4 MiB parts, and 1024 MiB leaves the usual 16 MiB. For a
    // very large file the limit gives way: 2 TiB with a limit of 4 MiB still gets 16 MiB parts,
    // 131072 of them instead of 524288.
    std::optional<std::uint64_t> max;
    std::uint64_t part;
    std::uint32_t count;
  } cases[] = {
      {1, std::nullopt, 4 * MiB, 1},
      {16 * MiB, std::nullopt, 4 * MiB, 4},
      {16 * MiB + 7, std::nullopt, 4 * MiB, 5},
      {32 * MiB + 8, std::nullopt, 8 * MiB, 5},
      {100 * MiB, std::nullopt, 16 * MiB, 7},
      {100 * MiB, 5 * MiB, 5 * MiB, 20},
      {100 * MiB, 0, 4 * MiB, 25},
      {100 * MiB, 1024 * MiB, 16 * MiB, 7},
      {10240 * MiB, 6 * MiB, 6 * MiB, 1707},
      {2ull * 1024 * 1024 * MiB, 4 * MiB, 16 * MiB, 131072},
  };
  for (const auto& c : cases) {
    auto part = upload_part_size(false, c.size, c.max);
    EXPECT_EQ(part, c.part) << c.size;
    EXPECT_EQ(upload_part_count(c.size, part), c.count) << c.size;
  }
  // With the first argument true, even a one-byte file under a 4 MiB limit gets 16 MiB parts.
  EXPECT_EQ(upload_part_size(true, 1, 4 * MiB), 16 * MiB);
  // This size is 2^56 - 2^24 + 1. Divided by 16 MiB (2^24) and rounded up it makes 2^32 parts, one
  // more than a 32-bit count can hold, so there is no count at all rather than one wrapped to
  // zero.
  EXPECT_EQ(upload_part_count(72057594021150721ull, 16 * MiB), std::nullopt);
  // Part indexes start at 0: in a 10 MiB file, parts 0 and 1 are 4 MiB and part 2 is the remaining
  // 2 MiB. Index 3 lies past the end and has an expected length of 0.
  UploadSession s;
  s.size = 10 * MiB;
  s.part_size = 4 * MiB;
  s.part_count = 3;
  EXPECT_EQ(expected_part_len(s, 1), 4 * MiB);
  EXPECT_EQ(expected_part_len(s, 2), 2 * MiB);
  EXPECT_EQ(expected_part_len(s, 3), 0u);
}

// A size header that is present decides alone: "4x" gives no size even though a usable
// Content-Length of 7 stands beside it. Surrounding blanks and a leading plus are accepted, while
// a bare plus, a minus sign and 2^64 (one past the 64-bit range) are not.
TEST(UploadGeometry, DeclaredSizeComesFromTheHeaderElseContentLength) {
  struct Case {
    std::optional<std::string> size_header;
    std::optional<std::string> length;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {" +42 ", "7", 42}, {"4x", "7", std::nullopt}, {"-1", std::nullopt, std::nullopt}, {"+", std::nullopt, std::nullopt},
      {std::nullopt, "7", 7}, {"18446744073709551616", std::nullopt, std::nullopt}, {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    net::HttpRequest req;
    if (c.size_header) req.set("x-nilvo-size", *c.size_header);
    if (c.length) req.set(net::http::field::content_length, *c.length);
    EXPECT_EQ(declared_size_header(req), c.want) << c.size_header.value_or("<none>");
  }
}

// A session whose fields agree with each other, since decoding checks them together: 10 MiB in 4
// MiB parts is 3 parts, and 2 strikes is below the limit of 8. Tests that change one field rely on
// all the others being valid here.
StoredUpload sample_upload() {
  StoredUpload u;
  u.session.owner = "alice";
  u.session.path = "docs/big.bin";
  u.session.month = "2026-12";
  u.session.size = 10 * MiB;
  u.session.part_size = 4 * MiB;
  u.session.part_count = 3;
  u.session.created_at = 100;
  u.session.last_active = 160;
  u.session.staged_bytes = 4 * MiB;
  u.session.failed_bytes = 9;
  u.session.strikes = 2;
  return u;
}

TEST(UploadRecord, ReadsBackWhatItWroteAndRefusesBrokenSessions) {
  // The replaced size is set together with a completion time; the same member on a record without
  // one is refused further down.
  auto u = sample_upload();
  u.completing_at = 170;
  u.replaced_size = 5;
  auto back = decode_upload_record(encode_upload_record(u));
  ASSERT_TRUE(back) << back.error();
  // Comparing the two encodings covers every field that is written, without the session type
  // needing an equality operator.
  EXPECT_EQ(encode_upload_record(*back), encode_upload_record(u));
  EXPECT_EQ(back->session.last_active, 160u);
  EXPECT_EQ(back->replaced_size, 5u);

  // Applies one edit to a valid record and returns whether it still decodes, so EXPECT_FALSE below
  // means that the edit was refused.
  auto broken = [](std::function<void(json&)> edit) {
    json j = json::parse(encode_upload_record(sample_upload()));
    edit(j);
    return decode_upload_record(j.dump()).has_value();
  };
  // The count is checked against the size and part size, which give 3.
  EXPECT_FALSE(broken([](json& j) { j["partCount"] = 4; }));
  EXPECT_FALSE(broken([](json& j) { j["partSize"] = 1024; }));
  // A stored path has to be in its normal form already. The init route accepts a leading slash and
  // strips it, but a record holding one is refused.
  EXPECT_FALSE(broken([](json& j) { j["path"] = "/docs/big.bin"; }));
  EXPECT_FALSE(broken([](json& j) { j["path"] = ".uploads/x"; }));
  EXPECT_FALSE(broken([](json& j) { j["owner"] = ""; }));
  EXPECT_FALSE(broken([](json& j) { j["month"] = "2026-13"; }));
  EXPECT_FALSE(broken([](json& j) { j["size"] = 0; }));
  // Eight strikes drop an upload, so a stored session can have seven at most.
  EXPECT_FALSE(broken([](json& j) { j["strikes"] = 8; }));
  EXPECT_FALSE(broken([](json& j) { j["replacedSize"] = 3; }));
  EXPECT_FALSE(broken([](json& j) { j.erase("lastActive"); }));
  EXPECT_FALSE(broken([](json& j) { j["v"] = 2; }));
  // Members the decoder does not know are ignored. The restart test depends on this when it parks
  // the old times under made-up names.
  EXPECT_TRUE(broken([](json& j) { j["unknown"] = 1; }));
  EXPECT_FALSE(decode_upload_record(R"({"v":1,"v":1})"));
}

// A session expires when its latest activity is more than six hours (21600 seconds) old and no
// part is in flight. Each entry below tests one side of that rule.
TEST(UploadRegistry, SweepSparesMovingUploadsAndPartsInFlight) {
  CloudUploads uploads;
  const std::uint64_t now = 1'000'000;
  auto add = [&](const std::string& id, std::uint64_t created, std::uint64_t active, std::uint32_t in_flight) {
    UploadSession s = sample_upload().session;
    s.created_at = created;
    s.last_active = active;
    s.in_flight = in_flight;
    uploads.insert(id, s);
  };
  // The limit itself is spared: an age of exactly 21600 seconds stays, 21601 goes. With a last
  // activity of 0, the creation time is what counts.
  add("exactly-six-hours", now - 21600, 0, 0);
  add("one-second-more", now - 21601, 0, 0);
  // Created 25 hours ago but active 10 seconds ago, so the later of the two times keeps it.
  add("old-but-moving", now - 90000, now - 10, 0);
  // Idle for 25 hours by both times, and kept only because a part is still being received.
  add("old-part-in-flight", now - 90000, now - 90000, 1);
  // A creation time ahead of the clock must count as fresh. A plain unsigned now - created would
  // wrap to an enormous age and sweep it.
  add("from-the-future", now + 50, 0, 0);
  auto swept = uploads.sweep_expired(now);
  ASSERT_EQ(swept.size(), 1u);
  EXPECT_EQ(swept[0].first, "one-second-more");
  // The swept session has left the registry, so four of the five remain. Owners are compared with
  // case.
  EXPECT_EQ(uploads.count_owned("alice"), 4u);
  EXPECT_EQ(uploads.count_owned("alicE"), 0u);
}

// A permit is held through the returned value and given back when that value is destroyed. The
// limits are set so that each refusal can have one cause only.
TEST(UploadPermit, LimitsPerAccountThenGlobalAndGivesBackOnce) {
  auto cloud = std::make_shared<CloudState>();
  cloud->part_limiter.user_limit = 2;
  cloud->part_limiter.global_limit = 3;
  auto a1 = part_staging_permit(cloud, "a");
  auto a2 = part_staging_permit(cloud, "a");
  ASSERT_TRUE(a1 && a2);
  // Account a holds 2 of its 2 permits while 2 of the 3 global ones are taken, so the refusal can
  // only come from the account's limit.
  auto a3 = part_staging_permit(cloud, "a");
  ASSERT_FALSE(a3);
  EXPECT_EQ(a3.error(), StagingRefusal::PerAccount);
  auto b1 = part_staging_permit(cloud, "b");
  ASSERT_TRUE(b1);
  // Account b holds 1 of its 2 permits, but all 3 global ones are now taken (two by a, one by b).
  auto b2 = part_staging_permit(cloud, "b");
  ASSERT_FALSE(b2);
  EXPECT_EQ(b2.error(), StagingRefusal::Global) << "the global limit is tested first";
  auto busy = staging_busy_reply(StagingRefusal::Global);
  EXPECT_EQ(busy.result_int(), 503u);
  EXPECT_EQ(busy["x-nilvo-busy"], "1");
  EXPECT_EQ(busy.body(), R"({"busy":true,"error":"server is busy staging parts; retry shortly","retryAfterMs":500})");
  { auto moved = std::move(*a1); }
  // The permit inside a1 was moved out and given back at the end of the block above, so this
  // assignment destroys an emptied one. If that gave back a second time, the counters checked
  // below would not come out at zero.
  a1 = std::unexpected(StagingRefusal::Global);
  a2 = std::unexpected(StagingRefusal::Global);
  b1 = std::unexpected(StagingRefusal::Global);
  EXPECT_EQ(cloud->part_limiter.global, 0u);
  // An account's entry is erased when its count reaches zero, so the map does not grow with every
  // account ever seen.
  EXPECT_TRUE(cloud->part_limiter.per_user.empty());
}

// --- on a real hub ---------------------------------------------------------------------------------

class CloudUploadRoutes : public testing::CloudShareHub {
 protected:
  // Uses EXPECT because a function that returns a value cannot use ASSERT. A reply that is not
  // JSON becomes a discarded value instead of an exception.
  json init(const std::string& who, const std::string& path, std::uint64_t size, std::optional<std::uint64_t> max = {}) {
    json body = {{"path", path}, {"size", size}};
    if (max) body["maxPartSize"] = *max;
    auto r = call_json("POST", "/storage/upload/init", who, body);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  net::HttpClientResponse part(const std::string& who, const std::string& id, std::uint32_t n, std::string bytes,
                               Headers headers = {}) {
    return call("PUT", "/storage/upload/part?id=" + id + "&n=" + std::to_string(n), who, std::move(bytes), std::move(headers));
  }
  json status(const std::string& who, const std::string& id) {
    auto r = call("GET", "/storage/upload/status?id=" + id, who);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // The last step of the route is passed in ("complete" or "abort"), as both take the same body.
  net::HttpClientResponse finish(const std::string& what, const std::string& who, const std::string& id) {
    return call_json("POST", "/storage/upload/" + what, who, {{"uploadId", id}});
  }
  // Counts the part files on the hub's local disk, so it says nothing about uploads kept in a
  // bucket. The folder may not exist yet or any more, and iterating over a missing one would
  // throw.
  std::int64_t staged_objects(const std::string& sub) {
    std::int64_t n = 0;
    auto dir = store_.path() / "users" / sub / ".uploads";
    if (!std::filesystem::exists(dir)) return 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) n += e.is_regular_file();
    return n;
  }
};

TEST_F(CloudUploadRoutes, PartsCompleteIntoTheFileWithTheBooksKept) {
  start_cloud();
  const auto alice = auth("alice");
  // Two full parts of 4 MiB and a last one of 2 MiB + 123 bytes.
  const auto data = pattern(10 * MiB + 123);
  // The slashes at both ends are dropped: the finished file is read back as big/file.bin.
  auto plan = init(alice, "/big/file.bin/", data.size());
  EXPECT_EQ(plan["partSize"], 4 * MiB);
  EXPECT_EQ(plan["partCount"], 3);
  const auto id = plan["uploadId"].get<std::string>();
  ASSERT_EQ(id.size(), 32u);
  // Init reserves everything up front: the whole size as stored bytes, one file, and the whole
  // size as the month's incoming traffic, before any part has arrived.
  EXPECT_EQ(books("alice"), (std::array<std::int64_t, 4>{static_cast<std::int64_t>(data.size()), 1,
                                                          static_cast<std::int64_t>(data.size()), 0}));
  EXPECT_EQ(status(alice, id)["have"], json::array());
  // Parts may come in any order; the status lists them by index.
  ASSERT_EQ(part(alice, id, 2, data.substr(8 * MiB)).status, 200);
  ASSERT_EQ(part(alice, id, 0, data.substr(0, 4 * MiB)).status, 200);
  auto st = status(alice, id);
  EXPECT_EQ(st["have"], json::array({0, 2}));
  EXPECT_EQ(st["size"], data.size());
  // A staged part is not overwritten, even by the same bytes.
  auto again = part(alice, id, 0, data.substr(0, 4 * MiB));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(error_of(again), "that part is already staged");
  EXPECT_EQ(error_of(part(alice, id, 3, "x")), "part index out of range");
  // The declared length, one byte short here, is refused although the body itself has the right
  // size.
  auto declared = part(alice, id, 1, data.substr(4 * MiB, 4 * MiB), {{"x-nilvo-size", "4194303"}});
  EXPECT_EQ(error_of(declared), "part 1 declares 4194303 bytes, expected 4194304");
  // Someone else's upload is out of reach on every route.
  const auto bob = auth("bob");
  EXPECT_EQ(error_of(part(bob, id, 1, data.substr(4 * MiB, 4 * MiB))), "not your upload");
  EXPECT_EQ(call("GET", "/storage/upload/status?id=" + id, bob).status, 403);
  EXPECT_EQ(error_of(finish("complete", bob, id)), "not your upload");
  EXPECT_EQ(error_of(finish("abort", bob, id)), "not your upload");
  // The refusals above, from the wrong length and from another account, left part 1 open to its
  // owner.
  ASSERT_EQ(part(alice, id, 1, data.substr(4 * MiB, 4 * MiB)).status, 200);
  auto done = finish("complete", alice, id);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.body, R"({"ok":true,"size":)" + std::to_string(data.size()) + "}");
  auto got = call("GET", "/storage/file?path=big/file.bin", alice);
  ASSERT_EQ(got.status, 200);
  EXPECT_TRUE(got.body == data) << "assembled " << got.body.size() << " bytes";
  EXPECT_EQ(staged_objects("alice"), 0);
  EXPECT_EQ(books("alice")[0], static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(books("alice")[1], 1);
  // Completion ends the session, so completing twice is an error, while aborting an upload that is
  // gone still answers 200. A client can therefore repeat an abort without harm.
  EXPECT_EQ(error_of(finish("complete", alice, id)), "no such upload");
  EXPECT_EQ(finish("abort", alice, id).status, 200);

  // Completing onto the file replaces it and gives the old bytes back.
  auto small = init(alice, "big/file.bin", 5);
  ASSERT_EQ(part(alice, small["uploadId"], 0, "12345").status, 200);
  ASSERT_EQ(finish("complete", alice, small["uploadId"]).status, 200);
  // The earlier 10 MiB + 123 bytes are given back and 5 remain; the file count stays at 1 because
  // the name was already there.
  EXPECT_EQ(books("alice")[0], 5);
  EXPECT_EQ(books("alice")[1], 1);
}

TEST_F(CloudUploadRoutes, FailedCompletionAbortAndStrikesGiveTheReservationBack) {
  start_cloud();
  const auto alice = auth("alice");
  // A completion with part 1 missing.
  auto a = init(alice, "a.bin", 9 * MiB);
  const auto aid = a["uploadId"].get<std::string>();
  // Of the three parts (4, 4 and 1 MiB) only the first and last are sent, 5 MiB in all.
  ASSERT_EQ(part(alice, aid, 0, pattern(4 * MiB)).status, 200);
  ASSERT_EQ(part(alice, aid, 2, pattern(1 * MiB)).status, 200);
  auto failed = finish("complete", alice, aid);
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(error_of(failed), "part 1 was never uploaded");
  // A failed completion ends the upload just as an abort does: the session and its staged parts
  // are gone, and the client has to start again with init.
  EXPECT_EQ(error_of(finish("complete", alice, aid)), "no such upload");
  EXPECT_EQ(call("GET", "/storage/file?path=a.bin", alice).status, 404);
  EXPECT_EQ(staged_objects("alice"), 0);
  auto after = books("alice");
  // The stored bytes and the file are released in full, while the month's traffic drops from the 9
  // MiB reserved to the 5 MiB that came in.
  EXPECT_EQ(after[0], 0);
  EXPECT_EQ(after[1], 0);
  EXPECT_EQ(after[2], static_cast<std::int64_t>(5 * MiB)) << "the month keeps the bytes that arrived";

  // Abort.
  auto b = init(alice, "b.bin", 100);
  ASSERT_EQ(part(alice, b["uploadId"], 0, pattern(100)).status, 200);
  EXPECT_EQ(finish("abort", alice, b["uploadId"]).body, R"({"ok":true})");
  EXPECT_EQ(books("alice")[0], 0);
  EXPECT_EQ(books("alice")[2], static_cast<std::int64_t>(5 * MiB + 100));

  // Eight malformed parts drop the upload; their bytes stay in the month.
  auto c = init(alice, "c.bin", 5 * MiB);
  const auto cid = c["uploadId"].get<std::string>();
  std::uint64_t sent = 0;
  // Bodies alternate between one byte too long (413) and far too short (400), and both kinds count
  // towards the same eight strikes. The last one, at index 7, is short and gets the dropped
  // message instead of its own.
  for (int i = 0; i < 8; ++i) {
    const bool longer = i % 2 == 0;
    auto bytes = pattern(longer ? 4 * MiB + 1 : 10);
    // Adds up to 4 * (4 MiB + 1) + 4 * 10 = 16 MiB + 44 bytes, more than the 5 MiB declared at
    // init. The traffic still counts all of it.
    sent += bytes.size();
    // Declared as the part's length, so the body itself is judged.
    auto r = part(alice, cid, 0, bytes, {{"x-nilvo-size", "4194304"}});
    if (i < 7) {
      EXPECT_EQ(r.status, longer ? 413 : 400) << i;
      EXPECT_EQ(error_of(r), longer ? "part exceeds the part size" : "part 0 is 10 bytes, expected 4194304") << i;
    } else {
      EXPECT_EQ(error_of(r), "upload dropped after 8 malformed parts; init again");
    }
  }
  // The part route has its own wording for an unknown upload, with the hint to init first.
  EXPECT_EQ(error_of(part(alice, cid, 1, "x")), "no such upload (init first)");
  auto end = books("alice");
  EXPECT_EQ(end[0], 0);
  EXPECT_EQ(end[1], 0);
  EXPECT_EQ(end[2], static_cast<std::int64_t>(5 * MiB + 100 + sent));
}

TEST_F(CloudUploadRoutes, InitRefusalsAndTheOpenUploadLimit) {
  start_cloud();
  const auto alice = auth("alice");
  // The first row has both a bad path and a size of 0 and gets the path's message, so the path is
  // checked first. The last row is the size whose part count does not fit in 32 bits.
  struct Case {
    json body;
    int status;
    const char* text;
  } cases[] = {
      {{{"path", "a/../b"}, {"size", 0}}, 400, "invalid path component"},
      {{{"path", "x"}, {"size", 0}}, 400, "size must be > 0"},
      {{{"path", ".uploads/x"}, {"size", 1}}, 400, "'.uploads' is a reserved name"},
      {{{"path", "x"}, {"size", 72057594021150721ull}}, 400, "size is too large to upload"},
  };
  for (const auto& c : cases) {
    auto r = call_json("POST", "/storage/upload/init", alice, c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    EXPECT_EQ(error_of(r), c.text) << c.body.dump();
  }
  // Sent as raw text because a negative size has to reach the hub as written; it is refused with
  // 422, unlike the zero size above, which gets 400.
  EXPECT_EQ(call("POST", "/storage/upload/init", alice, R"({"path":"x","size":-1})", {{"Content-Type", "application/json"}}).status, 422);
  EXPECT_EQ(call_json("POST", "/storage/upload/init", auth("alice", std::nullopt), {{"path", "x"}, {"size", 1}}).status, 403);
  // 200 GiB is more than the account has room for, and the refusal comes at init, before any part
  // is sent.
  EXPECT_EQ(call_json("POST", "/storage/upload/init", alice, {{"path", "x"}, {"size", 200ull * 1024 * 1024 * 1024}}).status, 507);
  // Fills the limit of 32 open uploads exactly. None of the refused requests above took a place,
  // or one of these would fail.
  for (int i = 0; i < 32; ++i) init(alice, "many/" + std::to_string(i), 1);
  auto over = call_json("POST", "/storage/upload/init", alice, {{"path", "one-more"}, {"size", 1}});
  EXPECT_EQ(over.status, 429);
  EXPECT_EQ(error_of(over), "too many uploads in progress; finish or abort some first");
  // The limit counts per account, so bob can still open one.
  EXPECT_EQ(call_json("POST", "/storage/upload/init", auth("bob"), {{"path", "x"}, {"size", 1}}).status, 200);
  // The session's row commits with its reservation: when the row cannot be stored, nothing is
  // reserved and no session is handed out.
  const auto bob_books = books("bob");
  // With the table out of the way the session's row cannot be written, which forces the failure
  // after a request that is otherwise valid.
  sql("ALTER TABLE cloud_upload_sessions RENAME TO cloud_upload_sessions_away");
  auto unstored = call_json("POST", "/storage/upload/init", auth("bob"), {{"path", "y"}, {"size", 5000}});
  EXPECT_EQ(unstored.status, 500) << unstored.body;
  EXPECT_EQ(books("bob"), bob_books) << "the reservation was rolled back";
  // Put back before the next query, which reads the table under its usual name.
  sql("ALTER TABLE cloud_upload_sessions_away RENAME TO cloud_upload_sessions");
  // Only the row of bob's first upload, x, is there; the failed y left none.
  EXPECT_EQ(sql("SELECT 1 FROM cloud_upload_sessions WHERE owner_sub = 'bob'").rows(), 1);
  EXPECT_EQ(error_of(call("GET", "/storage/upload/status?id=nope", alice)), "no such upload");
  EXPECT_EQ(call("GET", "/storage/upload/status", alice).status, 400);
  // A negative index is refused as a malformed request, although no upload x exists either.
  EXPECT_EQ(call("PUT", "/storage/upload/part?id=x&n=-1", alice, "x").status, 400);
}

TEST_F(CloudUploadRoutes, AnUploadSurvivesARestartAndStaleOnesAreReclaimed) {
  start_cloud();
  const auto alice = auth("alice");
  // Parts of 4, 4 and 1 MiB; only the middle one is staged before the restart.
  const auto data = pattern(9 * MiB);
  auto plan = init(alice, "resumed.bin", data.size());
  const auto id = plan["uploadId"].get<std::string>();
  ASSERT_EQ(part(alice, id, 1, data.substr(4 * MiB, 4 * MiB)).status, 200);
  auto stale = init(alice, "stale.bin", 1000);
  const auto stale_id = stale["uploadId"].get<std::string>();
  ASSERT_EQ(part(alice, stale_id, 0, pattern(1000)).status, 200);
  // A completion that was cut off (its parts are not all there): discarded at start-up.
  auto cut = init(alice, "cut.bin", 2000);
  const auto cut_id = cut["uploadId"].get<std::string>();
  // A part file left half-written by a crash is not listed as had.
  auto half = store_.path() / "users" / "alice" / ".uploads" / id / "0";
  // The hub has to be stopped before the files and rows are edited, so that the next start reads
  // them afresh instead of working from sessions it still holds.
  stop_hub();
  {
    // The stream is a temporary, so the file is written out and closed before the hub starts. It
    // holds 16 bytes where part 0 should have 4 MiB.
    std::ofstream(half) << "not a whole part";
  }
  // Six hours idle: the old times go in, the current ones move to members nobody reads.
  sql("UPDATE cloud_upload_sessions SET record = replace(replace(record, '\"lastActive\":', '\"lastActive\":1,\"a\":'), "
      "'\"createdAt\":', '\"createdAt\":1,\"c\":') WHERE upload_id = '" + stale_id + "'");
  // A completion time marks a session whose completion had begun, which is how the hub recognises
  // one that was cut off.
  sql("UPDATE cloud_upload_sessions SET record = replace(record, '\"completingAt\":null', '\"completingAt\":1') "
      "WHERE upload_id = '" + cut_id + "'");
  start_cloud();
  auto st = status(alice, id);
  // Part 1 is found again from the earlier run, and the short file for part 0 is left out because
  // its length is wrong.
  EXPECT_EQ(st["have"], json::array({1}));
  EXPECT_EQ(error_of(call("GET", "/storage/upload/status?id=" + stale_id, alice)), "no such upload");
  EXPECT_EQ(error_of(call("GET", "/storage/upload/status?id=" + cut_id, alice)), "no such upload");
  EXPECT_EQ(error_of(part(alice, id, 1, data.substr(4 * MiB, 4 * MiB))), "that part is already staged");
  // Staging part 0 now has to replace the leftover file; the byte comparison after completion
  // would show any of it that remained.
  ASSERT_EQ(part(alice, id, 0, data.substr(0, 4 * MiB)).status, 200);
  ASSERT_EQ(part(alice, id, 2, data.substr(8 * MiB)).status, 200);
  ASSERT_EQ(finish("complete", alice, id).status, 200);
  EXPECT_TRUE(call("GET", "/storage/file?path=resumed.bin", alice).body == data);
  // The 1000 bytes of the stale upload and the 2000 of the cut one were given back, leaving 9 MiB.
  EXPECT_EQ(books("alice")[0], static_cast<std::int64_t>(data.size())) << "only the finished file stays counted";
  EXPECT_EQ(books("alice")[1], 1);
  // Finished, expired and discarded sessions all delete their rows.
  EXPECT_EQ(sql("SELECT 1 FROM cloud_upload_sessions").rows(), 0);
}

// Needs an idle limit of one second and a single permit for the account, so that one stalled part
// is enough to block the next.
TEST_F(CloudUploadRoutes, APartTakesItsPermitBeforeItsBodyAndAStalledOneGivesItBack) {
  body_idle_secs_ = 1;
  start_cloud({{"NILVO_CLOUD_INFLIGHT_PARTS_USER", "1"}});
  const auto alice = auth("alice");
  auto plan = init(alice, "stall.bin", 8 * MiB);
  const auto id = plan["uploadId"].get<std::string>();
  // Builds the headers alone. Expect: 100-continue makes the hub's decision visible before any
  // body byte is sent: either 100 Continue or a final refusal.
  auto part_head = [&](std::uint32_t n) {
    return "PUT /storage/upload/part?id=" + id + "&n=" + std::to_string(n) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
           "Authorization: " + alice + "\r\nContent-Length: 4194304\r\nExpect: 100-continue\r\n\r\n";
  };
  // Reads until the marker has appeared or the connection fails or closes, and returns whatever
  // came. Replies can arrive in several pieces, so a single read would not be enough.
  auto read_some = [](boost::asio::ip::tcp::socket& s, std::string_view until) {
    std::string out;
    char buf[4096];
    boost::system::error_code ec;
    while (out.find(until) == std::string::npos) {
      auto n = s.read_some(boost::asio::buffer(buf), ec);
      if (ec) break;
      out.append(buf, n);
    }
    return out;
  };
  boost::asio::io_context io;
  // Part 0 is asked for its body (100 Continue) only once it holds the account's one permit;
  // then its body stops after its first bytes, on a connection left open.
  boost::asio::ip::tcp::socket stalled(io);
  stalled.connect({boost::asio::ip::make_address("127.0.0.1"), hub_->port()});
  boost::asio::write(stalled, boost::asio::buffer(part_head(0)));
  EXPECT_NE(read_some(stalled, "\r\n\r\n").find("HTTP/1.1 100 Continue"), std::string::npos);
  boost::asio::write(stalled, boost::asio::buffer(pattern(1000)));
  // Part 1 is refused as busy before a byte of its body is asked for or read.
  boost::asio::ip::tcp::socket second(io);
  second.connect({boost::asio::ip::make_address("127.0.0.1"), hub_->port()});
  boost::asio::write(second, boost::asio::buffer(part_head(1)));
  // The marker is in the reply's JSON body, so the status line and headers checked below have been
  // read by then.
  auto refused = read_some(second, "retryAfterMs");
  EXPECT_EQ(refused.find("100 Continue"), std::string::npos) << refused;
  EXPECT_NE(refused.find("HTTP/1.1 429"), std::string::npos) << refused;
  EXPECT_NE(refused.find("x-nilvo-busy: 1"), std::string::npos) << refused;
  // Once the stalled body has been silent for the idle limit, its permit and its claim come back.
  auto cut = read_some(stalled, "}");
  // The stalled client is told why before its connection ends; the closing brace of the error's
  // JSON marks the end of the reply.
  EXPECT_NE(cut.find("body read: body timed out"), std::string::npos) << cut;
  // Part 1 gets through only if the stalled part's permit is back, and part 0 after it only if
  // that index is no longer claimed.
  EXPECT_EQ(part(alice, id, 1, pattern(4 * MiB)).status, 200);
  EXPECT_EQ(part(alice, id, 0, pattern(4 * MiB)).status, 200);
  EXPECT_EQ(status(alice, id)["have"], json::array({0, 1}));
}

TEST_F(CloudUploadRoutes, S3BucketCarriesUploadsAndShares) {
  auto server = s3::testing::S3rver::start();
  // Without the local S3 server the test is skipped, except in CI.
  if (!server) NILVO_SKIP_UNLESS_CI() << server.error();
  s3::Client admin((*server)->profile("nilvo-cloud"), "S3RVER");
  // The bucket must exist before the hub that uses it is started.
  ASSERT_TRUE(admin.create_bucket());
  start_cloud({{"NILVO_CLOUD_S3_ENDPOINT", (*server)->endpoint()}, {"NILVO_CLOUD_S3_KEY", "S3RVER"},
               {"NILVO_CLOUD_S3_SECRET", "S3RVER"}},
              false);
  const auto alice = auth("alice");
  // One part of 4 MiB and one of 2 MiB, sent last part first.
  const auto data = pattern(6 * MiB, 'q');
  auto plan = init(alice, "dir/up.bin", data.size());
  const auto id = plan["uploadId"].get<std::string>();
  ASSERT_EQ(part(alice, id, 1, data.substr(4 * MiB)).status, 200);
  EXPECT_EQ(status(alice, id)["have"], json::array({1}));
  ASSERT_EQ(part(alice, id, 0, data.substr(0, 4 * MiB)).status, 200);
  auto done = finish("complete", alice, id);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_TRUE(call("GET", "/storage/file?path=dir/up.bin", alice).body == data);
  // Shares the folder, not the file, so the entry and the download path below are relative to dir.
  auto shared = call_json("POST", "/storage/share", alice, {{"path", "dir"}, {"dir", true}, {"password", "pw"}});
  ASSERT_EQ(shared.status, 200) << shared.body;
  const auto token = json::parse(shared.body)["token"].get<std::string>();
  // No account is given here: the token and the password in the query are what open the share.
  auto meta = call("GET", "/storage/s/" + token + "/meta?p=pw", "");
  ASSERT_EQ(meta.status, 200) << meta.body;
  EXPECT_EQ(json::parse(meta.body)["entries"][0]["name"], "up.bin");
  EXPECT_TRUE(call("GET", "/storage/s/" + token + "/dl?p=pw&path=up.bin", "").body == data);
  auto aborted = init(alice, "gone.bin", 10);
  ASSERT_EQ(part(alice, aborted["uploadId"], 0, "0123456789").status, 200);
  ASSERT_EQ(finish("abort", alice, aborted["uploadId"]).status, 200);
  // The aborted 10 bytes are off the books and only the 6 MiB file counts.
  EXPECT_EQ(books("alice")[0], static_cast<std::int64_t>(data.size()));
}

// Started without cloud storage, the hub answers 503 even for an upload id that does not exist,
// where a hub with storage would say that there is no such upload.
TEST_F(CloudUploadRoutes, UploadRoutesAnswer503WithoutHostedStorage) {
  start_hub();
  EXPECT_EQ(call_json("POST", "/storage/upload/init", auth("alice"), {{"path", "x"}, {"size", 1}}).status, 503);
  EXPECT_EQ(call("GET", "/storage/upload/status?id=x", auth("alice")).status, 503);
  EXPECT_EQ(call("PUT", "/storage/upload/part?id=x&n=0", auth("alice"), "x").status, 503);
}

}  // namespace
}  // namespace nilvo::signal_server

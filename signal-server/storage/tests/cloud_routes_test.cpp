// The hosted storage routes on a real hub over loopback: tokens from a local issuer, the books
// in a PostgreSQL test cluster, the objects in a local folder (and in s3rver).
#include "signal-server/storage/tests/support/cloud_share_hub.hpp"

#include "s3/client.hpp"
#include "s3/tests/support/s3rver.hpp"
#include "signal-server/storage/cloud.hpp"
#include "tests/testkit/raw_socket.hpp"
#include "tests/testkit/scratch_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <cstdio>
#include <filesystem>
#include <future>
#include <random>
#include <thread>

namespace nilvo::signal_server {
namespace {

using nlohmann::json;
using testing::pattern;

std::string error_of(const net::HttpClientResponse& r) {
  auto body = json::parse(r.body, nullptr, false);
  return body.is_object() && body.contains("error") && body["error"].is_string() ? body["error"].get<std::string>()
                                                                                : "<no error member: " + r.body + ">";
}

class CloudRoutes : public testing::CloudShareHub {
 protected:
  // A body without the size header unless `headers` gives one.
  net::HttpClientResponse put(const std::string& path, const std::string& who, std::string body,
                              std::vector<std::pair<std::string, std::string>> headers = {}) {
    return call("PUT", "/storage/file?path=" + path, who, std::move(body), std::move(headers));
  }
  net::HttpClientResponse post(const std::string& route, const std::string& who, const json& body) {
    return call_json("POST", route, who, body);
  }
  json list(const std::string& path, const std::string& who) {
    auto r = call("GET", "/storage/list?path=" + path, who);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  std::vector<std::string> names(const std::string& path, const std::string& who) {
    std::vector<std::string> out;
    auto listed = list(path, who);
    for (auto& e : listed["entries"]) out.push_back(e["name"].get<std::string>() + (e["isDir"] ? "/" : ""));
    return out;
  }
  // The month's egress reaches `want` (it is added by a task of its own after the reply).
  bool egress_reaches(const std::string& sub, std::int64_t want) {
    return eventually([&] { return books(sub)[3] == want; });
  }
  // (Re)starts the hub on a bucket of a new s3rver (kept in s3rver_); skips the test without one.
  void start_s3_cloud() {
    auto server = s3::testing::S3rver::start();
    if (!server) NILVO_SKIP_UNLESS_CI() << server.error();
    s3::Client admin((*server)->profile("nilvo-cloud"), "S3RVER");
    ASSERT_TRUE(admin.create_bucket());
    start_cloud({{"NILVO_CLOUD_S3_ENDPOINT", (*server)->endpoint()},
                 {"NILVO_CLOUD_S3_KEY", "S3RVER"},
                 {"NILVO_CLOUD_S3_SECRET", "S3RVER"}},
                /*local_folder=*/false);
    s3rver_ = std::move(*server);
  }
  void TearDown() override {
    CloudShareHub::TearDown();
    s3rver_.reset();
  }
  // Downloads `first` stored as v.bin with a client that reads its first megabyte, then stalls
  // (its small receive buffer and the hub's send buffer hold a few megabytes: the store's later
  // ranges are read after this) while `second`, of the same size, replaces the file; then reads on
  // until the hub has sent the whole length or ended the connection. What came of the body.
  std::string download_while_replaced(const std::string& who, const std::string& first, const std::string& second) {
    EXPECT_EQ(put("v.bin", who, first).status, 200);
    testkit::RawSocket client(hub_->port(), "127.0.0.1", std::chrono::seconds(20), 64 * 1024);
    client.send("GET /storage/file?path=v.bin HTTP/1.1\r\nHost: x\r\nAuthorization: " + who + "\r\n\r\n");
    const auto head = client.read_until("\r\n\r\n");
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head.substr(0, 80);
    std::string fields = head;
    for (char& c : fields) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(fields.find("\r\ncontent-length: " + std::to_string(first.size()) + "\r\n"), std::string::npos) << head;
    std::string body = head.substr(std::min(head.size(), head.find("\r\n\r\n") + 4));
    body += client.read_bytes((1u << 20) - body.size());
    EXPECT_EQ(put("v.bin", who, second).status, 200);
    body += client.read_bytes(first.size() - body.size());
    EXPECT_TRUE(call("GET", "/storage/file?path=v.bin", who).body == second) << "the next download is the new file";
    return body;
  }

  std::unique_ptr<s3::testing::S3rver> s3rver_;
};

// Where a download's bytes stop being `want`'s.
std::size_t first_difference(const std::string& got, const std::string& want) {
  return static_cast<std::size_t>(std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin());
}

constexpr std::size_t kReplacedSize = 16u << 20;

TEST_F(CloudRoutes, FilesLiveThroughUploadListDownloadRenameAndDelete) {
  start_cloud();
  const auto alice = auth("alice");
  auto status = call("GET", "/storage/status", alice);
  ASSERT_EQ(status.status, 200) << status.body;
  auto s = json::parse(status.body);
  EXPECT_EQ(s["plan"], "basic");
  EXPECT_EQ(s["enabled"], true);
  EXPECT_EQ(s["usage"], json({{"bytes", 0}, {"objects", 0}}));
  EXPECT_EQ(s["traffic"]["month"], month_key());
  EXPECT_EQ(s["limits"]["storageBytes"], 107374182400ull);

  ASSERT_EQ(post("/storage/mkdir", alice, {{"path", " /docs/ "}}).status, 200);
  EXPECT_TRUE(std::filesystem::exists(store_.path() / "users/alice/docs/.keep"));
  EXPECT_EQ(names("docs", alice), std::vector<std::string>{}) << "the marker is hidden";
  auto up = put("docs/a%20b.txt", alice, "hello world");
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.body, R"({"ok":true,"size":11})");
  EXPECT_EQ(books("alice"), (std::array<std::int64_t, 4>{11, 1, 11, 0}));
  ASSERT_EQ(put("top.bin", alice, "0123456789").status, 200);

  auto root = list("", alice);
  EXPECT_EQ(root["path"], "");
  ASSERT_EQ(root["entries"].size(), 2u) << root.dump();
  EXPECT_EQ(root["entries"][0].dump(), R"({"isDir":true,"name":"docs","size":0})");
  EXPECT_EQ(root["entries"][1]["name"], "top.bin");
  EXPECT_EQ(root["entries"][1]["size"], 10);
  EXPECT_GT(root["entries"][1]["modified"].get<std::int64_t>(), 1700000000);

  auto got = call("GET", "/storage/file?path=docs/a%20b.txt", alice);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "hello world");
  EXPECT_EQ(s3::header_value(got, "content-type"), "application/octet-stream");
  EXPECT_EQ(s3::header_value(got, "content-disposition"), "attachment; filename=\"a_b.txt\"; filename*=UTF-8''a%20b.txt");
  EXPECT_TRUE(egress_reaches("alice", 11));

  // Overwrite: the old size is given back, the object count stays.
  ASSERT_EQ(put("top.bin", alice, pattern(40)).status, 200);
  EXPECT_EQ(books("alice")[0], 51);
  EXPECT_EQ(books("alice")[1], 2);
  // A failed overwrite keeps the old file, and its bytes stay counted.
  EXPECT_EQ(put("top.bin", alice, std::string(60, 'n'), {{"X-Nilvo-Size", "100"}}).status, 400);
  EXPECT_EQ(call("GET", "/storage/file?path=top.bin", alice).body, pattern(40));
  EXPECT_EQ(books("alice")[0], 51);
  EXPECT_EQ(books("alice")[1], 2);

  // A rename onto an existing file: the replaced file's bytes stop being counted.
  auto renamed = post("/storage/rename", alice, {{"from", "top.bin"}, {"to", "docs/a b.txt"}});
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(books("alice")[0], 40);
  EXPECT_EQ(books("alice")[1], 1);
  EXPECT_EQ(call("GET", "/storage/file?path=docs/a%20b.txt", alice).body, pattern(40));
  EXPECT_EQ(post("/storage/rename", alice, {{"from", "top.bin"}, {"to", "x"}}).status, 404);

  // Folder delete: markers are deleted but not counted as objects.
  ASSERT_EQ(put("docs/sub/c", alice, "abc").status, 200);
  auto del = call("DELETE", "/storage/file?path=docs&dir=%2B1", alice);
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(del.body, R"({"deleted":3,"freed":43,"ok":true})");
  EXPECT_EQ(books("alice")[0], 0);
  EXPECT_EQ(books("alice")[1], 0);
  EXPECT_EQ(names("", alice), std::vector<std::string>{});
  EXPECT_EQ(call("DELETE", "/storage/file?path=nothing&dir=1", alice).body, R"({"deleted":0,"freed":0,"ok":true})");

  // Larger than one put: stored as a multipart write, read back byte for byte.
  auto big = pattern(8 * 1024 * 1024 + 1, 'k');
  ASSERT_EQ(put("big.bin", alice, big).status, 200);
  EXPECT_EQ(call("GET", "/storage/file?path=big.bin", alice).body, big);
  EXPECT_EQ(call("DELETE", "/storage/file?path=big.bin", alice).body,
            R"({"deleted":1,"freed":8388609,"ok":true})");
}

TEST_F(CloudRoutes, DownloadCutOffCountsOnlyWhatWasSent) {
  start_cloud();
  const auto alice = auth("alice");
  const std::size_t size = 24u << 20;
  ASSERT_EQ(put("large.bin", alice, pattern(size)).status, 200);
  auto head = call("HEAD", "/storage/file?path=large.bin", alice);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(s3::header_value(head, "content-length"), std::to_string(size));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(books("alice")[3], 0) << "a HEAD sends no body";

  // Over HTTP/2 (prior knowledge) the same download arrives whole and counts whole.
  std::string command = "curl -s --max-time 60 --http2-prior-knowledge -H 'Authorization: " + alice + "' '" + http_base() +
                        "/storage/file?path=large.bin' | wc -c";
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char out[64] = {};
    auto n = std::fread(out, 1, sizeof out - 1, pipe);
    ::pclose(pipe);
    EXPECT_EQ(std::string(out, n), std::to_string(size) + "\n");
    EXPECT_TRUE(egress_reaches("alice", static_cast<std::int64_t>(size)));
    sql("UPDATE cloud_traffic SET egress = 0 WHERE user_sub = 'alice'");
  }

  // A client that reads the head and a little of the body, then goes away.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket sock(io);
  sock.connect({boost::asio::ip::make_address("127.0.0.1"), hub_->port()});
  std::string request = "GET /storage/file?path=large.bin HTTP/1.1\r\nHost: x\r\nAuthorization: " + alice + "\r\n\r\n";
  boost::asio::write(sock, boost::asio::buffer(request));
  std::string got(64 * 1024, '\0');
  std::size_t n = 0;
  while (n < got.size()) n += sock.read_some(boost::asio::buffer(got.data() + n, got.size() - n));
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 80);
  sock.set_option(boost::asio::socket_base::linger(true, 0));  // reset, unread bytes dropped
  sock.close();
  std::int64_t egress = 0;
  for (int i = 0; i < 200 && egress == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    egress = books("alice")[3];
  }
  EXPECT_GT(egress, 0);
  EXPECT_LT(egress, static_cast<std::int64_t>(size)) << "only the bytes written before the client left count";
}

// A file replaced while it downloads: the local folder's file stays open for the download, which
// gets the version it began with, whole.
TEST_F(CloudRoutes, AFileReplacedDuringItsDownloadComesWholeAsItWas) {
  start_cloud();
  const auto old_bytes = pattern(kReplacedSize, 'a');
  auto got = download_while_replaced(auth("alice"), old_bytes, pattern(kReplacedSize, 'n'));
  EXPECT_EQ(got.size(), old_bytes.size());
  EXPECT_TRUE(got == old_bytes) << "the old version up to byte " << first_difference(got, old_bytes);
}

TEST_F(CloudRoutes, OneAccountNeverReachesAnother) {
  start_cloud();
  const auto alice = auth("alice");
  ASSERT_EQ(put("secret.txt", alice, "alice's").status, 200);
  ASSERT_EQ(post("/storage/mkdir", alice, {{"path", "private"}}).status, 200);
  // Subjects that read like each other's escaped forms.
  const auto spaced = auth("a b");
  const auto hexish = auth("x612062");
  ASSERT_EQ(put("mine.txt", spaced, "spaced").status, 200);

  struct Attempt {
    std::string what;
    std::string who;
    std::function<net::HttpClientResponse()> run;
    int status;
  };
  const auto bob = auth("bob");
  std::vector<Attempt> attempts = {
      {"read", bob, [&] { return call("GET", "/storage/file?path=secret.txt", bob); }, 404},
      {"read by escape", bob, [&] { return call("GET", "/storage/file?path=..%2Falice%2Fsecret.txt", bob); }, 400},
      {"read by prefix", bob, [&] { return call("GET", "/storage/file?path=users/alice/secret.txt", bob); }, 404},
      {"delete", bob, [&] { return call("DELETE", "/storage/file?path=secret.txt", bob); }, 404},
      {"delete folder", bob, [&] { return call("DELETE", "/storage/file?path=private&dir=1", bob); }, 200},
      {"rename away", bob, [&] { return post("/storage/rename", bob, {{"from", "secret.txt"}, {"to", "stolen"}}); }, 404},
      {"rename up", bob, [&] { return post("/storage/rename", bob, {{"from", "../alice/secret.txt"}, {"to", "s"}}); }, 400},
      {"overwrite", bob, [&] { return put("secret.txt", bob, "bob's"); }, 200},
      {"hex twin reads", hexish, [&] { return call("GET", "/storage/file?path=mine.txt", hexish); }, 404},
      {"hex twin overwrites", hexish, [&] { return put("mine.txt", hexish, "twin"); }, 200},
  };
  for (auto& a : attempts) {
    auto r = a.run();
    EXPECT_EQ(r.status, a.status) << a.what << ": " << r.body;
  }
  EXPECT_EQ(call("GET", "/storage/file?path=secret.txt", alice).body, "alice's");
  EXPECT_EQ(call("GET", "/storage/file?path=secret.txt", bob).body, "bob's");
  EXPECT_EQ(call("GET", "/storage/file?path=mine.txt", spaced).body, "spaced");
  EXPECT_EQ(names("", alice), (std::vector<std::string>{"private/", "secret.txt"}));
  EXPECT_EQ(names("", bob), (std::vector<std::string>{"secret.txt"}));
  EXPECT_EQ(names("", hexish), (std::vector<std::string>{"mine.txt"}));
  EXPECT_EQ(books("alice")[0], 7);
  EXPECT_EQ(books("a b")[0], 6);
}

TEST_F(CloudRoutes, RefusalsCarryTheirTexts) {
  start_cloud({{"NILVO_CLOUD_LIMITS", R"({"basic": [100, 160, 100]})"}});
  const auto basic = auth("carol");
  const auto free_plan = auth("dave", std::nullopt);
  const std::string kFree = std::string(kCloudFreePlanText);
  struct Case {
    std::string what;
    std::function<net::HttpClientResponse()> run;
    int status;
    std::string text;  // JSON error text, or "=" + plain body
  };
  std::vector<Case> cases = {
      {"no token", [&] { return call("GET", "/storage/status", ""); }, 401, "missing bearer token"},
      {"BEARER", [&] { return call("GET", "/storage/status", "BEARER abc"); }, 401, "missing bearer token"},
      {"bad token", [&] { return call("GET", "/storage/list", "Bearer abc"); }, 401, "invalid token: "},
      {"free upload", [&] { return put("a", free_plan, "x"); }, 403, kFree},
      {"free mkdir", [&] { return post("/storage/mkdir", free_plan, {{"path", ""}}); }, 403, kFree},
      {"free lists", [&] { return call("GET", "/storage/list", free_plan); }, 200, ""},
      {"not json", [&] { return call("POST", "/storage/mkdir", basic, "{}", {{"Content-Type", "text/plain"}}); }, 415,
       "=Expected request with `Content-Type: application/json`"},
      {"bad json", [&] { return call("POST", "/storage/mkdir", basic, "{", {{"Content-Type", "application/json"}}); }, 400,
       "=Failed to parse the request body as JSON: "},
      {"duplicate member", [&] { return call("POST", "/storage/rename", basic, R"({"from":"a","from":"b","to":"c"})",
                                           {{"Content-Type", "application/json"}}); },
       422, "=Failed to deserialize the JSON body into the target type: duplicate field `from`"},
      {"oversized json", [&] { return call("POST", "/storage/mkdir", basic, std::string(3 << 20, ' '),
                                          {{"Content-Type", "application/json"}}); }, 413, "="},
      {"query twice", [&] { return call("DELETE", "/storage/file?path=a&path=b", basic); }, 400,
       "=Failed to deserialize query string: duplicate field `path`"},
      {"dir 256", [&] { return call("GET", "/storage/file?path=a&dir=256", basic); }, 400, "=Failed to deserialize query string: "},
      {"dir empty", [&] { return call("DELETE", "/storage/file?path=a&dir=", basic); }, 400, "=Failed to deserialize query string: "},
      {"no path", [&] { return call("DELETE", "/storage/file", basic); }, 400, "empty path"},
      {"reserved", [&] { return put(".uploads/x", basic, "x"); }, 400, "'.uploads' is a reserved name"},
      {"rename both bad", [&] { return post("/storage/rename", basic, {{"from", "a//b"}, {"to", ".."}}); }, 400,
       "invalid path component"},
      {"folder download", [&] { return call("GET", "/storage/file?path=nofile", basic); }, 404, "no such file"},
      {"no size", [&] { return call("PUT", "/storage/file?path=a", basic, "x", {{"Transfer-Encoding", "chunked"}}); }, 411,
       "Content-Length or X-Nilvo-Size is required"},
      {"short body", [&] { return put("short", basic, std::string(50, 'x'), {{"X-Nilvo-Size", " 60 "}}); }, 400,
       "body shorter than the declared size"},
      {"long body", [&] { return put("long", basic, "x", {{"X-Nilvo-Size", "0"}}); }, 400, "body exceeds the declared size"},
      {"bad size falls back", [&] { return put("fallback", basic, "abc", {{"X-Nilvo-Size", "-5"}}); }, 200, ""},
      {"huge size", [&] { return put("huge", basic, "x", {{"X-Nilvo-Size", "9223372036854775808"}}); }, 400,
       "declared size is out of range"},
      {"over quota", [&] { return put("q", basic, std::string(98, 'q')); }, 507, "storage quota exceeded"},
  };
  for (auto& c : cases) {
    auto r = c.run();
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (c.text.empty()) continue;
    if (c.text[0] == '=') {
      EXPECT_TRUE(r.body.starts_with(c.text.substr(1))) << c.what << ": " << r.body;
    } else {
      EXPECT_TRUE(error_of(r).starts_with(c.text)) << c.what << ": " << r.body;
    }
  }
  // The short and long bodies left nothing stored and only their received bytes as ingress.
  EXPECT_EQ(books("carol"), (std::array<std::int64_t, 4>{3, 1, 3 + 50 + 1, 0}));
  EXPECT_FALSE(std::filesystem::exists(store_.path() / "users/carol/short"));
  auto quota = json::parse(put("q", basic, std::string(98, 'q')).body);
  EXPECT_EQ(quota, json({{"error", "storage quota exceeded"}, {"limit", 100}, {"used", 3}}));
  ASSERT_EQ(put("fits", basic, std::string(97, 'f')).status, 200) << "a sum equal to the limit passes";
  // At the limit an overwrite counts by its net change: the same size passes, one byte more does
  // not, and the books hold the new object's size alone.
  EXPECT_EQ(put("fallback", basic, "abc").status, 200) << "a same-size overwrite at the limit";
  EXPECT_EQ(put("fallback", basic, "abcd").status, 507) << "an overwrite one byte larger";
  EXPECT_TRUE(eventually([&] {
    const auto b = books("carol");
    return b[0] == 100 && b[1] == 2;
  })) << books("carol")[0];
  // Ingress: 154 of 160 used this month; a delete frees storage but not the month's ingress.
  ASSERT_EQ(call("DELETE", "/storage/file?path=fits", basic).status, 200);
  auto ingress = put("more", basic, std::string(10, 'z'));
  EXPECT_EQ(ingress.status, 429) << ingress.body;
  EXPECT_EQ(json::parse(ingress.body),
            json({{"error", "monthly ingress limit exceeded"}, {"kind", "ingress"}, {"limit", 160}, {"used", 154}}));
  // Egress: 100 a month; the 3-byte file fits until the month has used 98.
  sql("UPDATE cloud_traffic SET egress = 97 WHERE user_sub = 'carol'");
  EXPECT_EQ(call("GET", "/storage/file?path=fallback", basic).status, 200);
  ASSERT_TRUE(egress_reaches("carol", 100));
  auto egress = call("GET", "/storage/file?path=fallback", basic);
  EXPECT_EQ(egress.status, 429);
  EXPECT_EQ(json::parse(egress.body),
            json({{"error", "monthly egress limit exceeded"}, {"kind", "egress"}, {"limit", 100}, {"used", 100}}));
}

TEST_F(CloudRoutes, StorageOffOrOpenHubAnswers503) {
  start_cloud({}, /*local_folder=*/true, /*require_auth=*/false);
  auto r = call("GET", "/storage/status", auth("alice"));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(error_of(r), std::string(kCloudNeedsAuthText));
  EXPECT_EQ(call("GET", "/storage/quic-info", auth("alice")).status, 503);

  hub_.reset();
  ::unsetenv("NILVO_CLOUD_DIR");
  set_vars_.clear();
  start_hub();
  for (std::string route : {"/storage/status", "/storage/quic-info", "/storage/list", "/storage/file?path=a"}) {
    auto off = call("GET", route, auth("alice"));
    EXPECT_EQ(off.status, 503) << route;
    EXPECT_EQ(error_of(off), "cloud storage is not configured on this server") << route;
  }
  // A malformed body or query is refused before the storage-off check.
  EXPECT_EQ(call("DELETE", "/storage/file?dir=x", auth("alice")).status, 400);
  EXPECT_EQ(call("POST", "/storage/mkdir", auth("alice"), "{}", {{"Content-Type", "text/plain"}}).status, 415);
}

TEST_F(CloudRoutes, QuicInfoAndConcurrentReservations) {
  start_cloud({{"NILVO_CLOUD_LIMITS", R"({"premium": {"storageBytes": 1000, "ingressBytes": 0, "egressBytes": 0}})"}});
  auto info = call("GET", "/storage/quic-info", auth("erin"));
  EXPECT_EQ(info.body, R"({"enabled":false})");
  hub_->state().cloud_quic = SpeedtestPlane{"127.0.0.1:4433", "ab12"};
  info = call("GET", "/storage/quic-info", auth("erin"));
  EXPECT_EQ(info.body, R"({"addr":"127.0.0.1:4433","alpn":"nilvo-cloud/1","certSha256":"ab12","enabled":true})");

  // Eight uploads of 300 bytes at once against 1000 bytes: exactly three fit.
  const auto erin = auth("erin", "premium");
  std::vector<std::future<long>> running;
  for (int i = 0; i < 8; ++i) {
    running.push_back(std::async(std::launch::async, [&, i] { return put("f" + std::to_string(i), erin, std::string(300, 'e')).status; }));
  }
  int stored = 0, refused = 0;
  for (auto& f : running) {
    auto s = f.get();
    stored += s == 200;
    refused += s == 507;
  }
  EXPECT_EQ(stored, 3);
  EXPECT_EQ(refused, 5);
  EXPECT_EQ(books("erin")[0], 900);
  EXPECT_EQ(sql("SELECT plan FROM cloud_usage WHERE user_sub = 'erin'").text(0, 0), "premium");
}

// What the folder holds for one account: bytes and files, staged parts left out.
std::array<std::int64_t, 2> stored_files(const std::filesystem::path& dir) {
  std::array<std::int64_t, 2> out{0, 0};
  if (!std::filesystem::exists(dir)) return out;
  for (auto it = std::filesystem::recursive_directory_iterator(dir); it != std::filesystem::recursive_directory_iterator(); ++it) {
    if (it->is_directory() && it->path().filename() == ".uploads") {
      it.disable_recursion_pending();
    } else if (it->is_regular_file()) {
      out[0] += static_cast<std::int64_t>(it->file_size());
      out[1] += 1;
    }
  }
  return out;
}

TEST_F(CloudRoutes, RacingWritesKeepTheBooksEqualToTheStoredFilesAndTheQuotaHolds) {
  // basic: no storage limit of note; premium: 64 KiB.
  start_cloud({{"NILVO_CLOUD_LIMITS", R"({"basic": [1073741824, 0, 0], "premium": [65536, 0, 0]})"}});
  struct Account {
    std::string sub, token;
  };
  const Account roomy{"racer", auth("racer")}, tight{"squeezed", auth("squeezed", "premium")};
  const std::vector<std::string> keys = {"k0", "k1", "k2", "big", "k0/in", "k1/in"};
  const std::vector<std::size_t> sizes = {1024, 8 * 1024, 40 * 1024};
  // One of uploads, overwrites, deletes (files and folders), moves, short bodies, writes that fail
  // where a folder or a file is in the way, and multipart completions, whole, failed and aborted.
  auto act = [&](const Account& a, std::mt19937& rng) {
    auto pick = [&](const auto& v) { return v[rng() % v.size()]; };
    const auto key = pick(keys);
    const auto size = pick(sizes);
    switch (rng() % 8) {
      case 0:
      case 1: put(key, a.token, std::string(size, 'p')); break;
      case 2: call("DELETE", "/storage/file?path=" + key + (rng() % 4 == 0 ? "&dir=1" : ""), a.token); break;
      case 3: post("/storage/rename", a.token, {{"from", key}, {"to", pick(keys)}}); break;
      case 4: put(key, a.token, std::string(size / 2, 's'), {{"X-Nilvo-Size", std::to_string(size)}}); break;
      default: {
        auto init = call_json("POST", "/storage/upload/init", a.token, {{"path", key}, {"size", size}});
        if (init.status != 200) break;
        const auto id = json::parse(init.body)["uploadId"].get<std::string>();
        const auto how = rng() % 3;
        if (how != 1) call("PUT", "/storage/upload/part?id=" + id + "&n=0", a.token, std::string(size, 'm'));
        call_json("POST", how == 2 ? "/storage/upload/abort" : "/storage/upload/complete", a.token, {{"uploadId", id}});
      }
    }
  };
  auto race = [&](const Account& a, int threads, int rounds) {
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
      running.emplace_back([&, t] {
        std::mt19937 rng(static_cast<unsigned>(t * 7919 + a.sub.size()));
        for (int i = 0; i < rounds; ++i) act(a, rng);
      });
    }
    for (auto& t : running) t.join();
  };
  auto books_match = [&](const Account& a) {
    const auto b = books(a.sub);
    const auto s = stored_files(store_.path() / "users" / a.sub);
    EXPECT_EQ(b[0], s[0]) << a.sub << ": the counted bytes are the stored bytes";
    EXPECT_EQ(b[1], s[1]) << a.sub << ": the counted objects are the stored files";
    return s[0];
  };

  // Each round: a 40 KiB file, eight 1 KiB overwrites of it at once, then a new 20 KiB file. The
  // books follow the files, so the quota soon refuses what does not fit.
  for (int round = 0; round < 4; ++round) {
    put("big", tight.token, std::string(40 * 1024, 'b'));
    std::vector<std::thread> overwrites;
    for (int i = 0; i < 8; ++i) overwrites.emplace_back([&] { put("big", tight.token, std::string(1024, 'o')); });
    for (auto& t : overwrites) t.join();
    put("n" + std::to_string(round), tight.token, std::string(20 * 1024, 'n'));
    EXPECT_LE(books_match(tight), 65536) << "round " << round;
  }
  race(roomy, 8, 40);
  books_match(roomy);
  // Under a quota the same race never stores more than the quota.
  race(tight, 8, 40);
  EXPECT_LE(books_match(tight), 65536);

  // An upload that counted on replacing a file which then moved away no longer fits in its place.
  const Account moved{"mover", auth("mover", "premium")};
  ASSERT_EQ(put("a", moved.token, std::string(40 * 1024, 'a')).status, 200);
  auto init = call_json("POST", "/storage/upload/init", moved.token, {{"path", "a"}, {"size", 40 * 1024}});
  ASSERT_EQ(init.status, 200) << init.body;
  const auto id = json::parse(init.body)["uploadId"].get<std::string>();
  ASSERT_EQ(call("PUT", "/storage/upload/part?id=" + id + "&n=0", moved.token, std::string(40 * 1024, 'm')).status, 200);
  ASSERT_EQ(post("/storage/rename", moved.token, {{"from", "a"}, {"to", "b"}}).status, 200);
  auto late = call_json("POST", "/storage/upload/complete", moved.token, {{"uploadId", id}});
  EXPECT_EQ(late.status, 507) << late.body;
  EXPECT_EQ(json::parse(late.body, nullptr, false), json({{"error", "storage quota exceeded"}, {"limit", 65536}, {"used", 40 * 1024}}));
  EXPECT_EQ(books_match(moved), 40 * 1024);
}

TEST_F(CloudRoutes, S3BucketServesTheSameRoutes) {
  start_s3_cloud();
  if (!s3rver_) return;
  const auto alice = auth("alice");
  ASSERT_EQ(post("/storage/mkdir", alice, {{"path", "docs"}}).status, 200);
  ASSERT_EQ(put("docs/a:b%25.txt", alice, "hello").status, 200);
  auto big = pattern(11 * 1024 * 1024, 'm');
  auto stored = put("big.bin", alice, big);
  ASSERT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ(names("", alice), (std::vector<std::string>{"docs/", "big.bin"}));
  EXPECT_EQ(names("docs", alice), (std::vector<std::string>{"a:b%.txt"}));
  EXPECT_EQ(call("GET", "/storage/file?path=big.bin", alice).body, big);
  ASSERT_EQ(post("/storage/rename", alice, {{"from", "docs/a:b%.txt"}, {"to", "moved"}}).status, 200);
  EXPECT_EQ(call("GET", "/storage/file?path=moved", alice).body, "hello");
  EXPECT_EQ(names("", auth("bob")), std::vector<std::string>{});
  auto del = call("DELETE", "/storage/file?path=docs&dir=1", alice);
  EXPECT_EQ(del.body, R"({"deleted":1,"freed":0,"ok":true})");
  EXPECT_EQ(books("alice")[0], static_cast<std::int64_t>(big.size() + 5));
}

// On a bucket, each range after the first asks for the first one's ETag: a file replaced while it
// downloads ends the download short, after the bytes of the version it began with.
TEST_F(CloudRoutes, AFileReplacedDuringItsDownloadFromABucketIsCutOffNotMixed) {
  start_s3_cloud();
  if (!s3rver_) return;
  const auto old_bytes = pattern(kReplacedSize, 'a');
  auto got = download_while_replaced(auth("alice"), old_bytes, pattern(kReplacedSize, 'n'));
  EXPECT_TRUE(got == old_bytes || (got.size() < old_bytes.size() && first_difference(got, old_bytes) == got.size()))
      << got.size() << " bytes, the old version's up to byte " << first_difference(got, old_bytes);
  EXPECT_LT(got.size(), old_bytes.size()) << "the hub read on after the file was replaced";
}

}  // namespace
}  // namespace nilvo::signal_server

// The pure pieces of the hosted cloud client: base URL and mode rules, the mapping of refused
// replies, the token rule, the state file's format, the multipart plan checks, fan-out and
// busy-retry arithmetic, and the upload dispatch's lane choice.
#include "cloud/client.hpp"
#include "cloud/multipart.hpp"
#include "cloud/settings.hpp"
#include "cloud/speedtest.hpp"
#include "cloud/state.hpp"
#include "cloud/transfer.hpp"
#include "cloud/quic_upload.hpp"
#include "core/atomic_file.hpp"
#include "core/file_lock.hpp"
#include "core/userdirs.hpp"
#include "runtime/runtime.hpp"
#include "transport/cert.hpp"
#include "transport/quic/endpoint.hpp"
#include "transport/quic/io_thread.hpp"

#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace nilvo::cloud {
namespace {

// Sets an environment variable for one scope, or clears it when the value is null. The end of the
// scope unsets it and does not restore an earlier value. Only the pointer to the name is kept, so
// the name must outlive the guard, as a literal does.
struct EnvGuard {
  explicit EnvGuard(const char* name, const char* value) : name(name) {
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~EnvGuard() { ::unsetenv(name); }
  const char* name;
};

TEST(CloudClient, BaseUrlFromTheEnvironmentOrTheSignallingUrl) {
  {
    // The variable wins over the signalling URL. Blanks and trailing slashes go, and no "/storage"
    // is added to it.
    EnvGuard g("NILVO_CLOUD_URL", "  https://h.example/api//  ");
    EXPECT_EQ(cloud_base_url("wss://x/ws"), "https://h.example/api");
  }
  {
    // Nothing is left of this value after trimming, so it counts as unset and the signalling URL
    // is used: "/ws/" goes, wss becomes https and "/storage" is added.
    EnvGuard g("NILVO_CLOUD_URL", " / ");
    EXPECT_EQ(cloud_base_url("wss://h.example/ws/"), "https://h.example/storage");
  }
  EnvGuard none("NILVO_CLOUD_URL", nullptr);
  // The "/ws" ending is matched by case, so "/WS" stays in the path.
  EXPECT_EQ(cloud_base_url("wss://h.example/WS"), "https://h.example/WS/storage");
  EXPECT_EQ(cloud_base_url("ws://127.0.0.1:8080/ws"), "http://127.0.0.1:8080/storage");
  // Only one "/ws" is taken off the end.
  EXPECT_EQ(cloud_base_url("wss://h/ws/ws"), "https://h/ws/storage");
  // The scheme is matched by case too: "WSS" is not turned into https, though the path still
  // changes.
  EXPECT_EQ(cloud_base_url("WSS://h/ws"), "WSS://h/storage");
  EXPECT_EQ(cloud_base_url("https://h"), "https://h/storage");
  // An empty URL still yields a base, one that token_may_travel refuses further down.
  EXPECT_EQ(cloud_base_url(""), "/storage");
}

TEST(CloudClient, HttpModesAndFlags) {
  EXPECT_EQ(parse_http_mode(" H2 "), HttpMode::H2Adaptive);
  EXPECT_EQ(parse_http_mode(" HTTP/1.1 "), HttpMode::Http1);
  EXPECT_EQ(parse_http_mode("default"), HttpMode::Http1);
  // An empty value means the default mode, while an unknown word gives no mode at all, so a caller
  // can tell the two apart.
  EXPECT_EQ(parse_http_mode(""), HttpMode::Http1);
  EXPECT_EQ(parse_http_mode("auto"), HttpMode::Auto);
  EXPECT_EQ(parse_http_mode("fast"), std::nullopt);
  EXPECT_EQ(parse_http_mode("http3"), std::nullopt);
  for (const char* yes : {" Yes ", "TRUE", "1", "on"}) {
    EnvGuard g("NILVO_TEST_FLAG", yes);
    EXPECT_TRUE(env_flag("NILVO_TEST_FLAG")) << yes;
  }
  for (const char* no : {"y", "2", "enabled", "off"}) {
    EnvGuard g("NILVO_TEST_FLAG", no);
    EXPECT_FALSE(env_flag("NILVO_TEST_FLAG")) << no;
  }
  // The guards of both loops have unset the variable by now, so this is the case of a missing one.
  EXPECT_FALSE(env_flag("NILVO_TEST_FLAG"));
}

TEST(CloudClient, LabelEncodingAndTheTokenRule) {
  CloudClient c;
  c.base_url = "https://h/storage";
  http_version_label(c, "HTTP/1.1");
  // The label joins the scheme and the recorded HTTP version with a UTF-8 middle dot. In the
  // client's initial mode it also carries the "[http1]" mark, which is absent in Auto mode below.
  EXPECT_EQ(cloud_locked_label(c), "HTTPS \xC2\xB7 HTTP/1.1 [http1]");
  c.http_mode = HttpMode::Auto;
  http_version_label(c, "HTTP/2");
  EXPECT_EQ(cloud_locked_label(c), "HTTPS \xC2\xB7 HTTP/2");
  // Changing the mode through set_http_mode leaves no label, although one was recorded just
  // before.
  set_http_mode(c, HttpMode::H2Adaptive);
  EXPECT_EQ(cloud_locked_label(c), std::nullopt);

  // Each byte of a UTF-8 character is encoded by itself, and the slash stays as the path
  // separator.
  EXPECT_EQ(cloud_path_encode("a b/\xC3\xBC.txt"), "a%20b/%C3%BC.txt");
  // A bare plus in a query is often read as a space, so it has to be encoded.
  EXPECT_EQ(cloud_path_encode("to+ken"), "to%2Bken");

  // Any https host will do, but plain http only for this machine: localhost, [::1] or an address
  // in 127.x.x.x.
  for (const char* ok : {"https://h.example/storage", "http://127.0.0.1:9/storage", "http://127.9.8.7/x",
                         "http://localhost:80/storage", "http://[::1]:5/storage"})
    EXPECT_TRUE(token_may_travel(ok)) << ok;
  for (const char* bad : {"http://h.example/storage", "http://127.0.0.1.evil.example/x", "http://10.0.0.1/x",
                          "http://user@h.example/x", "ftp://127.0.0.1/", "/storage"})
    EXPECT_FALSE(token_may_travel(bad)) << bad;
}

TEST(CloudClient, RefusedRepliesBecomeTheirErrors) {
  // The status alone does not settle the kind: a 429 is TrafficExceeded only when its body says
  // "egress", else it stays a message with the server's own text. A body without a usable "error"
  // member gives "request failed".
  struct Case {
    long status;
    std::string body;
    CloudError::Kind kind;
    std::string text;
  } cases[] = {
      {429, R"({"kind":"egress","used":5368709120,"limit":5368709120})", CloudError::Kind::TrafficExceeded,
       "monthly egress limit exceeded (5.4 GB of 5.4 GB)"},
      {429, R"({"error":"slow down"})", CloudError::Kind::Message, "429: slow down"},
      {500, "<html>oops</html>", CloudError::Kind::Message, "500: request failed"},
      {507, R"({"used":1536})", CloudError::Kind::QuotaExceeded, "storage quota exceeded (1.5 KB of 0 B used)"},
      {507, R"({"used":-5,"limit":1.5})", CloudError::Kind::QuotaExceeded, "storage quota exceeded (0 B of 0 B used)"},
      {401, "", CloudError::Kind::NotSignedIn, "not signed in: request failed"},
      {404, R"({"error":"no such file"})", CloudError::Kind::Message, "404: no such file"},
  };
  for (const auto& c : cases) {
    net::HttpClientResponse reply;
    reply.status = c.status;
    reply.body = c.body;
    auto e = cloud_error_from_response(reply);
    EXPECT_EQ(e.kind, c.kind) << c.body;
    // Sizes are in decimal units, so 5368709120 bytes read as 5.4 GB. A missing, negative or
    // fractional count is shown as 0 B.
    EXPECT_EQ(e.text(), c.text);
  }
}

TEST(CloudState, FileFormatAndItsFaults) {
  ResumeStore store;
  // The numbers agree with each other: 20 parts of 1048576 bytes make 20971520.
  store.uploads["docs/a.bin"] = ResumeEntry{"u-1", 20971520, 1700000000, 1048576, 20};
  SpeedtestRecord r;
  r.mb = 16;
  r.parallel = 4;
  r.single_up_bps = 1250000;
  r.parallel_up_bps = 2.5e6;
  r.single_down_bps = 3;
  r.parallel_down_bps = 4.25;
  store.speedtests["https://h/storage"] = r;
  const std::string text = serialize_cloud_state(store);
  // The text is compared byte for byte, which fixes the member order, the ".0" on whole doubles
  // and null for an empty optional.
  EXPECT_EQ(text,
            "{\n  \"uploads\": {\n    \"docs/a.bin\": {\n      \"upload_id\": \"u-1\",\n      \"size\": 20971520,\n"
            "      \"mtime\": 1700000000,\n      \"part_size\": 1048576,\n      \"part_count\": 20\n    }\n  },\n"
            "  \"speedtests\": {\n    \"https://h/storage\": {\n      \"mb\": 16,\n      \"parallel\": 4,\n"
            "      \"single_up_bps\": 1250000.0,\n      \"parallel_up_bps\": 2500000.0,\n      \"single_down_bps\": 3.0,\n"
            "      \"parallel_down_bps\": 4.25,\n      \"protocol\": null,\n      \"quic_up_bps\": null,\n      \"at\": 0\n"
            "    }\n  }\n}");
  auto back = parse_cloud_state(text);
  ASSERT_TRUE(back);
  // The structs have no equality operator, so the round trip is compared as text.
  EXPECT_EQ(serialize_cloud_state(*back), text);
  EXPECT_EQ(serialize_cloud_state(ResumeStore{}), "{\n  \"uploads\": {},\n  \"speedtests\": {}\n}");

  // Empty, null and one-map files read; the later of two equal keys wins; extra members drop.
  EXPECT_TRUE(parse_cloud_state(""));
  EXPECT_TRUE(parse_cloud_state("null"));
  auto twice = parse_cloud_state(
      R"({"uploads":{"p":{"upload_id":"a","size":1,"mtime":0,"part_size":1,"part_count":1,"x":1},)"
      R"("p":{"upload_id":"b","size":1,"mtime":0,"part_size":1,"part_count":1}}})");
  ASSERT_TRUE(twice);
  // Only keys of the map may repeat like this; a repeated member name, such as a second "uploads",
  // fails in the list below.
  EXPECT_EQ(twice->uploads.at("p").upload_id, "b");
  // A missing required member, a value out of range or a duplicate member: the whole file fails.
  for (const char* bad : {
           R"({"uploads":{"p":{"upload_id":"a","size":1,"part_size":1,"part_count":1}}})",
           R"({"uploads":{"p":{"upload_id":"a","size":1,"mtime":0,"part_size":1,"part_count":4294967296}}})",
           R"({"uploads":{"p":{"upload_id":"a","size":-1,"mtime":0,"part_size":1,"part_count":1}}})",
           R"({"speedtests":{"k":{"parallel":1,"single_up_bps":1,"parallel_up_bps":1,"single_down_bps":1,"parallel_down_bps":1}}})",
           R"({"speedtests":{"k":{"mb":1,"parallel":1,"single_up_bps":null,"parallel_up_bps":1,"single_down_bps":1,"parallel_down_bps":1}}})",
           R"({"uploads":{},"uploads":{}})",
           R"({"uploads":{}} x)",
       })
    EXPECT_FALSE(parse_cloud_state(bad)) << bad;
}

// Another program (the command line beside the daemon) holding the file's lock holds a change
// back until it lets go, so neither undoes the other's.
TEST(CloudState, AChangeWaitsForAnotherProgramsLock) {
  auto made = core::make_private_temp_dir(std::filesystem::temp_directory_path(), "cloud-state-");
  ASSERT_TRUE(made);
  // Must be set before cloud_state_path is called, so that the test works in its own folder and
  // not in a real profile.
  EnvGuard root("NILVO_CONFIG_ROOT", made->c_str());
  core::set_active_account(std::nullopt);
  auto path = cloud_state_path();
  ASSERT_TRUE(path);
  // The lock is on a file beside the state file, not on the state file itself. The optional lets
  // the test release it at a chosen moment.
  std::optional<core::FileLock> other(std::in_place, path->string() + ".lock");
  ASSERT_TRUE(other->held());
  // Atomic because this thread reads it while the writer may still be running.
  std::atomic<bool> saved{false};
  std::thread writer([&] {
    SpeedtestRecord r;
    r.mb = 2;
    saved = update_cloud_state("https://h/storage", r);
  });
  // Gives the writer time to reach the lock; while the lock is held, neither the result nor the
  // file may appear.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(saved.load());
  EXPECT_FALSE(std::filesystem::exists(*path));
  // Must come before the join, which would otherwise wait for a writer that is itself waiting for
  // this lock.
  other.reset();
  writer.join();
  EXPECT_TRUE(saved.load());
  // A missing record turns into one with `mb` 0, so the check fails without reading an empty
  // optional.
  EXPECT_EQ(stored_speedtest("https://h/storage").value_or(SpeedtestRecord{}).mb, 2u);
  std::filesystem::remove_all(*made);
}

TEST(CloudMultipart, PlanChecksAndTheFanOut) {
  // One byte below the lower bound is refused; the next check shows that the upper bound itself is
  // allowed.
  EXPECT_EQ(validate_upload_plan(10 * 1048576, 1048575, 10).error(), "bad upload plan: part size 1048575 outside 1048576..=67108864");
  EXPECT_TRUE(validate_upload_plan(64 * 1048576, 67108864, 1));
  // The part count must be the size divided by the part size, rounded up: one byte beyond ten full
  // parts needs an eleventh.
  EXPECT_EQ(validate_upload_plan(10 * 1048576 + 1, 1048576, 10).error(),
            "bad upload plan: 10 parts of 1048576 B do not tile 10485761 B (expected 11)");
  EXPECT_FALSE(validate_upload_plan(0, 1048576, 0));

  // 32 MiB over 4 streams is 8 MiB each. In the next case 8 MiB over 16 would be 512 KiB, which is
  // raised to the 1 MiB minimum.
  EXPECT_EQ(max_part_size(32 * 1048576, 4), 8388608u);
  EXPECT_EQ(max_part_size(8 * 1048576, 16), 1048576u);
  // A quarter of 64 MiB would be 16 MiB, yet no value is given here, nor for an empty file.
  EXPECT_EQ(max_part_size(64 * 1048576, 4), std::nullopt);
  EXPECT_EQ(max_part_size(0, 4), std::nullopt);

  CloudClient c;
  SpeedtestRecord r;
  r.parallel = 8;
  r.single_up_bps = 11e6;
  r.parallel_up_bps = 12e6;
  // 12 against 11 is a gain of about 9 percent, too little for parallel streams. With 10 below,
  // the gain is 20 percent and the record's own count is used.
  EXPECT_EQ(choose_parallelism(c, r, 1048576), 1u);
  r.single_up_bps = 10e6;
  EXPECT_EQ(choose_parallelism(c, r, 1048576), 8u);
  r.parallel = 32;
  // The recorded 32 streams are cut to 16.
  EXPECT_EQ(choose_parallelism(c, r, 1048576), 16u);
  r.single_up_bps = r.parallel_up_bps = 0;
  // Rates of zero tell nothing about the gain, so the choice is 4 and not the recorded count.
  EXPECT_EQ(choose_parallelism(c, r, 1048576), 4u);
  EXPECT_EQ(choose_parallelism(c, std::nullopt, 32 * 1048576), 2u);

  UploadPlan plan{"id", 1048576, 3, {2, 2, 7, 0}};
  auto held = held_parts(plan);
  // With 3 parts the valid indexes are 0 to 2: the second 2 collapses in the set and the 7 is
  // dropped.
  EXPECT_EQ(held, (std::set<std::uint32_t>{0, 2}));
  // Part 0 counts in full, while part 2 is the last one and holds just the 10 bytes left after two
  // full parts.
  EXPECT_EQ(held_bytes(plan, held, 2 * 1048576 + 10), 1048576u + 10u);
  EXPECT_FALSE(parse_upload_plan(R"({"uploadId":"x","partSize":1048576})"));
  EXPECT_TRUE(parse_upload_plan(R"({"uploadId":"x","partSize":1048576,"partCount":1,"extra":true})"));
}

TEST(CloudMultipart, BusyRetryDelays) {
  using std::chrono::milliseconds;
  // The delay grows by 250 ms with each attempt: the third waits 750 ms and the twentieth reaches
  // 5000 ms.
  EXPECT_EQ(busy_delay(1, std::nullopt), milliseconds(250));
  EXPECT_EQ(busy_delay(3, std::nullopt), milliseconds(750));
  EXPECT_EQ(busy_delay(20, std::nullopt), milliseconds(5000));
  // The second argument is a percentage added on top: 250 ms plus 49 percent is 372.5, cut to 372.
  // It may carry a delay past 5000 ms, as the next line shows.
  EXPECT_EQ(with_jitter(milliseconds(250), 49), milliseconds(372));
  EXPECT_EQ(with_jitter(milliseconds(5000), 49), milliseconds(7450));
  // A server's hint is held to the 5000 ms ceiling as well.
  EXPECT_EQ(busy_delay(1, milliseconds(12000)), milliseconds(5000));

  net::HttpClientResponse reply;
  reply.body = R"({"retryAfterMs":100})";
  reply.headers = {{"Retry-After", "2"}};
  // The body's hint goes before the header's 2 seconds, but 100 ms is below the attempt's own 250
  // ms, which therefore stands.
  EXPECT_EQ(busy_delay(1, busy_hint(reply)), milliseconds(250));
  reply.body = R"({"retryAfterMs":1500.5})";
  // A fractional number in the body is no hint, so the header's 2 seconds apply.
  EXPECT_EQ(busy_delay(1, busy_hint(reply)), milliseconds(2000));
  reply.headers = {{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}};
  // A date in the header is not read, and the body still holds the fractional number, so no hint
  // is left.
  EXPECT_EQ(busy_hint(reply), std::nullopt);

  // Blanks and a plus sign are accepted, and 0 is kept as a real value. A unit suffix, a negative
  // number and an empty value fall back to 120 seconds.
  for (auto [value, secs] : std::initializer_list<std::pair<const char*, std::uint64_t>>{
           {" +30 ", 30}, {"0", 0}, {"30s", 120}, {"-5", 120}, {"", 120}}) {
    EnvGuard g("NILVO_CLOUD_BUSY_RETRY_SECS", value);
    EXPECT_EQ(busy_retry_window(), secs) << value;
  }
}

TEST(CloudDispatch, WhenTheQuicLaneIsTried) {
  CloudClient c;
  c.quic = true;
  EXPECT_FALSE(quic_is_tried(c, kLargeFile - 1, std::nullopt));
  EXPECT_TRUE(quic_is_tried(c, kLargeFile, std::nullopt));
  SpeedtestRecord r;
  r.parallel_up_bps = 5;
  // A speed test without a QUIC rate keeps the lane off even for a large file, unlike having no
  // speed test at all.
  EXPECT_FALSE(quic_is_tried(c, kLargeFile, r));
  r.quic_up_bps = 5;
  // A tie goes to QUIC; one less, as below, does not.
  EXPECT_TRUE(quic_is_tried(c, kLargeFile, r));
  r.quic_up_bps = 4;
  EXPECT_FALSE(quic_is_tried(c, kLargeFile, r));
  c.quic_force = true;
  // Forcing overrides the slower measurement, but not `quic` being off, as the last check shows.
  EXPECT_TRUE(quic_is_tried(c, kLargeFile, r));
  c.quic = false;
  EXPECT_FALSE(quic_is_tried(c, kLargeFile, r));
}

// How much the adaptive speed test moves after its calibration upload.
TEST(CloudSpeedtest, VolumeFromTheCalibratedRate) {
  constexpr std::uint64_t kMiB = 1 << 20;
  struct Case {
    std::uint64_t calibrated;
    double seconds;
    std::uint64_t streams, target, per_stream;
  };
  // In the first case 2 MiB in 2 s is 1 MiB/s, so five seconds take 5 MiB, or 1310720 bytes for
  // each of 4 streams. In the third the rate would give a third of a MiB, raised to 2 MiB; a
  // sixteenth of that is raised to 1 MiB, so the streams together move more than the target.
  for (const auto& c : {Case{2 * kMiB, 2.0, 4, 5 * kMiB, 1310720},     // a slow link: five seconds' worth
                        Case{32 * kMiB, 0.5, 4, 32 * kMiB, 8 * kMiB},   // a fast one: capped
                        Case{2 * kMiB, 30.0, 16, 2 * kMiB, kMiB},       // at least 2 MiB, 1 MiB a stream
                        Case{8 * kMiB, 0.0, 1, 32 * kMiB, 32 * kMiB}})  // no time measured
    EXPECT_EQ(std::pair(speedtest_volume(c.calibrated, c.seconds, c.streams).target,
                        speedtest_volume(c.calibrated, c.seconds, c.streams).per_stream),
              std::pair(c.target, c.per_stream))
        << c.calibrated << " in " << c.seconds;
  // The stream count is held between 1 and 16.
  EXPECT_EQ(speedtest_streams(0), 1u);
  EXPECT_EQ(speedtest_streams(40), 16u);
}

// The upload lane trusts exactly the certificate /quic-info names (its pin in either case) and
// says so in its own words when another one answers.
TEST(CloudQuicConfig, AcceptsOnlyThePinnedCertificate) {
  namespace asio = boost::asio;
  namespace quic = transport::quic;
  // Declared before the runtime, so it is destroyed after it.
  quic::Engine engine;
  engine.install();
  runtime::Runtime rt;
  const auto server_cert = *transport::self_signed_cert();
  // No server presents this certificate; its fingerprint serves as the wrong pin.
  const auto other = *transport::self_signed_cert();
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto tls = quic::QuicTls::build_open_server(server_cert, {"nilvo-cloud/1"});
    // Checks in this coroutine are EXPECT with an explicit co_return, because the ASSERT macros
    // use a plain return, which a coroutine does not allow.
    EXPECT_TRUE(tls) << tls.error();
    if (!tls) co_return;
    // Port 0 lets the system pick a free port, which is read back below for the clients to connect
    // to.
    auto server = quic::Endpoint::bind_udp(ex, {asio::ip::make_address("127.0.0.1"), 0},
                                           quic::ServerConfig{*tls, quic::base_transport_config()});
    EXPECT_TRUE(server) << server.error();
    if (!server) co_return;
    const auto addr = server->local_endpoint();
    std::string upper = server_cert.fingerprint;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    // The upper-case pin of the served certificate must connect, and the other certificate's pin
    // must not.
    for (const auto& [pin, ok] : {std::pair{upper, true}, std::pair{other.fingerprint, false}}) {
      auto config = cloud_quic_config(pin);
      EXPECT_TRUE(config);
      if (!config) continue;
      auto client = quic::Endpoint::bind_udp(ex, {asio::ip::make_address("127.0.0.1"), 0});
      EXPECT_TRUE(client);
      if (!client) continue;
      auto connecting = client->connect(addr, *config);
      auto conn = co_await std::move(connecting);
      EXPECT_EQ(conn.has_value(), ok) << (conn ? std::string("connected") : conn.error());
      if (!ok && !conn) {
        // The failure has to be the pin check's own, since a timeout or another handshake error
        // would also leave `conn` empty.
        EXPECT_NE(conn.error().find("cloud QUIC: cert pin mismatch"), std::string::npos) << conn.error();
      }
      if (conn) conn->close(0, std::string_view("done"));
      client->close();
    }
    // Closed only after both rounds, which share this server.
    server->close();
  }());
}

}  // namespace
}  // namespace nilvo::cloud

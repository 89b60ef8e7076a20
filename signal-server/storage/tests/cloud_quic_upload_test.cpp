// Uploads over the storage QUIC endpoint on a real hub: tokens from the local issuer, the books
// in a PostgreSQL test cluster, the objects in a local folder. Stored bytes are read back over
// the HTTPS routes.
#include "signal-server/tags/tests/support/tag_hub.hpp"

#include "runtime/timer.hpp"
#include "signal-server/storage/cloud.hpp"
#include "signal-server/storage/cloud_quic.hpp"
#include "tests/testkit/scratch_dir.hpp"
#include "transport/tls_policy.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/this_coro.hpp>

namespace nilvo::signal_server {
namespace {

namespace asio = boost::asio;
namespace quic = transport::quic;
using nlohmann::json;
using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TagHubTest;

// The replies are compared as whole strings, so member order matters: nlohmann's json keeps object
// members sorted by name and dumps error, ok, status whatever the order of assignment here.
std::string reply_error(unsigned status, std::string_view text) {
  json body;
  body["error"] = std::string(text);
  body["ok"] = false;
  body["status"] = status;
  return body.dump();
}

// Each test calls start() first, then sends files with upload() over QUIC and checks them from two
// other sides: download() reads the stored bytes over HTTPS and books() reads the accounting rows.
class CloudQuicUpload : public TagHubTest {
 protected:
  // The storage variables are set before the hub starts and stay set until TearDown. `limits` is
  // the JSON text of the plan limits; without it the variable is left alone.
  void start(std::optional<std::string> limits = std::nullopt) {
    ::setenv("NILVO_CLOUD_DIR", store_.path().c_str(), 1);
    if (limits) ::setenv("NILVO_CLOUD_LIMITS", limits->c_str(), 1);
    start_hub(HubOptions{.database = true, .require_auth = true});
    // Port 0 lets the system pick a free port, so the real one has to be read from public_addr
    // below. The variable is needed only while the endpoint starts and is gone when start()
    // returns.
    ScopedEnv quic_addr{{"NILVO_CLOUD_QUIC_ADDR", "127.0.0.1:0"}};
    hub_->runtime().block_on(start_cloud_quic(hub_->handle(), cert_));
    ASSERT_TRUE(hub_->state().cloud_quic);
    const auto& addr = hub_->state().cloud_quic->public_addr;
    server_ = asio::ip::udp::endpoint(asio::ip::make_address(addr.substr(0, addr.rfind(':'))),
                                      static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  }
  void TearDown() override {
    // The hub lives in the base class and would outlive store_, since derived members are
    // destroyed first. Resetting it here ends it while its folder and its variables still exist.
    hub_.reset();
    ::unsetenv("NILVO_CLOUD_DIR");
    ::unsetenv("NILVO_CLOUD_LIMITS");
  }

  // The token is valid for 600 seconds. Passing nullopt leaves the plan claim out altogether,
  // which is a different case from naming the free plan.
  static std::string token_of(const std::string& sub, const std::optional<std::string>& plan = "basic") {
    auto exp = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() + 600;
    json claims = {{"sub", sub}, {"iss", testing::kTagIssuer}, {"aud", "nilvo"}, {"exp", exp}};
    if (plan) claims["plan"] = *plan;
    return test::key_a().token(claims);
  }
  static json header(const std::string& token, const std::string& path, std::uint64_t size) {
    return json{{"path", path}, {"size", size}, {"token", token}};
  }

  // One upload stream: the header frame, `body`, the end of the stream, then the reply.
  std::string upload(const json& head, std::string body) {
    // Blocks the test thread while the hub's own runtime drives the client. The result is the
    // server's reply or, when a client step fails, a text such as "connect: ...", so a failed
    // comparison shows where it stopped.
    return hub_->runtime().block_on(send_stream(head.dump(), std::move(body)));
  }

  // Both strings are taken by value so that the coroutine frame owns them across its suspensions.
  asio::awaitable<std::string> send_stream(std::string head, std::string body) {
    // The certificate is self-signed, so the client accepts it by its fingerprint; cert_ must be
    // the one given to start_cloud_quic.
    auto tls = quic::QuicTls::build(transport::tls_client_pinned_policy(cert_.fingerprint, kCloudQuicAlpn), nullptr);
    if (!tls) co_return "tls: " + tls.error();
    auto ep = quic::Endpoint::bind_udp(co_await asio::this_coro::executor, {asio::ip::make_address("127.0.0.1"), 0});
    if (!ep) co_return "bind: " + ep.error();
    quic::ClientConfig config{*tls, quic::base_transport_config(), "nilvo-cloud"};
    auto connecting = ep->connect(server_, config);
    auto conn = co_await std::move(connecting);
    if (!conn) co_return "connect: " + conn.error();
    auto opening = conn->open_bi();
    auto pair = co_await std::move(opening);
    if (!pair) co_return "open: " + pair.error();
    std::string frame(4, '\0');
    // The length prefix is big-endian and counts the header alone: a 300-byte header gives the
    // bytes 0, 0, 1, 44.
    for (int i = 0; i < 4; ++i) frame[static_cast<std::size_t>(i)] = static_cast<char>(head.size() >> (24 - 8 * i));
    frame += head;
    frame += body;
    // The results of the write and the finish are dropped on purpose: a server that refuses early
    // may stop reading the body, and its reply must still be collected.
    auto writing = pair->send.write_all({reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()});
    (void)co_await std::move(writing);
    (void)pair->send.finish();
    std::string out;
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      // The 20 seconds apply to each read, not to the whole reply. An empty outer result is a
      // timeout, an inner error is a failed read, and a count of 0 is the end of the stream.
      auto reading = runtime::within(pair->recv.read_some(buf), 20s);
      auto n = co_await std::move(reading);
      if (!n) co_return "no reply";
      if (!*n) co_return "read: " + n->error().message();
      if (**n == 0) break;
      out.append(reinterpret_cast<const char*>(buf.data()), **n);
    }
    conn->close(0, std::string_view("done"));
    co_return out;
  }

  std::string download(const std::string& path, const std::string& sub) {
    // The path goes into the query unescaped, so callers must pass names that need no escaping.
    auto r = get("/storage/file?path=" + path, "Bearer " + token_of(sub));
    return r.status == 200 ? r.body : "HTTP " + std::to_string(r.status);
  }
  // bytes, objects of the account; ingress of the month.
  std::array<std::int64_t, 3> books(const std::string& sub) {
    // -1 means that there is no row, which a row holding 0 must not be mistaken for.
    std::array<std::int64_t, 3> out{-1, -1, -1};
    auto u = sql("SELECT bytes, objects FROM cloud_usage WHERE user_sub = '" + sub + "'");
    if (u.rows() == 1) out[0] = *u.int8(0, 0), out[1] = *u.int8(0, 1);
    auto t = sql("SELECT ingress FROM cloud_traffic WHERE user_sub = '" + sub + "' AND ym = '" + month_key() + "'");
    if (t.rows() == 1) out[2] = *t.int8(0, 0);
    return out;
  }

  testkit::ScratchDir store_{"nilvo-cloud-quic-store"};
  transport::LocalCert cert_ = *transport::self_signed_cert();
  asio::ip::udp::endpoint server_;
};

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // i * 7 alone repeats every 23 bytes; i / 251 shifts it, so the whole repeats only after 5773.
  // Byte 251 is 'k' (1758 % 23 = 10), where the plain cycle would give 'j'. Blocks swapped or lost
  // at 8 MiB therefore show up.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 23);
  return s;
}

const std::string kOk300 = R"({"ok":true,"size":300})";

TEST_F(CloudQuicUpload, FilesArriveWholeAndTheBooksFollow) {
  start();
  const auto alice = token_of("alice");
  EXPECT_EQ(upload(header(alice, "/docs/a.bin", 300), pattern(300)), kOk300);
  EXPECT_EQ(download("docs/a.bin", "alice"), pattern(300));
  EXPECT_EQ(books("alice"), (std::array<std::int64_t, 3>{300, 1, 300}));

  // A smaller file over it: the replaced bytes go back, the object count stays.
  EXPECT_EQ(upload(header(alice, "docs/a.bin", 100), pattern(100)), R"({"ok":true,"size":100})");
  EXPECT_EQ(download("docs/a.bin", "alice"), pattern(100));
  // Ingress only grows: 300 + 100 = 400, although just 100 bytes remain stored.
  EXPECT_EQ(books("alice"), (std::array<std::int64_t, 3>{100, 1, 400}));

  // Bytes beyond the declared size are neither read nor stored.
  EXPECT_EQ(upload(header(alice, "five", 5), "0123456789"), R"({"ok":true,"size":5})");
  EXPECT_EQ(download("five", "alice"), "01234");

  // Above 8 MiB the body streams into a multipart write (two parts here).
  const std::size_t big = (8u << 20) + 1;
  EXPECT_EQ(upload(header(alice, "big.bin", big), pattern(big)), R"({"ok":true,"size":8388609})");
  EXPECT_EQ(download("big.bin", "alice"), pattern(big));
  EXPECT_EQ(books("alice")[0], 100 + 5 + static_cast<std::int64_t>(big));
}

TEST_F(CloudQuicUpload, AShortBodyIsRolledBackButItsBytesStayIngress) {
  start();
  const auto bob = token_of("bob");
  EXPECT_EQ(upload(header(bob, "keep.txt", 300), pattern(300)), kOk300);
  const auto before = books("bob");
  // One size on each side of 8 MiB, so both the single write and the multipart write are rolled
  // back.
  for (std::uint64_t declared : {50u, (9u << 20)}) {
    const auto sent = static_cast<std::size_t>(declared - 1);
    EXPECT_EQ(upload(header(bob, "short.bin", declared), pattern(sent)),
              reply_error(400, "body shorter than the declared size"))
        << declared;
    EXPECT_EQ(download("short.bin", "bob"), "HTTP 404");
  }
  const auto after = books("bob");
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(after[1], before[1]);
  // Each attempt sent one byte less than declared: 49 + 9437183 bytes are added to the month,
  // though nothing was stored.
  EXPECT_EQ(after[2], before[2] + 49 + (9 << 20) - 1);
  // A short body over an existing file leaves that file in place.
  EXPECT_EQ(upload(header(bob, "keep.txt", 301), pattern(300)), reply_error(400, "body shorter than the declared size"));
  EXPECT_EQ(download("keep.txt", "bob"), pattern(300));
  EXPECT_EQ(books("bob")[0], before[0]);
}

TEST_F(CloudQuicUpload, RefusalsCarryTheirStatusAndText) {
  // A limit of 0 for ingress does not refuse uploads: the 90 bytes below go through.
  start(R"({"premium": {"storageBytes": 100, "ingressBytes": 0, "egressBytes": 0}})");
  const auto carol = token_of("carol", "premium");
  // Leaves 10 of the 100 bytes free, so the one-byte cases below would fit and are refused for
  // their own reason, while 20 bytes exceed the quota.
  EXPECT_EQ(upload(header(carol, "ninety", 90), pattern(90)), R"({"ok":true,"size":90})");
  struct Case {
    std::string name;
    json head;
    std::string reply;
    // Set where only the start of the reply is fixed, because the rest of the text is the token
    // parser's detail.
    bool prefix = false;
  };
  // Over QUIC this refusal has status 500; the HTTPS upload answers 403 with the same text.
  const std::string free_plan = reply_error(500, kCloudFreePlanText);
  const std::vector<Case> cases = {
      {"no size", json{{"path", "a"}, {"token", carol}}, reply_error(400, "missing token/path/size")},
      {"not a token", header("nope", "a", 1), R"({"error":"invalid token: )", true},
      {"the free plan", header(token_of("dave", "free"), "a", 1), free_plan},
      {"no plan claim", header(token_of("dave", std::nullopt), "a", 1), free_plan},
      {"only slashes", header(carol, "///", 1), reply_error(400, "empty path")},
      {"reserved folder", header(carol, ".uploads/x", 1), reply_error(400, "'.uploads' is a reserved name")},
      {"size 0", header(carol, "a", 0), reply_error(400, "size must be > 0")},
      {"over the quota", header(carol, "twenty", 20), reply_error(507, "quota 90/100")},
      {"size out of range", header(carol, "huge", 1ull << 63), reply_error(400, "declared size is out of range")},
  };
  for (const auto& c : cases) {
    // One byte is enough for every case: the refusal depends on the header, and with size 1 the
    // body is complete, so a missing refusal would show as an ok reply.
    const auto got = upload(c.head, "x");
    if (c.prefix) {
      EXPECT_TRUE(got.starts_with(c.reply)) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.reply) << c.name;
    }
  }
  EXPECT_EQ(books("carol")[0], 90);
  EXPECT_EQ(books("dave")[0], -1) << "refusals before the reservation leave no row";
}

}  // namespace
}  // namespace nilvo::signal_server

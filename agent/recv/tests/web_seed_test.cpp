// Web-seed address rules, seed keys, switches, and passes against a local Range server.
#include <gtest/gtest.h>

#include "agent/recv/tests/support/env_guard.hpp"
#include "agent/recv/tests/support/fixed_resolver.hpp"

#include <cstdlib>
#include <mutex>
#include <random>

#include "agent/recv/tests/support/range_server.hpp"
#include "agent/recv/web_seed.hpp"
#include "agent/recv/web_seed_fetch.hpp"
#include "agent/recv/web_seed_pull.hpp"
#include "core/blake3_tree.hpp"
#include "runtime/events.hpp"
#include "runtime/runtime.hpp"

namespace nilvo::agent {
namespace {

using test::EnvGuard;

namespace ip = boost::asio::ip;
using test::Behaviour;
using test::RangeAnswer;
using test::RangeRequest;
using test::RangeServer;

// Probes both sides of range edges. The shared address space is blocked at its first and last
// address and free one past the end; link-local IPv6 is blocked up to febf and free from fec0.
// Private IPv4 and unique-local IPv6 pass, since a mirror may sit on the local network. An
// IPv4-mapped IPv6 address is judged by the IPv4 address inside it, so mapped loopback is blocked
// and a mapped private address is not.
TEST(WebSeedAddress, BlockedTable) {
  struct Case { const char* addr; bool blocked; };
  const Case cases[] = {
      {"0.0.0.0", true},        {"255.255.255.255", true}, {"127.0.0.1", true},
      {"127.255.0.9", true},    {"169.254.1.1", true},     {"224.0.0.1", true},
      {"239.255.255.250", true}, {"100.64.0.1", true},     {"100.127.255.255", true},
      {"100.128.0.1", false},   {"10.0.0.5", false},       {"172.16.3.4", false},
      {"192.168.1.1", false},   {"8.8.8.8", false},        {"::", true},
      {"::1", true},            {"fe80::1", true},         {"febf::1", true},
      {"fec0::1", false},       {"ff02::1", true},         {"fc00::1", false},
      {"2001:db8::1", false},   {"::ffff:127.0.0.1", true}, {"::ffff:10.0.0.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(web_seed_address_blocked(ip::make_address(c.addr)), c.blocked) << c.addr;
  }
}

SeedResolver fixed(std::vector<std::string> addrs) { return test::fixed_resolver(std::move(addrs)); }

// The check has three results: an error refuses the URL, a value holding an entry gives the
// address to pin, and an empty value accepts the URL with nothing to pin. Callers must therefore
// test the outer result before the inner one.
TEST(WebSeedAddress, FetchTimeCheck) {
  EnvGuard allow("NILVO_WEBSEED_ALLOW_LOCAL", nullptr);
  // The resolver has no addresses to give in these three checks, yet the errors name the scheme,
  // the syntax and the missing host. Those faults are reported ahead of any lookup result.
  EXPECT_EQ(web_seed_url_check("ftp://10.0.0.5/x", fixed({})).error(), "web-seed: scheme not allowed");
  EXPECT_EQ(web_seed_url_check("not a url", fixed({})).error(), "web-seed: unparseable url");
  EXPECT_EQ(web_seed_url_check("http:/x", fixed({})).error(), "web-seed: url has no host");
  auto ok = web_seed_url_check("http://seed.example:8080/f", fixed({"10.0.0.5"}));
  ASSERT_TRUE(ok && *ok);
  // Host, port and address in the form curl takes for a fixed name resolution. The connection then
  // goes to the address that was judged, and a second lookup cannot swap in another.
  EXPECT_EQ(seed_resolve_entry(**ok), "seed.example:8080:10.0.0.5");
  // The bad address comes second, after an acceptable one, so a check that stopped at the first
  // address would fail here.
  for (const char* bad : {"169.254.1.1", "100.64.0.1", "::1"}) {
    EXPECT_EQ(web_seed_url_check("https://seed.example/f", fixed({"10.0.0.5", bad})).error(),
              "web-seed: seed.example resolves to a disallowed address") << bad;
  }
  // A dotted IPv4 host was judged at admission: accepted here without a lookup.
  auto literal = web_seed_url_check("http://127.0.0.1/f", fixed({"8.8.8.8"}));
  ASSERT_TRUE(literal);
  EXPECT_FALSE(literal->has_value());
  // A name without addresses cannot be pinned: refused rather than resolved again later.
  EXPECT_FALSE(web_seed_url_check("http://seed.example/f", fixed({})));
  // A failing lookup is kept apart from an empty one: the resolver's own text is passed on after
  // the host name.
  auto unresolved = web_seed_url_check("http://seed.example/f",
      [](const std::string&, std::uint16_t) -> std::expected<std::vector<ip::address>, std::string> {
        return std::unexpected(std::string("Name or service not known"));
      });
  EXPECT_EQ(unresolved.error(), "web-seed: cannot resolve seed.example: Name or service not known");
}

// The admission check gives a plain yes or no, and unlike the fetch-time check it also judges
// literal addresses. Every resolved address has to be acceptable, and a name with no addresses is
// refused.
TEST(WebSeedAddress, AdmissionCheck) {
  EnvGuard allow("NILVO_WEBSEED_ALLOW_LOCAL", nullptr);
  struct Case { const char* url; std::vector<std::string> addrs; bool ok; };
  const std::vector<Case> cases = {
      {"http://10.0.0.5/x", {"10.0.0.5"}, true},
      {"http://100.64.1.1/x", {"100.64.1.1"}, false},
      {"https://127.0.0.1/x", {"127.0.0.1"}, false},
      {"http://[::1]/x", {"::1"}, false},
      {"ftp://10.0.0.5/x", {"10.0.0.5"}, false},
      {"http://mixed.example/x", {"8.8.8.8", "127.0.0.1"}, false},
      {"http://empty.example/x", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(web_seed_target_allowed(c.url, fixed(c.addrs)), c.ok) << c.url;
  // The real resolver on a literal loopback address.
  EXPECT_FALSE(web_seed_target_allowed("http://127.0.0.1:8080/x"));
  // Brackets around an IPv6 literal must be handled with the default resolver as well.
  EXPECT_FALSE(web_seed_target_allowed("http://[::1]:8080/x"));
}

TEST(WebSeedSwitches, AllowLocalAndDefaultPullTime) {
  {
    // The guard sits in its own block so that the switch is in force for this one check.
    EnvGuard g("NILVO_WEBSEED_ALLOW_LOCAL", "true");
    EXPECT_TRUE(web_seed_target_allowed("http://127.0.0.1/x", fixed({"127.0.0.1"})));
  }
  // The three results fit a quarter of the argument held between 30 and 300 seconds: 10 gives 2.5
  // and is raised to 30, 400 gives 100 unchanged, and 5000 gives 1250 and is cut to 300.
  EXPECT_EQ(default_pull_time(10), std::chrono::seconds(30));
  EXPECT_EQ(default_pull_time(400), std::chrono::seconds(100));
  EXPECT_EQ(default_pull_time(5000), std::chrono::seconds(300));
}

// Several workers may fail at about the same time, and the pass keeps one reason. The second
// report here differs in both kind and text, so any overwrite would show.
TEST(WebSeedOutcome, FirstReportWinsAndEveryReportStops) {
  SeedPass pass;
  EXPECT_TRUE(pass.queue->indices.empty());
  seed_outcome(pass, SeedOutcome{SeedOutcomeKind::Failed, "chunk 3: http 500"});
  seed_outcome(pass, SeedOutcome{SeedOutcomeKind::BadData, "chunk 4: bad"});
  ASSERT_TRUE(pass.outcome);
  EXPECT_EQ(pass.outcome->kind, SeedOutcomeKind::Failed);
  EXPECT_EQ(pass.outcome->reason, "chunk 3: http 500");
  EXPECT_TRUE(pass.stop.load());
}

// A key is scheme, lower-case host and explicit port, with path and query left out. Text that does
// not parse is its own key. Ejecting one URL therefore covers all paths on that origin, while the
// same host over plain http has port 80 and stays usable.
TEST(WebSeedKey, Origins) {
  EXPECT_EQ(seed_key("https://Seed.example/a"), "https://seed.example:443");
  EXPECT_EQ(seed_key("https://seed.example:443/b?q=1"), "https://seed.example:443");
  EXPECT_EQ(seed_key("http://seed.example/a"), "http://seed.example:80");
  EXPECT_EQ(seed_key("http://[::1]:81/a"), "http://[::1]:81");
  EXPECT_EQ(seed_key("not a url"), "not a url");
  EjectedSeeds set;
  eject_seed(set, "https://seed.example/one");
  EXPECT_TRUE(seed_ejected(set, "https://seed.example:443/two"));
  EXPECT_FALSE(seed_ejected(set, "http://seed.example/one"));
}

// --- passes against a local server ------------------------------------------------------------

constexpr std::uint64_t kChunk = 64 * 1024;

// Stands in for the file on disk. content is what the server offers, written is where the pass
// puts its bytes, and marked records which chunks count as held. The mutex guards written and
// marked, which concurrent workers reach through the callbacks from target().
struct MemoryFile {
  std::string content;
  std::vector<core::Hash32> cvs;
  std::mutex mutex;
  std::string written;
  std::vector<bool> marked;

  explicit MemoryFile(std::uint64_t size) {
    std::mt19937_64 rng(size);
    content.resize(size);
    for (auto& c : content) c = static_cast<char>(rng());
    for (std::uint64_t off = 0; off < size; off += kChunk) {
      auto n = std::min<std::uint64_t>(kChunk, size - off);
      std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(content.data()) + off, n);
      cvs.push_back(*core::subtree_cv(bytes, off));
    }
    // Sized in full up front because the write callback copies to an offset and does not grow the
    // string. Chunks that were not fetched stay zero.
    written.assign(size, '\0');
    marked.assign(cvs.size(), false);
  }
  // The callbacks capture this, so the MemoryFile must outlive any pass holding them. The tests
  // declare it before the pass for that reason.
  SeedTarget target() {
    return SeedTarget{
        [this](std::uint64_t i) { std::lock_guard l(mutex); return i < marked.size() && marked[i]; },
        [this](std::uint64_t off, std::span<const std::uint8_t> b) -> std::expected<void, std::string> {
          std::lock_guard l(mutex);
          // Requires off plus the length of b to stay within the file size.
          std::copy(b.begin(), b.end(), written.begin() + static_cast<std::ptrdiff_t>(off));
          return {};
        },
        [this](std::uint64_t i) -> std::expected<void, std::string> {
          std::lock_guard l(mutex);
          // An index past the last chunk throws here, whereas the held check above simply answers
          // false for it.
          marked.at(i) = true;
          return {};
        }};
  }
  std::size_t marked_count() {
    std::lock_guard l(mutex);
    return static_cast<std::size_t>(std::count(marked.begin(), marked.end(), true));
  }
};

class WebSeedPassTest : public ::testing::Test {
 protected:
  runtime::Runtime rt{runtime::Runtime::Options{4}};

  // Builds a pass by hand, runs its workers to the end and returns it for inspection. It goes
  // straight to web_seed_fetch, so the URL check and the ejected-seed memory of web_seed_pull play
  // no part.
  SeedPassPtr run_pass(MemoryFile& f, const std::string& url, std::size_t workers = 8,
                       std::optional<std::chrono::milliseconds> pull = std::chrono::seconds(30)) {
    auto pass = std::make_shared<SeedPass>();
    pass->url = url;
    pass->client = net::make_curl_http_client();
    pass->client_options.connect_timeout = std::chrono::seconds(5);
    pass->client_options.timeout = std::chrono::seconds(60);
    pass->size = f.content.size();
    pass->chunk_size = kChunk;
    pass->chunk_count = f.cvs.size();
    pass->cvs = std::make_shared<const std::vector<core::Hash32>>(f.cvs);
    pass->target = f.target();
    // Three pauses allow three retries, which is where the "after 3 retries" texts below come
    // from. They are short to keep the failing cases quick.
    pass->timings.retry_pause = {std::chrono::milliseconds(10), std::chrono::milliseconds(20),
                                 std::chrono::milliseconds(30)};
    // Has to come after the fields above are filled in and before any worker starts, since the
    // loop below takes its worker count from the pass.
    prepare_seed_pass(*pass, pull, workers);
    // The pass comes in as a parameter rather than a capture, so the coroutine frame holds its own
    // reference to it.
    rt.block_on([](SeedPassPtr p) -> boost::asio::awaitable<void> {
      std::vector<runtime::Task<void>> tasks;
      auto ex = co_await boost::asio::this_coro::executor;
      for (std::size_t i = 0; i < p->workers; ++i) tasks.push_back(runtime::spawn(ex, web_seed_fetch(p)));
      // All workers are joined before the pass is returned, so the tests read its fields with
      // nothing still running.
      for (auto& t : tasks) co_await t.join();
    }(pass));
    return pass;
  }
};

TEST_F(WebSeedPassTest, PullsEveryChunkAndVerifies) {
  // Ten full chunks plus a 123-byte tail make eleven. With chunk 3 already held, ten are pulled in
  // ten requests and eleven end up marked.
  MemoryFile f(10 * kChunk + 123);
  f.marked[3] = true;  // already held: not fetched
  RangeServer server(f.content);
  auto pass = run_pass(f, server.url());
  EXPECT_FALSE(pass->outcome.has_value());
  EXPECT_FALSE(pass->local_error.has_value());
  EXPECT_EQ(pass->pulled.load(), 10u);
  EXPECT_EQ(f.marked_count(), 11u);
  EXPECT_EQ(server.requests(), 10u);
  for (std::uint64_t i = 0; i < f.cvs.size(); ++i) {
    // Chunk 3 was not fetched, so its part of written is still zeros and would not match.
    if (i == 3) continue;
    auto off = i * kChunk;
    // substr stops at the end of the string, so the last round compares just the 123-byte tail.
    EXPECT_EQ(f.written.substr(off, kChunk), f.content.substr(off, kChunk)) << i;
  }
}

TEST_F(WebSeedPassTest, MisbehavingSeeds) {
  struct Case {
    const char* name;
    std::function<RangeAnswer(const RangeRequest&)> policy;
    SeedOutcomeKind kind;
    std::string reason;
    // Four chunks unless a row says otherwise; the first row uses a single chunk.
    std::uint64_t size = 4 * kChunk;
  };
  // Faults fall into three groups. A wrong status such as 200 or 404 and an overlong body end the
  // pass at once. A 503 or a short body is retried until the three pauses are used up. Bytes that
  // fail their hash give BadData instead of Failed. The corrupt row spoils the range starting at
  // byte 65536, which is chunk 1, so chunk 0 arrives intact first.
  const std::vector<Case> cases = {
      // The whole file as a 200 answer: for a one-chunk file it fits the range's length.
      {"200 answer", [](const RangeRequest&) { return RangeAnswer{Behaviour::IgnoreRange}; },
       SeedOutcomeKind::Failed, "chunk 0: http 200 (not a usable Range server)", kChunk},
      // A larger 200 answer is cut off once it passes the range's length.
      {"200 answer, larger", [](const RangeRequest&) { return RangeAnswer{Behaviour::IgnoreRange}; },
       SeedOutcomeKind::Failed, "chunk 0: body exceeds the requested range"},
      {"404", [](const RangeRequest&) { return RangeAnswer{Behaviour::Status, 404}; },
       SeedOutcomeKind::Failed, "chunk 0: http 404 (not a usable Range server)"},
      {"503 always", [](const RangeRequest&) { return RangeAnswer{Behaviour::Status, 503}; },
       SeedOutcomeKind::Failed, "chunk 0: http 503 (retries exhausted after 3 retries)"},
      {"long body", [](const RangeRequest&) { return RangeAnswer{Behaviour::LongBody}; },
       SeedOutcomeKind::Failed, "chunk 0: body exceeds the requested range"},
      {"short body", [](const RangeRequest&) { return RangeAnswer{Behaviour::ShortBody}; },
       SeedOutcomeKind::Failed, "chunk 0: short body 65535/65536 (retries exhausted after 3 retries)"},
      {"corrupt", [](const RangeRequest& r) { return RangeAnswer{r.first == kChunk ? Behaviour::Corrupt : Behaviour::Normal}; },
       SeedOutcomeKind::BadData, "web-seed served chunk 1 failing its authenticated hash — ejecting seed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A single worker makes the first failing chunk deterministic.
    MemoryFile f(c.size);
    RangeServer server(f.content, c.policy);
    auto pass = run_pass(f, server.url(), 1);
    ASSERT_TRUE(pass->outcome.has_value());
    EXPECT_EQ(pass->outcome->kind, c.kind);
    EXPECT_EQ(pass->outcome->reason, c.reason);
    if (c.kind == SeedOutcomeKind::BadData) {
      // A chunk verified before the seed turned bad is kept, and the corrupt one is not marked.
      EXPECT_EQ(f.marked_count(), 1u);  // chunk 0 stays
    }
  }
}

TEST_F(WebSeedPassTest, RetriedRangeCountsAsTroubledButDelivers) {
  MemoryFile f(2 * kChunk);
  RangeServer server(f.content, [](const RangeRequest& r) {
    // Requests are numbered from 1, so the first try and two retries get a 503 and the third and
    // last allowed retry succeeds. One more failure would end the pass.
    return r.number <= 3 ? RangeAnswer{Behaviour::Status, 503} : RangeAnswer{};
  });
  auto pass = run_pass(f, server.url(), 1);
  EXPECT_FALSE(pass->outcome.has_value());
  EXPECT_EQ(pass->pulled.load(), 2u);
  EXPECT_EQ(pass->troubled.load(), 0u);  // the clean second range forgave the first
}

TEST_F(WebSeedPassTest, ConnectFailureIsFatalAndDeadlineStops) {
  MemoryFile f(2 * kChunk);
  // Starting a server and destroying it at once yields a port that was just free, so the
  // connection below should be refused.
  std::uint16_t dead_port;
  { RangeServer s(""); dead_port = s.port(); }
  auto pass = run_pass(f, "http://127.0.0.1:" + std::to_string(dead_port) + "/f", 1);
  ASSERT_TRUE(pass->outcome.has_value());
  EXPECT_EQ(pass->outcome->kind, SeedOutcomeKind::Failed);
  // Just the prefix is compared, because the rest is the HTTP client's own wording.
  EXPECT_TRUE(pass->outcome->reason.starts_with("chunk 0: request failed: ")) << pass->outcome->reason;

  MemoryFile g(2 * kChunk);
  RangeServer server(g.content);
  // The server behaves normally, so the zero pull time is the sole reason to stop: the deadline
  // has already passed when the workers begin.
  auto late = run_pass(g, server.url(), 2, std::chrono::milliseconds(0));
  ASSERT_TRUE(late->outcome.has_value());
  EXPECT_EQ(late->outcome->kind, SeedOutcomeKind::Deadline);
  EXPECT_EQ(late->pulled.load(), 0u);
}

// With all chunks held there is nothing to queue. The workers return without contacting the
// server, and that counts as a normal end with no outcome.
TEST_F(WebSeedPassTest, EmptyQueueEndsAtOnce) {
  MemoryFile f(2 * kChunk);
  f.marked = {true, true};
  RangeServer server(f.content);
  auto pass = run_pass(f, server.url());
  EXPECT_FALSE(pass->outcome.has_value());
  EXPECT_EQ(server.requests(), 0u);
}

// Goes through web_seed_pull, which adds the URL check, the layer length check, the log lines and
// the ejected-seed memory around the workers tested above.
class WebSeedPullTest : public WebSeedPassTest {
 protected:
  std::expected<std::uint64_t, std::string> pull(MemoryFile& f, const std::string& url, EjectedSeedsPtr ejected,
                                                 std::size_t cv_count) {
    WebSeedPullInputs in;
    in.url = url;
    auto cvs = f.cvs;
    // Resizes a copy, so a test can pass a layer whose length disagrees with the manifest while
    // the file's own values stay whole.
    cvs.resize(cv_count);
    in.chunk_values = std::make_shared<const std::vector<core::Hash32>>(cvs);
    in.manifest.name = "f.bin";
    in.manifest.size = static_cast<std::int64_t>(f.content.size());
    in.manifest.chunk_size = kChunk;
    in.manifest.chunk_count = static_cast<std::int64_t>(f.cvs.size());
    in.target = f.target();
    // Writes land in memory, so there is nothing to flush.
    in.flush = [] {};
    // The caller keeps its own reference, which lets one set carry ejections from one pull to the
    // next.
    in.ejected = std::move(ejected);
    in.timings.retry_pause = {std::chrono::milliseconds(5), std::chrono::milliseconds(5), std::chrono::milliseconds(5)};
    return rt.block_on(web_seed_pull(std::move(in)));
  }
};

TEST_F(WebSeedPullTest, PullsEjectsAndRemembers) {
  // With the switch off the local server still works, because its URL has a literal address and
  // the fetch-time check accepts that. The localhost URL at the end goes through a lookup and is
  // refused.
  EnvGuard allow("NILVO_WEBSEED_ALLOW_LOCAL", nullptr);
  EnvGuard secs("NILVO_WEBSEED_PULL_SECS", nullptr);
  MemoryFile good(4 * kChunk);
  RangeServer ok_server(good.content);
  runtime::EventRecorder recorder;
  auto pulled = pull(good, ok_server.url(), std::make_shared<EjectedSeeds>(), 4);
  auto log = recorder.text();
  ASSERT_TRUE(pulled);
  EXPECT_EQ(*pulled, 4u);
  EXPECT_NE(log.find("[receiver] web-seed: pulled 4/4 chunk(s) of f.bin"), std::string::npos) << log;

  MemoryFile f(4 * kChunk);
  RangeServer server(f.content, [](const RangeRequest&) { return RangeAnswer{Behaviour::Status, 404}; });
  auto ejected = std::make_shared<EjectedSeeds>();
  // Clears the first pull's lines so that the searches below see this pull alone.
  recorder.clear();
  auto first = pull(f, server.url("/one"), ejected, 4);
  log = recorder.text();
  // An ejected seed is not an error for the caller: the pull succeeds with a count of 0, as the
  // sender can still deliver the chunks.
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 0u);
  // Eight workers race for the first chunks: whichever failed first is named.
  EXPECT_NE(log.find("[receiver] web-seed: ejecting seed after 0/4 chunk(s): chunk "), std::string::npos) << log;
  EXPECT_NE(log.find(": http 404 (not a usable Range server) \u2014 the sender delivers the rest; skipping this seed "
                     "for the rest of the transfer\n"),
            std::string::npos) << log;
  // Another path on the same origin is not contacted again.
  auto seen = server.requests();
  // Uses the same set as the pull before, so the origin is already known as ejected and the
  // request count must not move.
  auto second = pull(f, server.url("/two"), ejected, 4);
  ASSERT_TRUE(second);
  EXPECT_EQ(server.requests(), seen);

  // A layer of the wrong length is reported and nothing is remembered.
  auto fresh = std::make_shared<EjectedSeeds>();
  recorder.clear();
  // Three values against a manifest of four chunks.
  auto bad = pull(f, server.url(), fresh, 3);
  log = recorder.text();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "web-seed: cv layer length does not match the manifest");
  EXPECT_NE(log.find("[receiver] web-seed for f.bin: web-seed: cv layer length does not match the manifest"),
            std::string::npos);
  // The mismatch lies in the layer and not in the seed, so the origin stays available for other
  // files.
  EXPECT_FALSE(seed_ejected(*fresh, server.url()));

  // A seed whose name resolves to a blocked address is not used.
  auto blocked = pull(f, "http://localhost:" + std::to_string(server.port()) + "/x", fresh, 4);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "web-seed: localhost resolves to a disallowed address");
}

// Trailing zeros are dropped, and whole seconds have no decimal point: 52500 ms prints as 52.5s,
// while 30250 ms keeps both digits as 30.25s.
TEST(WebSeedPullTime, Format) {
  EXPECT_EQ(format_pull_time(std::chrono::seconds(50)), "50s");
  EXPECT_EQ(format_pull_time(std::chrono::milliseconds(52500)), "52.5s");
  EXPECT_EQ(format_pull_time(std::chrono::milliseconds(30250)), "30.25s");
}

}  // namespace
}  // namespace nilvo::agent

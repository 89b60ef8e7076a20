// The command line's sender with a real receiver over a loopback link: the chunk-verification
// layer goes to a receiver that checks it and lets it pull verified chunks from a mirror; a
// --web-seed mirror is advertised for the file it names and for no other file of that name; a
// session the relay throttles offers the chunk size of such a session.

#include "agent/base/hub_view.hpp"
#include "agent/base/sas_gate.hpp"
#include "agent/recv/tests/support/env_guard.hpp"
#include "agent/recv/tests/support/range_server.hpp"
#include "agent/runner/ledger_record.hpp"
#include "agent/runner/recv_runner.hpp"
#include "agent/runner/send_runner.hpp"
#include "agent/runner/tests/support/runner_pair.hpp"
#include "agent/send/catalog_send.hpp"
#include "agent/sink/sink.hpp"
#include "agent/usage/usage_report.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"
#include "signal/cells.hpp"
#include "tests/testkit/link_pair.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>

namespace nilvo::agent {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test::EnvGuard;

constexpr std::size_t kChunk = 65536;
constexpr std::size_t kChunks = 4;

asio::awaitable<bool> accept_sas(SasPrompt) { co_return true; }

using test::receive_everything;
using test::session_for;

std::string pattern(char seed) {
  std::string s(kChunk * kChunks, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(seed + (i * 31 + i / 977) % 251);
  return s;
}

std::string read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The sender's side of the link, made through a hub connection that received `slots`.
SessionLink dialed_through(const transport::LinkPtr& dialer, std::shared_ptr<signal::ConnectionSlots> slots) {
  SessionLink session = session_for(dialer, 0);
  session.hub = hub_view_of(std::move(slots));
  return session;
}

class SendCvLayer : public ::testing::Test {
 protected:
  runtime::Runtime rt{runtime::Runtime::Options{4}};
  testkit::LinkPair pair;
  fs::path root;
  // Small power-of-two chunks, so that every file has a layer; the mirror is on loopback.
  EnvGuard chunk{"NILVO_MC_CHUNK", "65536"};
  EnvGuard local{"NILVO_WEBSEED_ALLOW_LOCAL", "1"};
  EnvGuard fec{"NILVO_FEC", "0"};
  // What the hub connection of the sender's link received.
  std::shared_ptr<signal::ConnectionSlots> hub_slots = std::make_shared<signal::ConnectionSlots>();
  // The sender's session is throttled by the hub's relay; the chunk size of each file's Hello.
  bool relay_limited = false;
  std::mutex hello_mutex;
  std::vector<std::uint64_t> hello_chunks;

  void SetUp() override {
    set_diagnostics_enabled(false);
    set_usage_sharing(false);
    set_diagnostics_sharing(false);
    reset_sas_gate_for_tests();
    set_sas_confirm_mode(SecurityProfile::Paranoid);
    set_sas_confirm_handler(accept_sas);
    signal::reset_session_cells();
    clear_web_seed_urls();
    char tmpl[] = "/tmp/nilvo-cvlayer-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    // Two files of one name in two folders, with different contents.
    fs::create_directories(root / "set" / "a");
    fs::create_directories(root / "set" / "b");
    fs::create_directories(root / "out");
    std::ofstream(root / "set" / "a" / "data.bin", std::ios::binary) << pattern('a');
    std::ofstream(root / "set" / "b" / "data.bin", std::ios::binary) << pattern('b');
    auto p = testkit::make_https_link_pair(rt);
    ASSERT_TRUE(p) << p.error();
    pair = std::move(*p);
  }
  void TearDown() override {
    pair.reset();
    signal::reset_session_cells();
    reset_sas_gate_for_tests();
    clear_web_seed_urls();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  struct Outcome {
    std::expected<void, std::string> sender = std::unexpected(std::string("not run"));
    std::expected<std::vector<std::string>, std::string> receiver = std::unexpected(std::string("not run"));
  };

  // `nilvo send set --web-seed NAME=URL ...` (or `paths`) against a receiver that takes every
  // file; a side still running after a minute has hung.
  Outcome run(WebSeedArgs seeds, std::vector<std::string> paths = {}) {
    if (paths.empty()) paths = {(root / "set").string()};
    auto drive = [&]() -> asio::awaitable<Outcome> {
      auto ex = co_await asio::this_coro::executor;
      Outcome out;
      SendTransferInputs in;
      in.code = "ROOMCODE";
      in.paths = std::move(paths);
      in.web_seeds = std::move(seeds);
      in.policy = RetryPolicy{std::chrono::milliseconds(1), std::chrono::milliseconds(2),
                              std::chrono::milliseconds(0), 1};
      transport::LinkPtr dialer = pair.dialer;
      in.connect = [dialer, slots = hub_slots, limited = relay_limited](
                       ConnConfig, std::optional<LastRoute>, std::optional<std::string>) -> asio::awaitable<ConnectResult> {
        auto session = dialed_through(dialer, slots);
        session.relay_limited->store(limited);
        co_return session;
      };
      in.options.on_hello = [this](std::uint64_t chunk_size, std::uint64_t) {
        std::lock_guard lock(hello_mutex);
        hello_chunks.push_back(chunk_size);
      };
      auto sending = runtime::spawn(ex, run_send_transfer(std::move(in)));
      auto receiver = runtime::within(receive_everything(pair.listener, root / "out"), std::chrono::seconds(60));
      auto received = co_await std::move(receiver);
      if (!received) {
        sending.abort();
        out.receiver = std::unexpected(std::string("receiver still waiting after 60 s"));
        co_return out;
      }
      out.receiver = std::move(*received);
      auto sent = co_await sending.join();
      if (sent && *sent) out.sender = {};
      else if (sent) out.sender = std::unexpected(std::move(sent->error()));
      co_return out;
    };
    return rt.block_on(drive());
  }
};

TEST_F(SendCvLayer, MirrorChunksOfTheNamedFileAreVerifiedWithTheLayer) {
  const std::string a = pattern('a');
  std::mutex mutex;
  std::vector<test::RangeRequest> seen;
  test::RangeServer mirror(a, [&](const test::RangeRequest& r) {
    std::lock_guard lock(mutex);
    seen.push_back(r);
    return test::RangeAnswer{};
  });
  // The bare name is ambiguous (two different data.bin): only the path names a file.
  auto out = run({{"data.bin", mirror.url()}, {"set/a/data.bin", mirror.url()}});
  ASSERT_TRUE(out.receiver) << out.receiver.error();
  EXPECT_TRUE(out.sender) << out.sender.error();
  EXPECT_EQ(read_all(root / "out" / "set" / "a" / "data.bin"), a);
  EXPECT_EQ(read_all(root / "out" / "set" / "b" / "data.bin"), pattern('b'));
  // Every chunk of a, and nothing else, came from the mirror: the pull runs only with a layer
  // that matched the root hash, and a mirror offered for b would have been asked for b too.
  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), kChunks);
  std::vector<std::uint64_t> firsts;
  for (const auto& r : seen) {
    EXPECT_TRUE(r.has_range);
    EXPECT_EQ(r.last - r.first + 1, kChunk);
    firsts.push_back(r.first);
  }
  std::sort(firsts.begin(), firsts.end());
  EXPECT_EQ(firsts, (std::vector<std::uint64_t>{0, kChunk, 2 * kChunk, 3 * kChunk}));
}

// Many small files, each with its layer: the receiver asks for the next file as it confirms one,
// so the next Hello and its layer often arrive while the file before is still finishing. Each
// layer is read after its own Hello, and every file arrives whole.
TEST_F(SendCvLayer, EveryFileOfAManyFileOfferReadsItsLayer) {
  constexpr int kFiles = 40;
  fs::create_directories(root / "many");
  for (int i = 0; i < kFiles; ++i) {
    std::ofstream(root / "many" / ("f" + std::to_string(i) + ".bin"), std::ios::binary)
        << pattern(static_cast<char>('A' + i));
  }
  auto out = run({}, {(root / "many").string()});
  ASSERT_TRUE(out.receiver) << out.receiver.error();
  EXPECT_TRUE(out.sender) << out.sender.error();
  EXPECT_EQ(out.receiver->size(), static_cast<std::size_t>(kFiles));
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(read_all(root / "out" / "many" / ("f" + std::to_string(i) + ".bin")), pattern(static_cast<char>('A' + i)))
        << i;
  }
}

// A session the hub's relay throttles offers its files in 1 MiB chunks, though the offer was
// hashed before the link came up; its chunk layer still matches.
TEST_F(SendCvLayer, ARelayLimitedSessionOffersOneMebibyteChunks) {
  EnvGuard default_chunk{"NILVO_MC_CHUNK", nullptr};
  const std::string content = pattern('r') + std::string(3 * 1024 * 1024, 'q');
  fs::create_directories(root / "big");
  std::ofstream(root / "big" / "r.bin", std::ios::binary) << content;
  relay_limited = true;
  auto out = run({}, {(root / "big").string()});
  ASSERT_TRUE(out.receiver) << out.receiver.error();
  EXPECT_TRUE(out.sender) << out.sender.error();
  EXPECT_TRUE(read_all(root / "out" / "big" / "r.bin") == content);
  std::lock_guard lock(hello_mutex);
  EXPECT_EQ(hello_chunks, std::vector<std::uint64_t>{1024 * 1024}) << "4 MiB without the relay's limit";
}

TEST_F(SendCvLayer, NoLayerNoMirrorPull) {
  // The hub the link was made through turned the layer off: the sender sends none, so the
  // mirror is never trusted.
  signal::Limits limits;
  limits.plan = "free";
  limits.disabled_caps = {"cvlayer"};
  hub_slots->limits.set(limits);
  test::RangeServer mirror(pattern('a'));
  auto out = run({{"set/a/data.bin", mirror.url()}});
  ASSERT_TRUE(out.receiver) << out.receiver.error();
  EXPECT_TRUE(out.sender) << out.sender.error();
  EXPECT_EQ(read_all(root / "out" / "set" / "a" / "data.bin"), pattern('a'));
  EXPECT_EQ(mirror.requests(), 0u);
}

TEST_F(SendCvLayer, MirrorsGoToTheFilesTheyName) {
  auto built = rt.block_on(prepare_send_host({(root / "set").string(), (root / "set" / "a" / "data.bin").string()}));
  ASSERT_TRUE(built) << built.error();
  HostState& host = **built;
  std::vector<std::pair<std::string, Hash32>> keys;
  // Entries: set/a/data.bin, set/b/data.bin, then a/data.bin named directly (same content as
  // set/a/data.bin).
  auto notes = advertise_web_seeds(host,
                                   {{"set/b/data.bin", "https://m/b"},
                                    {"data.bin", "https://m/any"},
                                    {"nothing.bin", "https://m/x"}},
                                   keys);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_NE(notes[0].find("--web-seed data.bin: several different offered files"), std::string::npos) << notes[0];
  EXPECT_EQ(notes[1], "--web-seed nothing.bin: no offered file has this name or path");
  auto wire = catalog_from_json(serialize_catalog("t", catalog_snapshot(host), {}, HubView{}));
  ASSERT_TRUE(wire) << wire.error();
  EXPECT_EQ(wire->web_seeds, (std::vector<std::string>{"", "https://m/b", ""}));

  // Files of one name and one content share a mirror: the path of one names both.
  (void)advertise_web_seeds(host, {{"set/a/data.bin", "https://m/a"}}, keys);
  wire = catalog_from_json(serialize_catalog("t", catalog_snapshot(host), {}, HubView{}));
  ASSERT_TRUE(wire) << wire.error();
  EXPECT_EQ(wire->web_seeds, (std::vector<std::string>{"https://m/a", "https://m/b", "https://m/a"}));
  withdraw_web_seeds(keys);
  EXPECT_EQ(serialize_catalog("t", catalog_snapshot(host), {}, HubView{}).find("webSeeds"), std::string::npos);
}

}  // namespace
}  // namespace nilvo::agent

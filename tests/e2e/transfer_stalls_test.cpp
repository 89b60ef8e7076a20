// Transfers whose peer goes quiet, end to end with the real programs: the link between the
// peers drops (an nftables drop rule in the sender's namespace) for 5 s, for 30 s or for good,
// and a source file is cut short while it is sent. A short outage is ridden out or resumed, a
// lasting one ends both programs with an error within the time-outs; nothing hangs, and no
// incomplete file stands under its final name. Needs root; skipped otherwise.
#include "tests/e2e/cli_harness.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <iostream>
#include <thread>
#include <tuple>

namespace nilvo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t kChunk = 4u << 20;
constexpr const char* kName = "big.bin";

class Stalls : public CliE2e {
 protected:
  // Every packet in or out of the sender's namespace (loopback aside) is dropped, or again passed.
  // One nft run applies the whole cut as one transaction: every run is a program started in the
  // namespace, which a loaded machine makes slow, and the cut should land at one moment.
  void cut_link(bool cut) {
    if (cut) {
      ASSERT_EQ(setup_->exec(true, {"nft", "add table inet nilvo_cut; "
                                           "add chain inet nilvo_cut in { type filter hook input priority -10 ; }; "
                                           "add chain inet nilvo_cut out { type filter hook output priority -10 ; }; "
                                           "add rule inet nilvo_cut in iifname != lo drop; "
                                           "add rule inet nilvo_cut out oifname != lo drop"}),
                "");
    } else {
      ASSERT_EQ(setup_->exec(true, {"nft", "delete", "table", "inet", "nilvo_cut"}), "");
    }
  }
};

// --- the link drops ---------------------------------------------------------------------------

using DropCase = std::tuple<int, const char*>;  // seconds of outage (0: for good), route

class LinkDrop : public Stalls, public ::testing::WithParamInterface<DropCase> {};

TEST_P(LinkDrop, ResumesOrFailsWithinTheTimeouts) {
  const auto [outage_s, route_name] = GetParam();
  const Route& route = route_named(route_name);
  START_SETUP(route.net);
  constexpr std::uint64_t kChunks = 12;
  const std::string data = random_bytes(kChunks * kChunk, 61);
  const fs::path file = dir_ / "in" / kName;
  const fs::path out = dir_ / "got";
  write_file(file, data);
  // A link down for good: each side's chunk time-out (15 s here, through its setting: the
  // receiver hears no bytes, the sender's writes and acknowledgements stall), then the reconnect
  // ladder's attempts within --wait (5 s here): well under the test's bound.
  EnvList env;
  if (outage_s == 0) {
    wait_secs_ = "5";
    env.emplace_back("NILVO_CHUNK_TIMEOUT_SECS", "15");
  }
  // 40 Mbit/s: the nine chunks left after the third take about 7 s, so the cut lands mid-transfer
  // even when the machine is slow to run it.
  Pair p = start_pair(next_code(), route, file, out, "40", env);
  ASSERT_TRUE(p.sender && p.receiver);
  ASSERT_TRUE(wait_chunks(p, 3))
      << transcript(p.sender, p.receiver);
  cut_link(true);
  ASSERT_TRUE(done_chunks(p.receiver->out()) < kChunks && !p.receiver->wait(0ms).has_value())
      << "the file crossed before the cut\n" << transcript(p.sender, p.receiver);
  if (outage_s > 0) {
    std::this_thread::sleep_for(std::chrono::seconds(outage_s));
    cut_link(false);
    // The transfer comes back: the ladder's next rung (up to 20 s apart by then, after an
    // attempt that may still be waiting out its dial), then the rest of the file.
    const int rs = end_of(p.receiver, 120s);
    const int ss = end_of(p.sender, 30s);
    ASSERT_EQ(rs, 0) << transcript(p.sender, p.receiver);
    ASSERT_EQ(ss, 0) << transcript(p.sender, p.receiver);
    EXPECT_TRUE(slurp(out / kName) == data) << "the file differs after the outage";
    return;
  }
  // For good: both programs give up with an error of their own; neither hangs.
  expect_both_fail(p, 270s);
  EXPECT_FALSE(fs::exists(out / kName));
}

INSTANTIATE_TEST_SUITE_P(Outages, LinkDrop,
                         ::testing::Combine(::testing::Values(5, 30, 0),
                                            ::testing::Values("HttpsDirect", "QuicDirect", "HttpsTcpRelay")),
                         [](const auto& info) {
                           const int s = std::get<0>(info.param);
                           return (s == 0 ? std::string("ForGood") : "For" + std::to_string(s) + "s") +
                                  std::get<1>(info.param);
                         });

// The link drops for good while the chunk time-out is far away: the receiver notices the silent
// sender within 10 s on every route (the links' own liveness checks, not the chunk time-out), and
// its room wait (--wait 12) counts from when the sender was last heard.
class SilentSender : public Stalls, public ::testing::WithParamInterface<const char*> {};

TEST_P(SilentSender, NoticedWithinTenSeconds) {
  const Route& route = route_named(GetParam());
  START_SETUP(route.net);
  wait_secs_ = "12";
  const fs::path file = dir_ / "in" / kName;
  write_file(file, random_bytes(12 * kChunk, 62));
  Pair p = start_pair(next_code(), route, file, dir_ / "got", "40", {{"NILVO_CHUNK_TIMEOUT_SECS", "90"}});
  ASSERT_TRUE(p.sender && p.receiver);
  ASSERT_TRUE(wait_chunks(p, 3)) << transcript(p.sender, p.receiver);
  cut_link(true);
  const auto cut_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] { return p.receiver->err().find("connection lost (attempt 1)") != std::string::npos; }, 30s,
                         [&] { return p.receiver->wait(0ms).has_value(); }))
      << transcript(p.sender, p.receiver);
  const auto noticed = std::chrono::steady_clock::now() - cut_at;
  std::cout << route.name << ": silence noticed after " << std::chrono::duration<double>(noticed).count() << " s\n";
  EXPECT_LT(noticed, 10s) << p.receiver->err();
  ASSERT_EQ(status_of(p.receiver, 40s), 1) << transcript(p.sender, p.receiver);
  const auto ended = std::chrono::steady_clock::now() - cut_at;
  std::cout << route.name << ": the receiver ended after " << std::chrono::duration<double>(ended).count() << " s\n";
  EXPECT_LT(ended, 12s + 2s) << p.receiver->err();
}

INSTANTIATE_TEST_SUITE_P(Routes, SilentSender, ::testing::Values("HttpsDirect", "QuicDirect"),
                         [](const auto& info) { return std::string(info.param); });

// --- a source cut short -----------------------------------------------------------------------

// The sender's file is truncated once offered (hashed): before its bytes are read for sending,
// or after some chunks have crossed, on each family of routes (QUIC direct and through TURN or
// the hub's WebSocket relay, HTTPS direct and through the hub's TCP relay). The sender reports
// the short file rather than a network loss, both programs end with an error soon, and nothing
// but the file as offered stands under the final name.
enum class Cut { BeforeReads, AfterChunks };
using CutCase = std::tuple<Cut, const char*>;

class TruncatedSource : public Stalls, public ::testing::WithParamInterface<CutCase> {};

TEST_P(TruncatedSource, IsReportedNotRetried) {
  const Cut cut = std::get<0>(GetParam());
  const Route& route = route_named(std::get<1>(GetParam()));
  START_SETUP(route.net);
  // The sender reads ahead: each of its 8 data streams holds the chunk it sends and the next
  // one, and the sockets hold about one more. The file keeps more chunks than can have been read
  // when the cut lands, so the cut always meets a read.
  constexpr std::uint64_t kChunks = 32;
  constexpr std::uint64_t kReadAhead = 8 * 2 + 2;
  constexpr std::uint64_t kKept = 24;  // chunks the file keeps (and 100 bytes)
  const fs::path file = dir_ / "in" / kName;
  const fs::path out = dir_ / "got";
  const std::string data = random_bytes(kChunks * kChunk, 71);
  write_file(file, data);
  // 60 Mbit/s: about two chunks a second, so the cut lands well before the kept chunks are read.
  Pair p = start_pair(next_code(), route, file, out, "60");
  ASSERT_TRUE(p.sender && p.receiver);
  if (cut == Cut::BeforeReads) {
    ASSERT_TRUE(wait_until([&] { return p.sender->err().find("connecting") != std::string::npos; }, kHangGuard,
                           [&] { return p.sender->wait(0ms).has_value(); }))
        << transcript(p.sender, p.receiver);
  } else {
    ASSERT_TRUE(wait_chunks(p, 2)) << transcript(p.sender, p.receiver);
    ASSERT_LT(done_chunks(p.receiver->out()) + kReadAhead, kKept) << "too late to cut the file";
  }
  fs::resize_file(file, kKept * kChunk + 100);
  expect_both_fail(p, 90s);
  EXPECT_EQ(p.sender->err().find("reconnecting"), std::string::npos) << "a short file is not a network loss\n"
                                                                     << p.sender->err();
  EXPECT_NE(last_line(p.sender->out()).value("message", "").find("changed while it was being sent"), std::string::npos)
      << transcript(p.sender, p.receiver);
  if (fs::exists(out / kName)) {
    EXPECT_TRUE(slurp(out / kName) == data) << "a truncated file delivered as if whole";
  }
}

INSTANTIATE_TEST_SUITE_P(Routes, TruncatedSource,
                         ::testing::Combine(::testing::Values(Cut::BeforeReads, Cut::AfterChunks),
                                            ::testing::Values("QuicDirect", "QuicTurn", "QuicWebSocketRelay",
                                                              "HttpsDirect", "HttpsTcpRelay")),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) == Cut::BeforeReads ? "BeforeReads"
                                                                                           : "AfterChunks") +
                                  std::get<1>(info.param);
                         });

}  // namespace
}  // namespace nilvo::e2e

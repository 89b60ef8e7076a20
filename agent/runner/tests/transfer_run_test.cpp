// One attempt of the receive runner against the real sender over a loopback link: a catalog
// over the account's plan limit is refused on the wire (the sender ends with the peer's error),
// and a completed transfer tells the sending side each file's chunk size and stream count.

#include "agent/base/sas_gate.hpp"
#include "agent/runner/ledger_record.hpp"
#include "agent/runner/recv_runner.hpp"
#include "agent/runner/tests/support/runner_pair.hpp"
#include "agent/send/host_state.hpp"
#include "agent/progress/bandwidth_throttle.hpp"
#include "agent/send/sender_session.hpp"
#include "agent/sink/sink.hpp"
#include "core/classify.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "signal/cells.hpp"
#include "tests/testkit/link_pair.hpp"
#include "transport/frame.hpp"
#include "transport/live_links.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

namespace nilvo::agent {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

std::atomic<bool> g_sas_asked{false};
asio::awaitable<bool> accept_sas(SasPrompt) {
  g_sas_asked.store(true);
  co_return true;
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

using test::receive_everything;
using test::session_for;

struct Outcome {
  std::expected<void, std::string> sender = std::unexpected(std::string("not run"));
  std::expected<std::vector<std::string>, std::string> receiver = std::unexpected(std::string("not run"));
  bool selection_asked = false;
};

class RunnerTransfer : public ::testing::Test {
 protected:
  runtime::Runtime rt{runtime::Runtime::Options{4}};
  testkit::LinkPair pair;
  fs::path root;

  void SetUp() override {
    set_diagnostics_enabled(false);
    reset_sas_gate_for_tests();
    set_sas_confirm_mode(SecurityProfile::Paranoid);  // every session asks the handler
    set_sas_confirm_handler(accept_sas);
    signal::reset_session_cells();
    signal::clear_plan_cell();  // a connection's reset keeps the plan: only a sign-out empties it
    char tmpl[] = "/tmp/nilvo-runner-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    fs::create_directories(root / "out");
    auto p = testkit::make_https_link_pair(rt);
    ASSERT_TRUE(p) << p.error();
    pair = std::move(*p);
  }
  void TearDown() override {
    pair.reset();
    signal::reset_session_cells();
    signal::clear_plan_cell();
    reset_sas_gate_for_tests();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  fs::path write_source(const std::string& name, const std::string& content) {
    auto p = root / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  // The command line's rule: a file over the plan limit stops the whole send, and the receiver
  // hears so in place of the catalog, before the link goes.
  void expect_plan_limit_stop() {
    signal::session_cell_set("free", 1000);
    fs::create_directories(root / "src");
    std::ofstream(root / "src" / "small.bin", std::ios::binary) << std::string(10, 's');
    std::ofstream(root / "src" / "big.bin", std::ios::binary) << std::string(5000, 'b');
    SenderOptions stops;
    stops.plan_limit_stops_send = true;
    const auto started = std::chrono::steady_clock::now();
    auto out = run(root / "src", stops);
    ASSERT_FALSE(out.sender);
    EXPECT_TRUE(out.sender.error().starts_with("\"src/big.bin\" (")) << out.sender.error();
    EXPECT_NE(out.sender.error().find(") exceeds your free plan limit ("), std::string::npos) << out.sender.error();
    EXPECT_NE(out.sender.error().find(") \xE2\x80\x94 nothing was sent. Upgrade at https://nilvo.app/pricing"),
              std::string::npos)
        << out.sender.error();
    EXPECT_EQ(core::classify_failure(out.sender.error()), core::FailureClass::PlanLimit);
    ASSERT_FALSE(out.receiver);
    EXPECT_EQ(out.receiver.error(), "peer error: plan_limit " + std::string(kPlanLimitStopMessage));
    EXPECT_FALSE(core::is_transient(core::classify_failure(out.receiver.error())));
    EXPECT_FALSE(out.selection_asked);
    EXPECT_TRUE(fs::is_empty(root / "out"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3)) << "told at once, not by a time-out";
  }

  // `plan_after_catalog`: the account limit this process learns once the sender has written its
  // catalog (the sender trims its own offer by the limit it knows when it starts).
  Outcome run(const fs::path& source, SenderOptions options,
              std::optional<std::pair<std::string, std::uint64_t>> plan_after_catalog = std::nullopt) {
    options.hub = signalling_hub_view();  // the plan limit comes from the signalling cells
    auto host = new_host_state();
    auto built = build_catalog(*host, source.string());
    EXPECT_TRUE(built) << built.error();
    if (!built) return {};
    hash_files(host, built->jobs);
    auto drive = [&]() -> asio::awaitable<Outcome> {
      auto ex = co_await asio::this_coro::executor;
      Outcome out;
      g_sas_asked.store(false);
      auto sender_session = session_for(pair.dialer, 0);
      auto sending = runtime::spawn(ex, run_sender("ROOMCODE", sender_session, host, make_transfer_progress(), options));
      if (plan_after_catalog) {
        for (int i = 0; i < 1000 && !g_sas_asked.load(); ++i) co_await pause(std::chrono::milliseconds(10));
        co_await pause(std::chrono::milliseconds(500));  // the catalog goes out right after the gate
        signal::session_cell_set(plan_after_catalog->first, plan_after_catalog->second);
      }
      auto asked = std::make_shared<std::atomic<bool>>(false);
      auto receiver = receive_everything(pair.listener, root / "out", asked);
      out.receiver = co_await std::move(receiver);
      auto sent = co_await sending.join();
      if (sent) out.sender = std::move(*sent);
      out.selection_asked = asked->load();
      co_return out;
    };
    return rt.block_on(drive());
  }
};

TEST_F(RunnerTransfer, PlanLimitRefusalGoesToTheSender) {
  auto src = write_source("big.bin", std::string(5000, 'x'));
  auto out = run(src, {}, std::pair<std::string, std::uint64_t>{"free", 1000});
  ASSERT_FALSE(out.receiver);
  EXPECT_EQ(out.receiver.error(), "offered file \"big.bin\" (5000 bytes) exceeds your free plan limit (1000 bytes)");
  EXPECT_FALSE(out.selection_asked);  // refused before the selection
  ASSERT_FALSE(out.sender);
  EXPECT_NE(out.sender.error().find("file exceeds this account's plan limit"), std::string::npos) << out.sender.error();
  EXPECT_FALSE(fs::exists(root / "out" / "big.bin"));
}

TEST_F(RunnerTransfer, APlanLimitStopsACommandLineSendWhole) { expect_plan_limit_stop(); }

// The window's and the daemon's rule: a file over the plan limit leaves the offer (with a notice),
// and the rest goes.
TEST_F(RunnerTransfer, APlanLimitLeavesTheFileOutOfAWindowsSend) {
  signal::session_cell_set("free", 1000);
  fs::create_directories(root / "src");
  std::ofstream(root / "src" / "small.bin", std::ios::binary) << std::string(10, 's');
  std::ofstream(root / "src" / "big.bin", std::ios::binary) << std::string(5000, 'b');
  auto trimmed = run(root / "src", {});
  ASSERT_TRUE(trimmed.receiver) << trimmed.receiver.error();
  EXPECT_TRUE(trimmed.sender) << trimmed.sender.error();
  EXPECT_TRUE(fs::exists(root / "out" / "src" / "small.bin"));
  EXPECT_FALSE(fs::exists(root / "out" / "src" / "big.bin"));
}

TEST_F(RunnerTransfer, SenderIsToldEachFilesChunkSizeAndStreams) {
  signal::session_cell_set("free", 5000);  // exactly at the limit passes
  auto src = write_source("ok.bin", std::string(5000, 'y'));
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> hellos;
  SenderOptions options;
  options.on_hello = [&](std::uint64_t chunk_size, std::uint64_t streams) {
    std::lock_guard lock(mutex);
    hellos.emplace_back(chunk_size, streams);
  };
  auto out = run(src, options);
  ASSERT_TRUE(out.receiver) << out.receiver.error();
  EXPECT_TRUE(out.sender) << out.sender.error();
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_EQ(hellos[0].first, static_cast<std::uint64_t>(chunk_size_for(5000)));
  EXPECT_GE(hellos[0].second, 1u);
  std::ifstream f(root / "out" / "ok.bin", std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, std::string(5000, 'y'));
}

// The same refusals over QUIC, whose close drops what the closing side had not sent yet: the
// receiver's reason reaches the sender before its link closes, and the sender ends at once with
// it (not with a closed link it would take for a lost one and dial again).
class RunnerTransferOverQuic : public RunnerTransfer {
 protected:
  void SetUp() override {
    RunnerTransfer::SetUp();
    pair.reset();
    auto p = testkit::make_quic_link_pair(rt);
    ASSERT_TRUE(p) << p.error();
    pair = std::move(*p);
  }
};

TEST_F(RunnerTransferOverQuic, APlanLimitStopsACommandLineSendWhole) { expect_plan_limit_stop(); }

TEST_F(RunnerTransferOverQuic, PlanLimitRefusalGoesToTheSender) {
  auto src = write_source("big.bin", std::string(5000, 'x'));
  const auto started = std::chrono::steady_clock::now();
  auto out = run(src, {}, std::pair<std::string, std::uint64_t>{"free", 1000});
  ASSERT_FALSE(out.receiver);
  EXPECT_EQ(out.receiver.error(), "offered file \"big.bin\" (5000 bytes) exceeds your free plan limit (1000 bytes)");
  ASSERT_FALSE(out.sender);
  EXPECT_EQ(out.sender.error(), "peer error: bad_manifest file exceeds this account's plan limit");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

// A catalog the receiver cannot read, from a sender that wrote one: told in a ProtoError, and
// the receive runner closes the link (which drops what QUIC had not sent yet) only once the
// sender has ended its side after reading it, or after its drain of 3 s.
TEST_F(RunnerTransferOverQuic, UnreadableCatalogIsToldBeforeTheLinkCloses) {
  std::string deep = R"({"transferId":")" + std::string(32, 'a') + R"(","files":[)";
  deep += std::string(10000, '[') + std::string(10000, ']') + "]}";
  for (const std::string& body : {std::string("not a catalog"), deep}) {
    SCOPED_TRACE(body.substr(0, 20));
    pair.reset();
    auto p = testkit::make_quic_link_pair(rt);
    ASSERT_TRUE(p) << p.error();
    pair = std::move(*p);
    struct Seen {
      std::string told, receiver_error;
      bool ended_before_the_sender = false;
    };
    auto drive = [&]() -> asio::awaitable<Seen> {
      auto ex = co_await asio::this_coro::executor;
      Seen seen;
      auto receiving = runtime::spawn(ex, receive_everything(pair.listener, root / "out"));
      if (auto control = co_await pair.dialer->open_bi()) {
        auto w = co_await transport::write_ctrl_frame(*control->writer, 6, body_bytes(body));
        EXPECT_TRUE(w);
        auto frame = co_await transport::read_ctrl_frame(*control->reader);
        if (!frame) {
          seen.told = "read failed: " + frame.error().message();
        } else if (frame->kind == 5) {
          auto pe = proto_error_from_json(body_text(frame->body));
          seen.told = pe ? pe->code + ": " + pe->message : "unreadable ProtoError";
        } else {
          seen.told = "frame of kind " + std::to_string(frame->kind);
        }
        // A sender that takes its time to act on the reply: the receiver waits for it.
        co_await pause(std::chrono::milliseconds(400));
        seen.ended_before_the_sender = receiving.is_finished();
        auto finished = co_await control->writer->finish();
        (void)finished;
      }
      auto received = co_await receiving.join();
      seen.receiver_error = received && !*received ? received->error() : std::string("no error");
      co_return seen;
    };
    const auto started = std::chrono::steady_clock::now();
    auto seen = rt.block_on(drive());
    EXPECT_EQ(seen.told, "bad_catalog: " + seen.receiver_error);
    EXPECT_NE(seen.receiver_error, "no error");
    EXPECT_FALSE(seen.ended_before_the_sender) << "the receiver closed the link before the sender ended its side";
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3)) << "it ended once the sender did";
  }
}

// A sender that is stopped mid-file over HTTPS, whose close tells the peer nothing, says so on its
// control stream before its link closes: the receiver ends with the sender's words, as a QUIC
// close with that reason reads, instead of a lost connection it would try to mend.
TEST_F(RunnerTransfer, StoppedSenderSaysWhyOverHttps) {
  auto src = write_source("slow.bin", std::string(8u << 20, 's'));
  auto host = new_host_state();
  auto built = build_catalog(*host, src.string());
  ASSERT_TRUE(built) << built.error();
  hash_files(host, built->jobs);
  auto drive = [&]() -> asio::awaitable<Outcome> {
    auto ex = co_await asio::this_coro::executor;
    Outcome out;
    auto progress = make_transfer_progress();
    set_bandwidth_limit(*progress, 1u << 20);  // eight seconds of sending
    SenderOptions options;
    options.hub = signalling_hub_view();
    auto sender_session = session_for(pair.dialer, 0);  // lent to the sender for its whole run
    auto sending = runtime::spawn(ex, run_sender("ROOMCODE", sender_session, host, progress, options));
    auto receiving = runtime::spawn(ex, receive_everything(pair.listener, root / "out"));
    for (int i = 0; i < 500 && progress->net_bytes.load() == 0; ++i) co_await pause(std::chrono::milliseconds(10));
    EXPECT_GT(progress->net_bytes.load(), 0u) << "mid-file";
    EXPECT_EQ(co_await transport::stop_live_links("SIGTERM", std::chrono::milliseconds(125)), 1u);
    auto received = co_await receiving.join();
    if (received) out.receiver = std::move(*received);
    auto sent = co_await sending.join();
    if (sent) out.sender = std::move(*sent);
    co_return out;
  };
  auto out = rt.block_on(drive());
  ASSERT_FALSE(out.receiver);
  EXPECT_EQ(out.receiver.error(), "closed by peer: stopped by SIGTERM (code 0)");
  EXPECT_FALSE(fs::exists(root / "out" / "slow.bin"));
}

}  // namespace
}  // namespace nilvo::agent

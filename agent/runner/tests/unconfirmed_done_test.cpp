// The command line's sender and receiver, each with its reconnecting attempt loop, over links
// that one room hands out in pairs; the first link is cut when the receiver writes a file's Done
// (the file saved, the last chunk stored and placed): the sender never reads that verdict. The
// receiver comes back on a new link, asks for the file again and answers it as held whole, and
// both ends end well, with one byte-exact copy.

#include "agent/base/room.hpp"
#include "agent/base/sas_gate.hpp"
#include "agent/control/messages.hpp"
#include "agent/recv/tests/support/env_guard.hpp"
#include "agent/runner/host_road.hpp"
#include "agent/runner/ledger_record.hpp"
#include "agent/runner/receive_board.hpp"
#include "agent/runner/receive_road.hpp"
#include "agent/runner/recv_runner.hpp"
#include "agent/runner/send_runner.hpp"
#include "agent/runner/tests/support/runner_pair.hpp"
#include "agent/usage/usage_report.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"
#include "signal/cells.hpp"
#include "transport/frame.hpp"
#include "transport/testing/memory_link.hpp"

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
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
using transport::IoError;
using transport::IoResult;

asio::awaitable<bool> accept_sas(SasPrompt) { co_return true; }

std::string pattern(std::size_t size, char seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(seed + (i * 31 + i / 977) % 251);
  return s;
}

std::string read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// How the receiver's Done meets the cut: it goes into a link that is already gone (the write
// succeeds, nothing arrives), or the link is known gone when it is written (the write fails).
enum class DoneMeets { LostInFlight, FailedWrite };

// What the cut shares between the receiver's control stream halves and its link.
struct Cut {
  DoneMeets meets = DoneMeets::LostInFlight;
  int at_done = 1;  // the Done (1 = the first of the link) at which the link goes
  std::atomic<bool> done{false};
  transport::LinkPtr inner;
};

// The receiver's control stream: frames go through until the chosen Done; from then on nothing
// reaches the sender (its read of the stream fails), and this side's reads fail.
class CutWriter final : public transport::LinkWriter {
 public:
  CutWriter(transport::LinkWriterPtr inner, std::shared_ptr<Cut> cut) : inner_(std::move(inner)), cut_(std::move(cut)) {}
  asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> buf) override {
    if (cut_->done) co_return after_cut(buf.size());
    // Whole frames come in each write (the control writer writes a frame, or a Done with the
    // next Select, at once): the frames before the chosen Done go through.
    std::size_t at = 0;
    while (at + transport::kCtrlHeaderLen <= buf.size()) {
      const std::uint32_t len = (std::uint32_t{buf[at + 1]} << 24) | (std::uint32_t{buf[at + 2]} << 16) |
                                (std::uint32_t{buf[at + 3]} << 8) | std::uint32_t{buf[at + 4]};
      if (buf[at] == static_cast<std::uint8_t>(transport::MessageKind::Done) && ++dones_ == cut_->at_done) break;
      at += transport::kCtrlHeaderLen + len;
    }
    if (at < buf.size()) {
      if (at > 0) {
        auto sent = co_await write_all(buf.first(at));
        if (!sent) co_return std::unexpected(std::move(sent.error()));
      }
      cut_->done = true;
      transport::testing::reset_memory_writer(*inner_);
      cut_->inner->close(0, {});
      co_return after_cut(buf.size());
    }
    auto sent = co_await write_all(buf);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    co_return buf.size();
  }
  asio::awaitable<IoResult<void>> flush() override {
    if (cut_->done) co_return IoResult<void>{};
    co_return co_await inner_->flush();
  }
  asio::awaitable<IoResult<void>> shutdown() override {
    if (cut_->done) co_return IoResult<void>{};
    co_return co_await inner_->shutdown();
  }
  asio::awaitable<IoResult<void>> finish() override {
    if (cut_->done) co_return IoResult<void>{};
    co_return co_await inner_->finish();
  }

 private:
  IoResult<std::size_t> after_cut(std::size_t n) const {
    if (cut_->meets == DoneMeets::FailedWrite) return std::unexpected(IoError::other("connection lost"));
    return n;
  }
  asio::awaitable<IoResult<void>> write_all(std::span<const std::uint8_t> buf) {
    while (!buf.empty()) {
      auto n = co_await inner_->write(buf);
      if (!n) co_return std::unexpected(std::move(n.error()));
      buf = buf.subspan(*n);
    }
    co_return IoResult<void>{};
  }
  transport::LinkWriterPtr inner_;
  std::shared_ptr<Cut> cut_;
  int dones_ = 0;
};

class CutReader final : public transport::LinkReader {
 public:
  CutReader(transport::LinkReaderPtr inner, std::shared_ptr<Cut> cut) : inner_(std::move(inner)), cut_(std::move(cut)) {}
  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
    if (cut_->done) co_return std::unexpected(IoError::other("connection lost"));
    auto n = co_await inner_->read(buf);
    // The sender's end of a link that was cut never arrives.
    if (cut_->done) co_return std::unexpected(IoError::other("connection lost"));
    co_return n;
  }

 private:
  transport::LinkReaderPtr inner_;
  std::shared_ptr<Cut> cut_;
};

// The receiver's end of the first link: its first accepted stream (the control stream) is cut.
class CutLink final : public transport::Link {
 public:
  explicit CutLink(std::shared_ptr<Cut> cut) : cut_(std::move(cut)) {}
  asio::awaitable<transport::LinkResult<transport::BiStream>> open_bi() override { co_return co_await cut_->inner->open_bi(); }
  asio::awaitable<transport::LinkResult<transport::BiStream>> accept_bi() override {
    auto s = co_await cut_->inner->accept_bi();
    if (!s || control_taken_.exchange(true)) co_return s;
    s->writer = std::make_unique<CutWriter>(std::move(s->writer), cut_);
    s->reader = std::make_unique<CutReader>(std::move(s->reader), cut_);
    co_return s;
  }
  asio::awaitable<transport::LinkResult<transport::LinkWriterPtr>> open_uni() override {
    co_return co_await cut_->inner->open_uni();
  }
  asio::awaitable<transport::LinkResult<transport::LinkReaderPtr>> accept_uni() override {
    co_return co_await cut_->inner->accept_uni();
  }
  asio::awaitable<void> closed() override { co_await cut_->inner->closed(); }
  void close(std::uint32_t code, std::span<const std::uint8_t> reason) override { cut_->inner->close(code, reason); }
  std::optional<std::string> peer_fingerprint() const override { return cut_->inner->peer_fingerprint(); }
  transport::LinkResult<transport::SasMaterial> sas_keying_material() const override {
    return cut_->inner->sas_keying_material();
  }

 private:
  std::shared_ptr<Cut> cut_;
  std::atomic<bool> control_taken_{false};
};

// Hands the k-th connect of each side the two ends of the k-th link; the first link's receiving
// end is cut. A side whose peer does not take its link within the wait is told the room timed
// out, as a hub would.
class Room {
 public:
  explicit Room(std::shared_ptr<Cut> cut, std::optional<HubView> hub = std::nullopt)
      : cut_(std::move(cut)), hub_(std::move(hub)) {}

  Connector connector(int side) {
    return [this, side](ConnConfig, std::optional<LastRoute>, std::optional<std::string>) -> asio::awaitable<ConnectResult> {
      const auto [link, index] = take(side);
      const auto until = runtime::now() + std::chrono::seconds(3);
      while (!taken_by_both(index)) {
        if (runtime::now() >= until) co_return std::unexpected(core::Failure{core::FailureClass::Timeout, std::string(kPeerWaitTimedOut)});
        co_await runtime::sleep_for(std::chrono::milliseconds(10));
      }
      auto session = test::session_for(link, static_cast<std::uint8_t>(side));
      if (hub_) session.hub = *hub_;
      co_return session;
    };
  }
  // Links both sides took.
  int links_made() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(pairs_.begin(), pairs_.end(), [](const Pair& p) { return p.taken[0] && p.taken[1]; }));
  }
  void reset() {
    std::lock_guard lock(mutex_);
    for (auto& p : pairs_) {
      if (p.ends[0]) p.ends[0]->close(0, {});
    }
    pairs_.clear();
  }

 private:
  struct Pair {
    transport::LinkPtr ends[2];
    bool taken[2] = {false, false};
  };
  std::pair<transport::LinkPtr, std::size_t> take(int side) {
    std::lock_guard lock(mutex_);
    const std::size_t index = taken_[side]++;
    while (pairs_.size() <= index) {
      auto [a, b] = transport::testing::memory_link_pair();
      Pair p;
      p.ends[0] = a;
      if (pairs_.empty()) {
        cut_->inner = b;
        p.ends[1] = std::make_shared<CutLink>(cut_);
      } else {
        p.ends[1] = b;
      }
      pairs_.push_back(std::move(p));
    }
    pairs_[index].taken[side] = true;
    return {pairs_[index].ends[side], index};
  }
  bool taken_by_both(std::size_t index) {
    std::lock_guard lock(mutex_);
    return pairs_[index].taken[0] && pairs_[index].taken[1];
  }

  std::shared_ptr<Cut> cut_;
  std::optional<HubView> hub_;
  std::mutex mutex_;
  std::vector<Pair> pairs_;
  std::size_t taken_[2] = {0, 0};
};

class UnconfirmedDone : public ::testing::Test {
 protected:
  runtime::Runtime rt{runtime::Runtime::Options{4}};
  fs::path root;
  EnvGuard chunk{"NILVO_MC_CHUNK", "65536"};
  EnvGuard fec{"NILVO_FEC", "0"};

  void SetUp() override {
    set_diagnostics_enabled(false);
    set_usage_sharing(false);
    set_diagnostics_sharing(false);
    reset_sas_gate_for_tests();
    set_sas_confirm_mode(SecurityProfile::Paranoid);
    set_sas_confirm_handler(accept_sas);
    signal::reset_session_cells();
    char tmpl[] = "/tmp/nilvo-unconfirmed-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    fs::create_directories(root / "set");
    fs::create_directories(root / "out");
  }
  void TearDown() override {
    signal::reset_session_cells();
    reset_sas_gate_for_tests();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  struct Outcome {
    std::expected<void, std::string> sender = std::unexpected(std::string("not run"));
    std::expected<void, std::string> receiver = std::unexpected(std::string("not run"));
    std::uint64_t completed = 0;  // the sender's count of receivers that got every file
    int links = 0;
  };

  static constexpr RetryPolicy kQuick{std::chrono::milliseconds(20), std::chrono::milliseconds(100),
                                      std::chrono::milliseconds(0), 6};

  // `nilvo send <path>` in the room.
  static SendTransferInputs send_inputs(const fs::path& path, Room& room, TransferProgressPtr progress) {
    SendTransferInputs send;
    send.code = "ROOMCODE";
    send.paths = {path.string()};
    send.policy = kQuick;
    send.connect = room.connector(0);
    send.progress = std::move(progress);
    return send;
  }
  static ReconnectInputs receiver_reconnect(Room& room) {
    ReconnectInputs r;
    r.code = "ROOMCODE";
    r.policy = kQuick;
    r.default_wait = std::chrono::seconds(30);
    r.progress = make_transfer_progress();
    r.connect = room.connector(1);
    return r;
  }

  // `nilvo recv` of every offered file.
  RecvLoopInputs cli_receiver(Room& room) const {
    RecvLoopInputs recv;
    recv.reconnect = receiver_reconnect(room);
    recv.sink = FolderSink::make((root / "out").string());
    recv.shared.dest_dir = (root / "out").string();
    // As the command line chooses: every file at first, less those saved since on every link.
    recv.select = [remembered = recv.shared.remembered, saved = recv.shared.saved](const std::vector<OfferedFile>& files) {
      return remembered_selection(*remembered, *saved, files.size(), [&] { return all_indices(files.size()); });
    };
    return recv;
  }

  // `nilvo send <path>` and `nilvo recv` of every offered file.
  Outcome run(const fs::path& path, std::shared_ptr<Cut> cut, std::optional<HubView> hub = std::nullopt) {
    Room room(cut, std::move(hub));
    auto drive = [&]() -> asio::awaitable<Outcome> {
      auto ex = co_await asio::this_coro::executor;
      Outcome out;
      auto progress = make_transfer_progress();
      auto sending = runtime::spawn(ex, run_send_transfer(send_inputs(path, room, progress)));
      auto receiving = runtime::spawn(ex, run_recv_loop(cli_receiver(room)));
      if (auto got = co_await receiving.join()) out.receiver = std::move(*got);
      if (auto sent = co_await sending.join()) {
        if (*sent) out.sender = {};
        else out.sender = std::unexpected(std::move(sent->error()));
      }
      out.completed = progress->completed_transfers.load();
      co_return out;
    };
    Outcome out = rt.block_on(drive());
    out.links = room.links_made();
    room.reset();
    return out;
  }

  // The hosting road of the window and the daemon (one receiver after another: the room joined
  // again after every session) offering `path`, and `nilvo recv` of every offered file. The road
  // never ends by itself: it is stopped once the receiver ended and the road told the end of the
  // session of every link (or after 10 s).
  struct Hosted {
    Outcome outcome;
    std::vector<HostSendEnded> ends;
  };
  Hosted run_hosting(const fs::path& path, std::shared_ptr<Cut> cut, std::optional<HubView> hub = std::nullopt) {
    Room room(cut, std::move(hub));
    struct Ends {
      std::mutex mutex;
      std::vector<HostSendEnded> list;
    };
    auto ends = std::make_shared<Ends>();
    auto drive = [&]() -> asio::awaitable<Outcome> {
      auto ex = co_await asio::this_coro::executor;
      Outcome out;
      std::vector<std::string> paths{path.string()};
      auto preparing = prepare_send_host(std::move(paths));
      auto host = co_await std::move(preparing);
      if (!host) {
        out.sender = std::unexpected(host.error());
        co_return out;
      }
      HostLoopInputs loop;
      loop.code = "ROOMCODE";
      loop.host = *host;
      loop.progress = make_transfer_progress();
      loop.tick = std::chrono::milliseconds(20);
      loop.rejoin = RetryPolicy{std::chrono::milliseconds(20), std::chrono::milliseconds(100), std::chrono::milliseconds(0), 0};
      loop.report = [ends](HostEvent e) -> asio::awaitable<void> {
        if (auto* end = std::get_if<HostSendEnded>(&e)) {
          std::lock_guard lock(ends->mutex);
          ends->list.push_back(*end);
        }
        co_return;
      };
      loop.connect = [connect = room.connector(0)](ConnConfig config, std::string, LinkCert) -> asio::awaitable<ConnectResult> {
        co_return co_await connect(std::move(config), std::nullopt, std::nullopt);
      };
      const auto progress = loop.progress;
      auto hosting = runtime::spawn(ex, host_session_loop(std::move(loop)));
      auto receiving = runtime::spawn(ex, run_recv_loop(cli_receiver(room)));
      if (auto got = co_await receiving.join()) out.receiver = std::move(*got);
      const auto until = runtime::now() + std::chrono::seconds(10);
      auto told = [&] {
        std::lock_guard lock(ends->mutex);
        return static_cast<int>(ends->list.size()) >= room.links_made();
      };
      while (!told() && runtime::now() < until) co_await runtime::sleep_for(std::chrono::milliseconds(20));
      hosting.abort();
      (void)co_await hosting.join();
      out.sender = std::expected<void, std::string>{};  // the road runs until it is stopped
      out.completed = progress->completed_transfers.load();
      co_return out;
    };
    Hosted hosted;
    hosted.outcome = rt.block_on(drive());
    hosted.outcome.links = room.links_made();
    room.reset();
    std::lock_guard lock(ends->mutex);
    hosted.ends = ends->list;
    return hosted;
  }

  // `nilvo send <path>` and the desktop's receiving road, which asks for every file once the
  // catalog is in. Without `whole_ends` it keeps the session until its user lets the transfer
  // go: here once the sender counted it complete, or after 20 s. With it the road ends by itself
  // once every file is saved, its user never letting go (`ended_alone`: within 20 s).
  Outcome run_window(const fs::path& path, std::shared_ptr<Cut> cut, bool whole_ends = false,
                     bool* ended_alone = nullptr) {
    Room room(cut);
    auto drive = [&]() -> asio::awaitable<Outcome> {
      auto ex = co_await asio::this_coro::executor;
      Outcome out;
      auto progress = make_transfer_progress();
      auto sending = runtime::spawn(ex, run_send_transfer(send_inputs(path, room, progress)));

      auto channels = join_channels();
      auto requests = std::make_shared<std::optional<runtime::Sender<DownloadRequest>>>(std::move(channels.requests));
      ReceiveRoadInputs road;
      road.reconnect = receiver_reconnect(room);
      road.sink = FolderSink::make((root / "out").string());
      road.board = std::make_shared<ReceiveBoard>();
      road.requests = std::move(channels.request_rx);
      road.pauses = std::move(channels.pause_rx);
      road.end_when_whole = whole_ends;
      auto asked = std::make_shared<std::atomic<bool>>(false);
      road.updates = [requests, asked](SessionUpdate u) -> asio::awaitable<void> {
        if (u.state != "catalog" || asked->exchange(true) || !*requests) co_return;
        DownloadRequest all;
        for (std::uint64_t i = 0; i < u.files.size(); ++i) all.push_back(i);
        (void)(*requests)->try_send(std::move(all));
      };
      auto receiving = runtime::spawn(ex, receive_with_reconnect(std::move(road)));
      const auto until = runtime::now() + std::chrono::seconds(20);
      if (whole_ends) {
        while (!receiving.is_finished() && runtime::now() < until) co_await runtime::sleep_for(std::chrono::milliseconds(20));
        if (ended_alone) *ended_alone = receiving.is_finished();
      } else {
        while (progress->completed_transfers.load() == 0 && runtime::now() < until)
          co_await runtime::sleep_for(std::chrono::milliseconds(20));
      }
      requests->reset();  // the user lets the transfer go
      if (auto got = co_await receiving.join()) out.receiver = std::move(*got);
      if (auto sent = co_await sending.join()) {
        if (*sent) out.sender = {};
        else out.sender = std::unexpected(std::move(sent->error()));
      }
      out.completed = progress->completed_transfers.load();
      co_return out;
    };
    Outcome out = rt.block_on(drive());
    out.links = room.links_made();
    room.reset();
    return out;
  }
};

// The files in `dir`, as paths below it, sorted.
std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A hub that disabled "redial": neither side lists it, so the sender's data streams go untagged.
HubView hub_without_redial() {
  HubView hub = account_hub_view();
  hub.drop_disabled_caps = [](std::vector<std::string> names) {
    std::erase(names, std::string(kFeatRedial));
    return names;
  };
  return hub;
}

// Who sends: the command line's sender (one pinned receiver, the attempt loop), or the hosting
// road of the window and the daemon (the room joined again for whoever comes next).
enum class Sender { CommandLine, HostingRoad };

TEST_F(UnconfirmedDone, ALinkLostBeforeTheSenderReadTheDoneEndsBothSidesWell) {
  struct Case {
    const char* what;
    DoneMeets meets;
    int files;    // in the offered folder
    int at_done;  // the Done of the first link that meets the cut
    Sender sender = Sender::CommandLine;
    bool redial = true;
  };
  const Case cases[] = {
      {"the only file's Done lost in flight", DoneMeets::LostInFlight, 1, 1},
      {"the only file placed while the link was already gone", DoneMeets::FailedWrite, 1, 1},
      {"the second file's Done lost; the first one's read", DoneMeets::LostInFlight, 2, 2},
      // Untagged data streams: the held file's streams, opened before its ResumeState came, are
      // on the link ahead of the next file's.
      {"the second of three files' Done lost, without redial", DoneMeets::LostInFlight, 3, 2, Sender::CommandLine,
       false},
      {"hosting: the only file's Done lost in flight", DoneMeets::LostInFlight, 1, 1, Sender::HostingRoad},
      {"hosting: the last of three files placed while the link was gone", DoneMeets::FailedWrite, 3, 3,
       Sender::HostingRoad},
      {"hosting: the second file's Done lost; the first one's read", DoneMeets::LostInFlight, 2, 2, Sender::HostingRoad},
      {"hosting: the second of three files' Done lost, without redial", DoneMeets::LostInFlight, 3, 2,
       Sender::HostingRoad, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root / "set");
    fs::remove_all(root / "out");
    fs::create_directories(root / "set");
    fs::create_directories(root / "out");
    std::vector<std::string> contents;
    for (int i = 0; i < c.files; ++i) {
      contents.push_back(pattern(5 * 65536 + 1000 * static_cast<std::size_t>(i), static_cast<char>('a' + i)));
      std::ofstream(root / "set" / ("f" + std::to_string(i) + ".bin"), std::ios::binary) << contents.back();
    }
    auto cut = std::make_shared<Cut>();
    cut->meets = c.meets;
    cut->at_done = c.at_done;
    std::optional<HubView> hub;
    if (!c.redial) hub = hub_without_redial();
    Outcome out;
    if (c.sender == Sender::CommandLine) {
      out = run(root / "set", cut, hub);
    } else {
      const auto hosted = run_hosting(root / "set", cut, hub);
      out = hosted.outcome;
      // The road told the end of both links' sessions: the second one's receiver took the rest
      // and holds every file (what the window counts as a receiver served whole); the first
      // delivered only the files whose Done it read.
      ASSERT_EQ(hosted.ends.size(), 2u);
      EXPECT_FALSE(hosted.ends[0].delivered.complete);
      EXPECT_EQ(hosted.ends[0].delivered.files, static_cast<std::uint64_t>(c.at_done - 1));
      EXPECT_TRUE(hosted.ends[1].delivered.complete)
          << "the second link delivered " << hosted.ends[1].delivered.files << " file(s), ended "
          << send_outcome_name(hosted.ends[1].outcome) << " " << hosted.ends[1].error.value_or("");
      EXPECT_EQ(hosted.ends[1].outcome, SendOutcome::delivered);
      EXPECT_FALSE(hosted.ends[1].error) << *hosted.ends[1].error;
    }
    EXPECT_TRUE(cut->done.load()) << "the link was never cut";
    EXPECT_TRUE(out.receiver) << out.receiver.error();
    EXPECT_TRUE(out.sender) << out.sender.error();
    EXPECT_EQ(out.links, 2) << "the receiver did not come back to tell the sender";
    // The sender learnt that this receiver holds every file.
    EXPECT_EQ(out.completed, 1u);
    std::vector<std::string> want;
    for (int i = 0; i < c.files; ++i) want.push_back((fs::path("set") / ("f" + std::to_string(i) + ".bin")).string());
    EXPECT_EQ(tree(root / "out"), want) << "a file was taken again under another name";
    for (int i = 0; i < c.files; ++i) {
      EXPECT_EQ(read_all(root / "out" / "set" / ("f" + std::to_string(i) + ".bin")), contents[static_cast<std::size_t>(i)]);
    }
  }
}

}  // namespace
}  // namespace nilvo::agent

namespace nilvo::agent {
namespace {

// The desktop keeps its session after the last file: the lost Done is told on the next link as
// well, the sender counts the window's receive complete, and both end once the window lets go.
TEST_F(UnconfirmedDone, TheWindowsReceivingRoadTellsTheSenderOnTheNextLink) {
  const std::string content = pattern(5 * 65536 + 300, 'w');
  std::ofstream(root / "set" / "w.bin", std::ios::binary) << content;
  auto cut = std::make_shared<Cut>();
  const auto out = run_window(root / "set" / "w.bin", cut);
  EXPECT_TRUE(cut->done.load()) << "the link was never cut";
  EXPECT_TRUE(out.receiver) << out.receiver.error();
  EXPECT_TRUE(out.sender) << out.sender.error();
  EXPECT_EQ(out.links, 2);
  EXPECT_EQ(out.completed, 1u);
  EXPECT_EQ(tree(root / "out"), std::vector<std::string>{"w.bin"});
  EXPECT_EQ(read_all(root / "out" / "w.bin"), content);
}

}  // namespace
}  // namespace nilvo::agent

namespace nilvo::agent {
namespace {

// The desktop's road that ends by itself: once every offered file is saved its session ends
// without the user letting go, the sender reads what was delivered and ends well; a Done lost
// with the first link is told on the next one first.
TEST_F(UnconfirmedDone, TheWindowsReceiveEndsByItselfOnceEveryFileIsSaved) {
  const std::string content = pattern(5 * 65536 + 300, 'e');
  std::ofstream(root / "set" / "e.bin", std::ios::binary) << content;
  for (const bool cut_first : {false, true}) {
    SCOPED_TRACE(cut_first ? "the first link cut at its Done" : "one link");
    fs::remove_all(root / "out");
    fs::create_directories(root / "out");
    auto cut = std::make_shared<Cut>();
    if (!cut_first) cut->at_done = 1000;  // never reached
    bool ended_alone = false;
    const auto out = run_window(root / "set" / "e.bin", cut, true, &ended_alone);
    EXPECT_TRUE(ended_alone) << "the receive went on after its last file was saved";
    EXPECT_TRUE(out.receiver) << out.receiver.error();
    EXPECT_TRUE(out.sender) << out.sender.error();
    EXPECT_EQ(out.links, cut_first ? 2 : 1);
    EXPECT_EQ(out.completed, 1u);
    EXPECT_EQ(read_all(root / "out" / "e.bin"), content);
  }
}

}  // namespace
}  // namespace nilvo::agent

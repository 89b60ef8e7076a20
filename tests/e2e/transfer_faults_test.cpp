// Transfers that meet faults, end to end with the real programs: the sender, the receiver or the
// hub killed (SIGKILL) at several points of a transfer on several routes, then a rerun that
// resumes from the receiver's journal; a receive folder that is or becomes full; a source file
// that changes while it is sent. What must hold every time: a file under its final name is
// complete and byte-exact, a rerun sends at most the chunks that the journal on disk did not
// hold, and every failure ends both programs with an error. Needs root; skipped otherwise.
#include "tests/e2e/cli_harness.hpp"

#include <gtest/gtest.h>

#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <tuple>

namespace nilvo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Files of 4 MiB chunks (the smallest chunk size a sender picks); the receiver saves its journal
// every 16 newly marked chunks (64 MiB) or after 5 s of marking, whichever comes first.
constexpr std::uint64_t kChunk = 4u << 20;
constexpr std::uint64_t kFlushEvery = 16;
constexpr const char* kName = "big.bin";

class Transfers : public CliE2e {
 protected:
  // What a receive folder holds apart from finished files: partial files and journals.
  static std::vector<std::string> leftovers(const fs::path& out) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::directory_iterator(out, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.find(".nilvo") != std::string::npos) found.push_back(name);
    }
    return found;
  }
};

// --- kill -9 and rerun -----------------------------------------------------------------------

enum class Victim { Sender, Receiver, Hub };
enum class Point {
  SetUp,   // connected, before the first chunk
  Early,   // a chunk or two in, before the journal's first save
  Mid,     // a few chunks after the journal's first save
  Verify,  // the last chunk: the receiver verifies and moves the file into place
};
using KillCase = std::tuple<Victim, Point, const char*>;

std::string kill_case_name(const ::testing::TestParamInfo<KillCase>& info) {
  static const char* victims[] = {"Sender", "Receiver", "Hub"};
  static const char* points[] = {"SetUp", "Early", "Mid", "Verify"};
  const auto [victim, point, route] = info.param;
  return std::string(victims[static_cast<int>(victim)]) + points[static_cast<int>(point)] + route;
}

class KillAndRerun : public Transfers, public ::testing::WithParamInterface<KillCase> {};

TEST_P(KillAndRerun, ResumesFromTheJournalByteExact) {
  const Victim victim = std::get<0>(GetParam());
  const Point point = std::get<1>(GetParam());
  const Route& route = route_named(std::get<2>(GetParam()));
  START_SETUP(route.net);
  constexpr std::uint64_t kChunks = 24;
  const std::uint64_t size = kChunks * kChunk - 12345;  // a short last chunk
  const std::string data = random_bytes(size, 31);
  const fs::path file = dir_ / "in" / kName;
  const fs::path out = dir_ / "got";
  write_file(file, data);
  std::string code;
  // 120 Mbit/s: about 3.5 chunks a second, so each kill point lasts a chunk or more.
  const std::string bandwidth = "120";
  const fs::path journal = out / (std::string(kName) + ".nilvo-resume");

  // On a loaded machine a run can outpace its kill point: the last chunks and the verification
  // can pass within one progress period, or the chunks already on their way through a relay
  // finish the file after the sender is gone. Such a run says nothing about resuming, so it is
  // run again (what it left is still checked), at most three times in all.
  constexpr int kRuns = 3;
  std::uint64_t chunks_at_kill = 0;
  int rs = -1, ss = -1;
  Child* r = nullptr;
  Child* s = nullptr;
  for (int run = 1;; ++run) {
    const bool last_run = run == kRuns;
    code = next_code();
    std::error_code ec;
    fs::remove_all(out, ec);
    fs::create_directories(out);
    Pair first = start_pair(code, route, file, out, bandwidth);
    ASSERT_TRUE(first.sender && first.receiver);
    r = first.receiver;
    s = first.sender;
    const auto reached = [&] {
      switch (point) {
        case Point::SetUp:
          return r->err().find("connected via") != std::string::npos;
        case Point::Early:
          return done_chunks(r->out()) >= 1;
        case Point::Mid:
          // Past the journal's first save: its write follows the partial file's sync, which a
          // loaded disk can hold for longer than a few chunks take to arrive.
          return done_chunks(r->out()) >= kFlushEvery + 3 && journal_chunks(journal).value_or(0) >= 1;
        case Point::Verify:
          // The last chunk is on its way, or the final journal save (every chunk) is on disk
          // and the receiver is verifying: progress lines come five times a second only.
          return done_chunks(r->out()) >= kChunks - 1 || journal_chunks(journal).value_or(0) == kChunks;
      }
      return false;
    };
    const bool at_point =
        wait_until(reached, kHangGuard, [&] { return r->wait(0ms).has_value() || s->wait(0ms).has_value(); });
    if (!at_point) {
      // Both ended first: only a complete, byte-exact file may stand, and the run is repeated.
      const int r_end = end_of(r, 30s);
      end_of(s, 30s);
      const bool whole = r_end == 0 && fs::exists(out / kName) && slurp(out / kName) == data;
      ASSERT_TRUE(whole && !last_run) << "the kill point was not reached\n" << transcript(s, r);
      continue;
    }
    chunks_at_kill = done_chunks(r->out());
    if (point != Point::Verify && chunks_at_kill >= kChunks) {
      ASSERT_FALSE(last_run) << "the transfer ended before the kill\n" << transcript(s, r);
      end_of(r, 30s);
      end_of(s, 30s);
      continue;
    }

    if (victim == Victim::Hub) {
      setup_->kill_hub();
      ASSERT_EQ(setup_->restart_hub(), "");
      // A link that does not pass through the hub carries on; one that does may come back
      // through the restarted hub, by the reconnect ladder and a new SAS on a busy machine.
      rs = end_of(r, 120s);
      ss = end_of(s, 30s);
    } else {
      // The survivor gets a moment to notice; then it goes too, so that the rerun starts both.
      Child* dead = victim == Victim::Sender ? s : r;
      Child* survivor = victim == Victim::Sender ? r : s;
      dead->kill(SIGKILL);
      ASSERT_EQ(status_of(dead, 10s), 128 + SIGKILL);
      (victim == Victim::Sender ? ss : rs) = 128 + SIGKILL;
      (victim == Victim::Sender ? rs : ss) = end_of(survivor, 5s);
    }

    // Nothing but a complete, verified file ever stands under the final name. The kill landed
    // mid-transfer (the rate cap, and the chunk count checked above), so a finished file means the
    // transfer carried on or came back by itself: only a hub kill allows that, a kill at the last
    // chunk that the verification beat, or chunks that had already left a killed sender.
    if (fs::exists(out / kName)) {
      EXPECT_TRUE(slurp(out / kName) == data) << "a file under its final name differs from the source";
      EXPECT_EQ(leftovers(out), std::vector<std::string>{});
      if (victim == Victim::Hub && !route.relayed) {
        // The link does not pass through the hub: the transfer never noticed.
        EXPECT_EQ(rs, 0) << transcript(s, r);
      } else if (victim == Victim::Hub) {
        // The relay went with the hub: the receiver came back through the restarted one and
        // resumed from the chunks it held.
        EXPECT_EQ(rs, 0) << transcript(s, r);
        EXPECT_NE(r->err().find("reconnecting"), std::string::npos) << transcript(s, r);
        if (chunks_at_kill > kFlushEvery) {
          EXPECT_NE(r->err().find(std::string("[receiver] resuming ") + kName + ": "), std::string::npos)
              << transcript(s, r);
        }
      } else if (point != Point::Verify) {
        // Every chunk had left the sender before it was killed: no resume to see in this run.
        ASSERT_FALSE(last_run) << "the file was finished without its killed peer\n" << transcript(s, r);
        continue;
      }
      return;
    }
    break;
  }

  EXPECT_FALSE(victim == Victim::Hub && !route.relayed)
      << "a hub kill stopped a transfer that does not pass through the hub\n" << transcript(s, r);
  ASSERT_FALSE(fs::exists(out / kName)) << "rs " << rs << " ss " << ss << "\n" << transcript(s, r);

  // The journal on disk says which chunks the rerun may skip.
  const bool has_journal = fs::exists(journal);
  const std::uint64_t saved = journal_chunks(journal).value_or(0);
  if (has_journal) {
    EXPECT_TRUE(journal_chunks(journal).has_value()) << "journal not readable: " << slurp(journal);
  }
  if (point == Point::Mid || point == Point::Verify) {
    // Past the journal's first save: the rerun has chunks to skip.
    EXPECT_GE(saved, 1u) << "no journal saved after " << chunks_at_kill << " chunks\n" << transcript(s, r);
    // A save follows at most 16 new marks (earlier when 5 s pass first, which on a slow run can
    // come at 15 marks and restart the count): never more than 16 reported chunks are unsaved.
    EXPECT_GE(saved + kFlushEvery, chunks_at_kill)
        << "journal holds " << saved << " chunks after " << chunks_at_kill << "\n" << transcript(s, r);
  }

  Pair again = start_pair(code, route, file, out, bandwidth);
  ASSERT_TRUE(again.sender && again.receiver);
  ASSERT_EQ(status_of(again.receiver, 90s), 0) << transcript(again.sender, again.receiver);
  ASSERT_EQ(status_of(again.sender, 30s), 0) << transcript(again.sender, again.receiver);
  EXPECT_TRUE(slurp(out / kName) == data) << "the resumed file differs";
  EXPECT_EQ(leftovers(out), std::vector<std::string>{});

  // Only the chunks the journal did not hold crossed the wire again.
  const std::uint64_t most = std::min(size, (kChunks - std::min(saved, kChunks)) * kChunk);
  const Json rdone = last_line(again.receiver->out());
  const Json sdone = last_line(again.sender->out());
  ASSERT_EQ(rdone.value("event", ""), "done") << again.receiver->out();
  ASSERT_EQ(sdone.value("event", ""), "done") << again.sender->out();
  EXPECT_LE(rdone["bytes"].get<std::uint64_t>(), most) << "journal held " << saved << " chunks: " << rdone.dump();
  EXPECT_LE(sdone["bytes"].get<std::uint64_t>(), most) << "journal held " << saved << " chunks: " << sdone.dump();
  if (saved > 0) {
    EXPECT_NE(again.receiver->err().find(std::string("[receiver] resuming ") + kName + ": "), std::string::npos)
        << again.receiver->err();
  }
}

INSTANTIATE_TEST_SUITE_P(Matrix, KillAndRerun,
                         ::testing::Combine(::testing::Values(Victim::Sender, Victim::Receiver, Victim::Hub),
                                            ::testing::Values(Point::SetUp, Point::Early, Point::Mid, Point::Verify),
                                            ::testing::Values("HttpsDirect", "QuicDirect", "HttpsTcpRelay")),
                         kill_case_name);

// --- a folder of small files onto a disk, killed part-way ----------------------------------------

// A folder of many small files received onto a disk (a file system the receiver forces each file
// to before it moves it into place), on the default route; the receiver is killed (SIGKILL) once
// part of the folder stands in place. Every file under its final name is then whole and
// byte-exact, and a rerun into the same folder brings the rest: in the end every file of the
// folder stands byte-exact under its own path, and no partial file or journal is left.
TEST_F(Transfers, FolderOntoADiskKilledPartWayIsWholeAfterTheRerun) {
  START_SETUP(Net::Lan);
  constexpr int kDirs = 6;
  constexpr int kFiles = 300;
  constexpr std::size_t kSize = 16 * 1024;
  const fs::path tree = dir_ / "in" / "tree";
  std::map<std::string, std::string> files;  // relative path, content
  for (int i = 0; i < kFiles; ++i) {
    const std::string rel = "d" + std::to_string(i % kDirs) + "/f" + std::to_string(i) + ".bin";
    files[rel] = random_bytes(kSize, 100 + static_cast<unsigned>(i));
    write_file(tree / rel, files[rel]);
  }
  // The destination on a disk: beside the test's folder, or below /var/tmp where /tmp is memory.
  fs::path out = dir_ / "got";
  struct statfs st {};
  ASSERT_EQ(::statfs(dir_.c_str(), &st), 0);
  std::optional<fs::path> own_out;
  if (st.f_type == TMPFS_MAGIC) {
    char tmpl[] = "/var/tmp/nilvo-e2e-disk-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    own_out = fs::path(tmpl);
    out = *own_out / "got";
  }
  struct Cleanup {
    std::optional<fs::path> dir;
    ~Cleanup() {
      std::error_code ec;
      if (dir) fs::remove_all(*dir, ec);
    }
  } cleanup{own_out};
  fs::create_directories(out);
  ASSERT_EQ(::statfs(out.c_str(), &st), 0);
  if (st.f_type == TMPFS_MAGIC) GTEST_SKIP() << "no disk folder here";
  const Route route{"Default", Net::Lan, {}, {}, "quic", false, ""};

  // The files in place under their final names (relative paths), and the partial files and
  // journals beside them. Read while the receiver runs, so nothing here looks at a name again
  // after the listing: a partial file listed may be renamed or gone by then.
  auto in_place = [&] {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(out / "tree", ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      std::error_code type_ec;
      if (it->is_regular_file(type_ec)) found.push_back(it->path().lexically_relative(out / "tree").string());
    }
    return found;
  };
  auto is_leftover = [](const std::string& rel) { return rel.find(".nilvo") != std::string::npos; };
  auto count_done = [&] {
    const auto all = in_place();
    return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const auto& r) { return !is_leftover(r); }));
  };

  // 4 Mbit/s: about ten seconds for the folder, the kill lands a few seconds in.
  Pair first = start_pair(next_code(), route, tree, out, "4");
  ASSERT_TRUE(first.sender && first.receiver);
  const bool part_way = wait_until([&] { return count_done() >= 40; }, kHangGuard,
                                   [&] { return first.receiver->wait(0ms).has_value(); });
  ASSERT_TRUE(part_way) << transcript(first.sender, first.receiver);
  first.receiver->kill(SIGKILL);
  ASSERT_EQ(status_of(first.receiver, 10s), 128 + SIGKILL);
  end_of(first.sender, 15s);
  const int kept = count_done();
  ASSERT_LT(kept, kFiles) << "the folder was whole before the kill";
  for (const auto& rel : in_place()) {
    if (is_leftover(rel)) continue;
    ASSERT_TRUE(files.contains(rel)) << "a file the folder does not hold: " << rel;
    EXPECT_TRUE(slurp(out / "tree" / rel) == files[rel]) << rel << " stands in place but differs";
  }

  Pair again = start_pair(next_code(), route, tree, out, "0");
  ASSERT_TRUE(again.sender && again.receiver);
  ASSERT_EQ(status_of(again.receiver, 120s), 0) << transcript(again.sender, again.receiver);
  ASSERT_EQ(status_of(again.sender, 30s), 0) << transcript(again.sender, again.receiver);
  for (const auto& [rel, data] : files) {
    ASSERT_TRUE(fs::exists(out / "tree" / rel)) << rel << " is missing after the rerun";
    EXPECT_TRUE(slurp(out / "tree" / rel) == data) << rel << " differs after the rerun";
  }
  // The rerun asks for the whole folder again; a file that stands in place already is the saved
  // file: it is kept as it is, no copy of it lands beside it, and it counts as received.
  std::vector<std::string> leftovers;
  for (const auto& rel : in_place()) {
    if (is_leftover(rel)) {
      leftovers.push_back(rel);
      continue;
    }
    EXPECT_TRUE(files.contains(rel)) << "a file the folder does not hold (a second copy?): " << rel;
  }
  EXPECT_EQ(leftovers, std::vector<std::string>{});
  EXPECT_EQ(count_done(), kFiles);
  const auto lines = json_lines(again.receiver->out());
  ASSERT_FALSE(lines.empty()) << again.receiver->out();
  const Json& done = lines.back();
  EXPECT_EQ(done.value("event", ""), "done") << done.dump();
  EXPECT_EQ(done.value("files", Json::array()).size(), static_cast<std::size_t>(kFiles)) << done.dump();
  EXPECT_NE(again.receiver->err().find("tree/d0/f0.bin: already saved in the destination, kept as it is"),
            std::string::npos)
      << again.receiver->err();
}

// --- a full receive folder -------------------------------------------------------------------

// The receiver writes into a small tmpfs of its own.
class FullDisk : public Transfers {
 protected:
  void TearDown() override {
    setup_.reset();
    if (mounted_) ::umount2(mount_.c_str(), MNT_DETACH);
    Transfers::TearDown();
  }

  // Mounts a tmpfs of `mib` MiB at dir_/small; false (with a skip reason) when that fails.
  bool mount_small(unsigned mib) {
    mount_ = dir_ / "small";
    fs::create_directories(mount_);
    const std::string opts = "size=" + std::to_string(mib) + "m,mode=0700";
    if (::mount("nilvo-e2e", mount_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
      skip_reason_ = std::string("mount tmpfs: ") + std::strerror(errno);
      return false;
    }
    mounted_ = true;
    return true;
  }

  // Fills the file system of `dir` to the last byte with the file `name`.
  static void fill(const fs::path& dir, const char* name) {
    std::FILE* f = std::fopen((dir / name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::string block(64 * 1024, 'f');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
    }
    std::fclose(f);
    struct statvfs st{};
    ASSERT_EQ(::statvfs(dir.c_str(), &st), 0);
    EXPECT_LT(static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize, 64u * 1024) << "the disk is not full";
  }

  // Both programs end with an error: the receiver's is the failed chunk write, or, for a file
  // larger than the free space, the destination refused before its first chunk.
  void expect_failed_on_full_disk(const Pair& p, const fs::path& out) {
    expect_both_fail(p, 60s);
    // The receiver's write error, as the sender is told it too.
    const Json rlast = last_line(p.receiver->out());
    const std::string message = rlast.value("message", "");
    const bool in_a_chunk = message.starts_with("io_error: write chunk ");
    EXPECT_TRUE(in_a_chunk || message.starts_with("create partial: ")) << rlast.dump();
    EXPECT_NE(message.find("No space left on device"), std::string::npos) << rlast.dump();
    if (in_a_chunk) {
      EXPECT_EQ(rlast.value("kind", ""), "Io") << rlast.dump();
    }
    EXPECT_EQ(p.receiver->err().find("reconnecting"), std::string::npos) << "a full disk is not retried";
    EXPECT_FALSE(fs::exists(out / kName)) << "a file under its final name on a full disk";
  }

  // Writes a file of `chunks` chunks (random bytes of `seed`) to dir_/in and starts sending it
  // over HTTPS direct into the small disk, the sender held to `mbit` Mbit/s ("0": no limit);
  // with `ready`, then waits while the receiver runs until it holds.
  void send_into_small(std::uint64_t chunks, unsigned seed, const char* mbit, Pair& p,
                       const std::function<bool()>& ready = {}) {
    file_ = dir_ / "in" / kName;
    data_ = random_bytes(chunks * kChunk, seed);
    write_file(file_, data_);
    code_ = next_code();
    p = start_pair(code_, route_named("HttpsDirect"), file_, mount_, mbit);
    ASSERT_TRUE(p.sender && p.receiver);
    if (ready) {
      ASSERT_TRUE(wait_until(ready, 60s, [&] { return p.receiver->wait(0ms).has_value(); }))
          << transcript(p.sender, p.receiver);
    }
  }

  // Fills the small disk with the file "filler" while `p` sends: both programs end with the
  // full disk's error.
  void fill_up(const Pair& p) {
    fill(mount_, "filler");
    expect_failed_on_full_disk(p, mount_);
  }

  // Once the filler is gone, the same file sent again without a limit: both programs end well
  // and the disk holds the file whole, with no partial file or journal left.
  void rerun_after_freeing(Pair& again) {
    fs::remove(mount_ / "filler");
    again = start_pair(code_, route_named("HttpsDirect"), file_, mount_, "0");
    ASSERT_EQ(status_of(again.receiver, 60s), 0) << transcript(again.sender, again.receiver);
    ASSERT_EQ(status_of(again.sender, 30s), 0) << transcript(again.sender, again.receiver);
    EXPECT_TRUE(slurp(mount_ / kName) == data_);
    EXPECT_EQ(leftovers(mount_), std::vector<std::string>{});
  }

  // The receiver's journal of the file on the small disk.
  fs::path journal() const { return mount_ / (std::string(kName) + ".nilvo-resume"); }

  // The chunks of the file the filling cases send.
  static constexpr std::uint64_t kFillChunks = 8;

  fs::path mount_;
  bool mounted_ = false;
  fs::path file_;  // what send_into_small sent
  std::string data_, code_;
};

TEST_F(FullDisk, AFileLargerThanTheFreeSpaceFailsCleanly) {
  START_SETUP(Net::Lan);
  if (!mount_small(16)) GTEST_SKIP() << skip_reason_;
  Pair p;
  ASSERT_NO_FATAL_FAILURE(send_into_small(6, 41, "0", p));
  expect_failed_on_full_disk(p, mount_);
}

// The disk fills mid-file: the transfer fails cleanly, the journal stays as last saved, and once
// space is freed a rerun completes sending only what the journal lacked.
TEST_F(FullDisk, FillingMidFileFailsAndTheRerunResumes) {
  START_SETUP(Net::Lan);
  if (!mount_small(48)) GTEST_SKIP() << skip_reason_;
  Pair p;
  // 24 Mbit/s: a chunk every 1.4 s; the journal's five-second save comes a few chunks in.
  ASSERT_NO_FATAL_FAILURE(send_into_small(kFillChunks, 42, "24", p,
                                          [&] { return journal_chunks(journal()).value_or(0) > 0; }));
  ASSERT_LT(done_chunks(p.receiver->out()), kFillChunks - 2) << "too late to fill the disk";
  fill_up(p);
  const auto saved = journal_chunks(journal());
  ASSERT_TRUE(saved.has_value()) << "the journal did not survive the full disk: " << slurp(journal());
  EXPECT_GT(*saved, 0u);

  Pair again;
  ASSERT_NO_FATAL_FAILURE(rerun_after_freeing(again));
  const std::uint64_t most = (kFillChunks - std::min(*saved, kFillChunks)) * kChunk;
  EXPECT_LE(last_line(again.receiver->out()).value("bytes", ~std::uint64_t{0}), most);
  EXPECT_LE(last_line(again.sender->out()).value("bytes", ~std::uint64_t{0}), most);
}

// The disk fills before the journal's first save (a few chunks in, well before 64 MiB or 5 s of
// marking): the journal is still written, in the space set aside for it, so the partial file is
// not left without one, and once space is freed a rerun resumes from it.
TEST_F(FullDisk, FillingBeforeTheJournalsFirstSaveStillLeavesAJournal) {
  START_SETUP(Net::Lan);
  if (!mount_small(48)) GTEST_SKIP() << skip_reason_;
  Pair p;
  // 40 Mbit/s: a chunk every 0.8 s; the journal's five-second save would come six chunks in.
  ASSERT_NO_FATAL_FAILURE(send_into_small(kFillChunks, 43, "40", p,
                                          [&] { return done_chunks(p.receiver->out()) >= 2; }));
  ASSERT_FALSE(fs::exists(journal())) << "too late: the journal was saved already";
  fill_up(p);
  const auto saved = journal_chunks(journal());
  ASSERT_TRUE(saved.has_value()) << "the partial file was left without a journal: " << transcript(p.sender, p.receiver);
  EXPECT_GE(*saved, 2u);
  EXPECT_NE(p.receiver->err().find(kName + std::string(".nilvo")), std::string::npos)
      << "the receiver says where it kept the file for a resume: " << p.receiver->err();

  Pair again;
  ASSERT_NO_FATAL_FAILURE(rerun_after_freeing(again));
  EXPECT_LE(last_line(again.receiver->out()).value("bytes", ~std::uint64_t{0}), (kFillChunks - *saved) * kChunk);
}

// --- a source that changes while it is sent --------------------------------------------------

enum class Change { InPlace, Grows };

class ChangingSource : public Transfers, public ::testing::WithParamInterface<Change> {};

// The sender's file changes after it was offered (its root hash taken). Rewritten in place
// before its bytes are read for sending, the change is caught by the receiver's chunk checks and
// both programs fail; grown a few chunks in, the offered length is what is sent. Either way a
// file under the final name is exactly the file as offered, never a mix.
TEST_P(ChangingSource, IsDetectedAndNeverDeliveredAsWhole) {
  START_SETUP(Net::Lan);
  constexpr std::uint64_t kChunks = 16;
  const std::string data = random_bytes(kChunks * kChunk, 51);
  const fs::path file = dir_ / "in" / kName;
  const fs::path out = dir_ / "got";
  write_file(file, data);
  Pair p = start_pair(next_code(), route_named("HttpsDirect"), file, out, "60");
  ASSERT_TRUE(p.sender && p.receiver);
  const bool in_place = GetParam() == Change::InPlace;
  if (in_place) {
    // Offered and hashed: the sender is looking for its peer.
    ASSERT_TRUE(wait_until([&] { return p.sender->err().find("connecting") != std::string::npos; }, 60s,
                           [&] { return p.sender->wait(0ms).has_value(); }))
        << transcript(p.sender, p.receiver);
  } else {
    ASSERT_TRUE(wait_chunks(p, 2)) << transcript(p.sender, p.receiver);
    ASSERT_LT(done_chunks(p.receiver->out()), kChunks - 3) << "too late to change the file";
  }
  {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    if (in_place) {
      f.seekp(static_cast<std::streamoff>((kChunks - 2) * kChunk));
      f << random_bytes(kChunk / 2, 52);
    } else {
      f.seekp(0, std::ios::end);
      f << random_bytes(kChunk + 7, 53);
    }
  }
  if (in_place) {
    expect_both_fail(p, 60s);
    // Told as a source that changed, as a file that shrank is, not as a bare hash mismatch.
    EXPECT_NE(p.receiver->err().find(std::string("source file changed during the send: ") + kName), std::string::npos)
        << transcript(p.sender, p.receiver);
    EXPECT_NE(p.sender->err().find(std::string(kName) + " changed while it was being sent"), std::string::npos)
        << transcript(p.sender, p.receiver);
  } else {
    (void)end_of(p.receiver, 60s);
    (void)end_of(p.sender, 30s);
  }
  if (fs::exists(out / kName)) {
    EXPECT_TRUE(slurp(out / kName) == data) << "a changed file delivered as if whole";
  }
}

INSTANTIATE_TEST_SUITE_P(Changes, ChangingSource, ::testing::Values(Change::InPlace, Change::Grows),
                         [](const auto& info) { return std::string(info.param == Change::InPlace ? "InPlace" : "Grows"); });

}  // namespace
}  // namespace nilvo::e2e

// Two peers in one process at scale and under faults: thousands of small files, a sparse file
// of several GiB, a subflow killed mid-file on a bonded link.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "agent/recv/tests/support/env_guard.hpp"
#include "agent/recv/tests/support/two_peers.hpp"
#include "agent/sink/resume_journal.hpp"
#include "core/blake3_tree.hpp"
#include "core/crypto.hpp"
#include "runtime/events.hpp"

namespace nilvo::agent {
namespace {

namespace fs = std::filesystem;
using test::EnvGuard;
using test::LinkKind;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kGiB = 1024 * kMiB;

class ScaleTransfer : public ::testing::Test {
 protected:
  runtime::Runtime rt{runtime::Runtime::Options{4}};
  testkit::LinkPair pair;
  void connect(LinkKind kind) {
    auto p = test::make_pair(rt, kind);
    ASSERT_TRUE(p) << p.error();
    pair = std::move(*p);
  }
  void TearDown() override { pair.reset(); }
  // Over QUIC, with room for a long run.
  test::TransferOutcome long_transfer(const fs::path& src, const fs::path& dst) {
    connect(LinkKind::Quic);
    test::TransferSetup setup{src, dst};
    setup.limit = std::chrono::seconds(600);
    return test::run_transfer(rt, pair, setup);
  }
};

// No partial file or resume journal is left anywhere below `root`.
void expect_no_leftovers(const fs::path& root) {
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    auto name = e.path().string();
    EXPECT_FALSE(name.ends_with(kPartialSuffix) || name.ends_with(kJournalSuffix)) << name;
  }
}

TEST_F(ScaleTransfer, ThousandsOfSmallFilesArriveByteExact) {
  // Each file costs the session some 40 ms under the sanitizers (a stream per subflow, the
  // partial, journal and rename synced per file), so 1500 files take about a minute.
  constexpr int kFiles = 1500;
  auto src = test::fresh_dir("many-src") / "offer";
  auto dst = test::fresh_dir("many-dst");
  // Sizes 0 .. 2999 bytes spread over 30 folders; content differs per file.
  for (int i = 0; i < kFiles; ++i) {
    auto p = src / ("d" + std::to_string(i % 30)) / ("f" + std::to_string(i) + ".dat");
    test::write_file(p, static_cast<std::uint64_t>((i * 7919) % 3000), i % 2);
  }
  auto out = long_transfer(src, dst);
  ASSERT_TRUE(out.receiver) << out.receiver.error();
  EXPECT_TRUE(out.sender) << out.sender.error();
  EXPECT_EQ(out.ready.size(), static_cast<std::size_t>(kFiles));
  std::size_t seen = 0;
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    if (!e.is_regular_file()) continue;
    ++seen;
    auto got = dst / "offer" / fs::relative(e.path(), src);
    ASSERT_TRUE(fs::exists(got)) << got;
    ASSERT_EQ(test::read_file(got), test::read_file(e.path())) << got;
  }
  EXPECT_EQ(seen, static_cast<std::size_t>(kFiles));
  expect_no_leftovers(dst);
}

// BLAKE3 of a whole file read through a 16 MiB buffer.
core::Hash32 hash_whole_file(const fs::path& p) {
  core::Blake3Hasher h;
  std::ifstream f(p, std::ios::binary);
  std::vector<char> buf(16 * kMiB);
  while (f) {
    f.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    h.update(std::span(reinterpret_cast<const std::uint8_t*>(buf.data()), static_cast<std::size_t>(f.gcount())));
  }
  return h.finalize();
}

TEST_F(ScaleTransfer, SparseFileOfFiveGiBArrivesAsZerosAndKeepsItsHoles) {
  constexpr std::uint64_t kSize = 5 * kGiB;
  auto src_dir = test::fresh_dir("sparse-src");
  auto src = src_dir / "disk.img";
  auto dst = test::fresh_dir("sparse-dst");
  {
    int fd = ::open(src.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSize)), 0);
    // A few bytes of data inside the holes: at the start, in the middle, at the very end.
    for (std::uint64_t at : {std::uint64_t{0}, kSize / 2 + 12345, kSize - 3}) {
      ASSERT_EQ(::pwrite(fd, "abc", 3, static_cast<off_t>(at)), 3);
    }
    ::close(fd);
  }
  auto out = long_transfer(src, dst);
  ASSERT_TRUE(out.receiver) << out.receiver.error();
  EXPECT_TRUE(out.sender) << out.sender.error();
  auto got = dst / "disk.img";
  ASSERT_EQ(fs::file_size(got), kSize);
  EXPECT_EQ(hash_whole_file(got), hash_whole_file(src));
  // Chunks of zeros became holes, not 5 GiB of written zeros.
  struct stat st{};
  ASSERT_EQ(::stat(got.c_str(), &st), 0);
  EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, 256 * kMiB);
  expect_no_leftovers(dst);
}

TEST_F(ScaleTransfer, KilledSubflowOnABondedLinkStillCompletes) {
  EnvGuard kill("NILVO_TEST_KILL_SUBFLOW_AFTER", "5");
  auto src = test::fresh_dir("kill-src") / "offer";
  auto dst = test::fresh_dir("kill-dst");
  test::write_file(src / "big.bin", 12 * 4 * kMiB + 999, 0);  // 13 chunks: the fifth write is mid-file
  test::write_file(src / "second.bin", 3 * 4 * kMiB, 0);      // the next file runs on fresh tasks
  connect(LinkKind::Bonded);
  runtime::EventRecorder recorder;
  auto out = test::run_transfer(rt, pair, {src, dst});
  auto log = recorder.text();
  EXPECT_NE(log.find("[multiconnect] a subflow dropped mid-file"), std::string::npos) << log;
  ASSERT_TRUE(out.receiver) << out.receiver.error();
  EXPECT_TRUE(out.sender) << out.sender.error();
  EXPECT_EQ(out.ready.size(), 2u);
  EXPECT_EQ(test::read_file(dst / "offer" / "big.bin"), test::read_file(src / "big.bin"));
  EXPECT_EQ(test::read_file(dst / "offer" / "second.bin"), test::read_file(src / "second.bin"));
  expect_no_leftovers(dst);
}

}  // namespace
}  // namespace nilvo::agent

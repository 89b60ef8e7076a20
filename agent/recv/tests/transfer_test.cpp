// Two peers in one process: the sender session against the receiver session over real links.
#include <gtest/gtest.h>

#include "agent/recv/tests/support/env_guard.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "agent/recv/tests/support/two_peers.hpp"
#include "agent/sink/resume_journal.hpp"
#include "core/blake3_tree.hpp"
#include "core/crypto.hpp"
#include "core/integrity.hpp"

#include <nlohmann/json.hpp>
#include "runtime/events.hpp"

namespace nilvo::agent {
namespace {

using test::EnvGuard;

namespace fs = std::filesystem;
using test::LinkKind;

constexpr std::uint64_t kMiB = 1024 * 1024;

// Every regular file under `root`, relative path -> content.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = test::read_file(e.path());
  }
  return out;
}

// The names of a tree (its contents are too large for a failure message).
std::vector<std::string> names(const std::map<std::string, std::string>& t) {
  std::vector<std::string> out;
  for (const auto& [name, data] : t) out.push_back(name);
  return out;
}

// `got` holds the files of `want`, each byte for byte, and nothing else.
void expect_same_tree(const fs::path& got, const fs::path& want) {
  const auto a = tree(got);
  const auto b = tree(want);
  EXPECT_EQ(names(a), names(b));
  EXPECT_TRUE(a == b) << "the contents differ";
}

class TransferTest : public ::testing::TestWithParam<LinkKind> {
 protected:
  runtime::Runtime rt{runtime::Runtime::Options{4}};
  testkit::LinkPair pair;

  void SetUp() override {
    auto p = test::make_pair(rt, GetParam());
    ASSERT_TRUE(p) << p.error();
    pair = std::move(*p);
  }
  void TearDown() override { pair.reset(); }
};

TEST_P(TransferTest, FolderOfMixedFiles) {
  auto src = test::fresh_dir(std::string("src-") + test::link_kind_name(GetParam())) / "offer";
  auto dst = test::fresh_dir(std::string("dst-") + test::link_kind_name(GetParam()));
  test::write_file(src / "random.bin", 9 * kMiB + 17, 0);       // incompressible, 3 chunks
  test::write_file(src / "text.txt", 5 * kMiB, 1);               // compressible
  test::write_file(src / "same.bin", 4 * kMiB + 1, 2);           // every byte equal
  test::write_file(src / "empty.bin", 0, 0);
  test::write_file(src / "sparse.img", 40 * kMiB, 3);            // a large sparse file
  for (int i = 0; i < 24; ++i) test::write_file(src / "small" / ("f" + std::to_string(i)), 100 + i, 0);

  auto out = test::run_transfer(rt, pair, {src, dst});
  ASSERT_TRUE(out.receiver) << out.receiver.error();
  EXPECT_TRUE(out.sender) << out.sender.error();
  EXPECT_EQ(out.ready.size(), 29u);
  EXPECT_EQ(tree(dst / "offer"), tree(src));
  for (const auto& e : fs::recursive_directory_iterator(dst)) {
    auto name = e.path().string();
    EXPECT_FALSE(name.ends_with(kPartialSuffix) || name.ends_with(kJournalSuffix)) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Links, TransferTest,
                         ::testing::Values(LinkKind::Https, LinkKind::Quic, LinkKind::Bonded),
                         [](const auto& info) { return std::string(test::link_kind_name(info.param)); });

class SingleTransferTest : public ::testing::Test {
 protected:
  runtime::Runtime rt{runtime::Runtime::Options{4}};
  testkit::LinkPair pair;
  void connect() {
    pair.reset();
    auto p = test::make_pair(rt, LinkKind::Quic);
    ASSERT_TRUE(p) << p.error();
    pair = std::move(*p);
  }
  void TearDown() override { pair.reset(); }
};

TEST_F(SingleTransferTest, InterruptedTransferResumesOnlyTheMissingChunks) {
  auto src = test::fresh_dir("resume-src") / "big.bin";
  auto dst = test::fresh_dir("resume-dst");
  test::write_file(src, 6 * 4 * kMiB + 5, 0);  // 7 chunks
  {
    EnvGuard stop("NILVO_TEST_STOP_AFTER_CHUNKS", "2");
    connect();
    runtime::EventRecorder first_log;
    auto first = test::run_transfer(rt, pair, {src, dst});
    ASSERT_FALSE(first.receiver);
    EXPECT_EQ(first.receiver.error(), "test_interrupt: simulated interruption");
    EXPECT_TRUE(fs::exists(dst / "big.bin.nilvo"));
    EXPECT_TRUE(fs::exists(dst / "big.bin.nilvo-resume"));
    EXPECT_FALSE(fs::exists(dst / "big.bin"));
    // What is kept for the next attempt is said, and where: at least the two chunks it stopped
    // after (more may land while it stops), never all seven.
    const std::string text = first_log.text();
    const auto kept = text.find("/7 chunk(s) kept for a later attempt in " + (dst / "big.bin.nilvo").string() +
                                " (resume journal " + (dst / "big.bin.nilvo-resume").string() + ")");
    ASSERT_NE(kept, std::string::npos) << text;
    const std::string lead = "[recv] big.bin: ";
    const auto line = text.rfind(lead, kept);
    ASSERT_NE(line, std::string::npos) << text;
    const int held = std::stoi(text.substr(line + lead.size(), kept - line - lead.size()));
    EXPECT_GE(held, 2) << text;
    EXPECT_LT(held, 7) << text;
  }
  connect();
  runtime::EventRecorder recorder;
  auto second = test::run_transfer(rt, pair, {src, dst});
  auto log = recorder.text();
  ASSERT_TRUE(second.receiver) << second.receiver.error();
  EXPECT_NE(log.find("[receiver] resuming big.bin: "), std::string::npos) << log;
  EXPECT_EQ(log.find("[receiver] resuming big.bin: 0/"), std::string::npos) << log;
  EXPECT_EQ(test::read_file(dst / "big.bin"), test::read_file(src));
  EXPECT_FALSE(fs::exists(dst / "big.bin.nilvo-resume"));
}

// Names as long as a file name may be (255 bytes, also of two-byte characters) are received,
// resumed after an interruption, and received once more beside the first copies, with nothing
// left beside the finished files.
TEST_F(SingleTransferTest, TheLongestNamesAreReceivedResumedAndReceivedAgain) {
  auto src = test::fresh_dir("long-src") / "long";
  auto dst = test::fresh_dir("long-dst");
  const std::string big = std::string(251, 'L') + ".bin";
  std::string wide;
  for (int i = 0; i < 125; ++i) wide += "\xC3\xA9";
  wide += ".txt";  // 254 bytes
  test::write_file(src / big, 6 * 4 * kMiB + 5, 0);  // 7 chunks
  test::write_file(src / wide, 1000, 1);
  {
    EnvGuard stop("NILVO_TEST_STOP_AFTER_CHUNKS", "2");
    connect();
    auto first = test::run_transfer(rt, pair, {src, dst});
    ASSERT_FALSE(first.receiver);
    EXPECT_EQ(first.receiver.error(), "test_interrupt: simulated interruption");
  }
  connect();
  runtime::EventRecorder recorder;
  auto second = test::run_transfer(rt, pair, {src, dst});
  ASSERT_TRUE(second.receiver) << second.receiver.error();
  EXPECT_NE(recorder.text().find("[receiver] resuming " + big + ": "), std::string::npos) << recorder.text();
  EXPECT_EQ(tree(dst / "long"), tree(src));

  // Received once more with other content: the new files land beside the first ones, under
  // numbered names that still fit.
  const auto before = tree(dst / "long");
  test::write_file(src / big, 6 * 4 * kMiB + 5, 2);
  test::write_file(src / wide, 1000, 2);
  connect();
  auto third = test::run_transfer(rt, pair, {src, dst});
  ASSERT_TRUE(third.receiver) << third.receiver.error();
  const auto got = tree(dst / "long");
  EXPECT_EQ(got.size(), 4u);
  for (const auto& [name, data] : got) {
    EXPECT_LE(name.size(), 255u);
    EXPECT_FALSE(name.ends_with(kPartialSuffix) || name.ends_with(kJournalSuffix)) << name;
    if (before.contains(name)) {
      EXPECT_EQ(data, before.at(name)) << name;
    } else {
      EXPECT_EQ(data, test::read_file(src / (name.ends_with(".bin") ? big : wide))) << name;
    }
  }
}

// A folder received again into the same place (to finish one that stopped part way, or once
// more): a file that stands there whole already is the saved file. It is kept, nothing of it
// travels again, no copy of it is placed beside it, and it counts as saved.
TEST_F(SingleTransferTest, AFolderReceivedAgainKeepsTheSavedFilesAndPlacesNoCopies) {
  auto src = test::fresh_dir("again-src") / "offer";
  auto dst = test::fresh_dir("again-dst");
  for (int i = 0; i < 4; ++i) test::write_file(src / "d" / ("a" + std::to_string(i) + ".bin"), 1000 + i, 0);
  test::write_file(src / "empty.bin", 0, 0);
  test::write_file(src / "z.bin", 6 * 4 * kMiB + 5, 0);  // 7 chunks, received last
  {
    EnvGuard stop("NILVO_TEST_STOP_AFTER_CHUNKS", "2");
    connect();
    auto first = test::run_transfer(rt, pair, {src, dst});
    ASSERT_FALSE(first.receiver);
    EXPECT_EQ(first.ready.size(), 5u);  // every file but the big one
  }
  connect();
  runtime::EventRecorder recorder;
  auto second = test::run_transfer(rt, pair, {src, dst});
  ASSERT_TRUE(second.receiver) << second.receiver.error();
  EXPECT_TRUE(second.sender) << second.sender.error();
  EXPECT_EQ(second.ready.size(), 6u);
  expect_same_tree(dst / "offer", src);
  EXPECT_NE(recorder.text().find("[receiver] offer/d/a0.bin: already saved in the destination, kept as it is"),
            std::string::npos)
      << recorder.text();
  // Only what the big file lacked came over the link.
  EXPECT_LT(second.receiver_progress->usage_bytes.load(), 6 * 4 * kMiB);

  connect();
  auto third = test::run_transfer(rt, pair, {src, dst});
  ASSERT_TRUE(third.receiver) << third.receiver.error();
  EXPECT_TRUE(third.sender) << third.sender.error();
  EXPECT_EQ(third.ready.size(), 6u);
  EXPECT_EQ(third.receiver_progress->usage_bytes.load(), 0u);
  expect_same_tree(dst / "offer", src);
}

TEST_F(SingleTransferTest, CorruptedChunkIsDetected) {
  auto src = test::fresh_dir("corrupt-src") / "moving.bin";
  auto dst = test::fresh_dir("corrupt-dst");
  test::write_file(src, 2 * 4 * kMiB, 0);
  connect();
  test::TransferSetup setup{src, dst};
  // The offer is hashed first; one byte changes before the chunks are read and sent, with the
  // file's modification time put back, so the file's times do not show the change. The changed
  // chunk no longer matches its chaining value in the offer's chunk layer; the sender, told so,
  // reads that chunk again, finds it changed, and the receiver hears that the source changed.
  setup.after_hash = [&] {
    const auto hashed_at = fs::last_write_time(src);
    {
      std::fstream f(src, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(4 * kMiB + 3);
      f.put('#');
    }
    fs::last_write_time(src, hashed_at);
  };
  auto out = test::run_transfer(rt, pair, setup);
  ASSERT_FALSE(out.receiver);
  EXPECT_EQ(out.receiver.error(), "peer error: io_error source file changed during the send: moving.bin");
  EXPECT_TRUE(out.ready.empty());
  // A file refused for what its sender sent leaves nothing: no later attempt can build on it.
  EXPECT_FALSE(fs::exists(dst / "moving.bin")) << "no destination file";
  EXPECT_FALSE(fs::exists(dst / "moving.bin.nilvo"));
  EXPECT_FALSE(fs::exists(dst / "moving.bin.nilvo-resume"));
}

// Stops a transfer of `src` after two chunks, leaving its partial file and journal in `dst`.
void interrupt_after_two_chunks(runtime::Runtime& rt, testkit::LinkPair& pair, const fs::path& src, const fs::path& dst) {
  EnvGuard stop("NILVO_TEST_STOP_AFTER_CHUNKS", "2");
  auto first = test::run_transfer(rt, pair, {src, dst});
  ASSERT_FALSE(first.receiver);
  ASSERT_TRUE(fs::exists(dst / "big.bin.nilvo-resume"));
}

// What an earlier attempt left may not be what the journal says: a journal rewritten to claim
// every chunk (its MAC made anew, as its format allows), or a byte changed in a chunk it holds.
// The whole file's hash shows it; the held chunks are then asked for again, and the file
// completes whole (nothing wrong is saved).
TEST_F(SingleTransferTest, HeldChunksThatDoNotHoldUpAreAskedForAgain) {
  for (const bool every_chunk : {true, false}) {
    SCOPED_TRACE(every_chunk ? "a journal claiming every chunk" : "a changed byte in a held chunk");
    auto src = test::fresh_dir("held-src") / "big.bin";
    auto dst = test::fresh_dir("held-dst");
    test::write_file(src, 6 * 4 * kMiB + 5, 0);  // 7 chunks
    connect();
    interrupt_after_two_chunks(rt, pair, src, dst);
    const fs::path journal = dst / "big.bin.nilvo-resume";
    if (every_chunk) {
      auto doc = nlohmann::json::parse(test::read_file(journal));
      const std::vector<std::uint8_t> all{0xFE};  // chunks 0 to 6
      auto key = core::base64_decode(doc["macKey"].get<std::string>());
      ASSERT_TRUE(key && key->size() == 32);
      Hash32 k;
      std::copy(key->begin(), key->end(), k.begin());
      doc["haveBitmap"] = core::base64_encode(all);
      doc["mac"] = core::hash_hex(core::blake3_keyed_hash(k, all));
      std::ofstream(journal, std::ios::binary | std::ios::trunc) << doc.dump();
    } else {
      std::fstream f(dst / "big.bin.nilvo", std::ios::in | std::ios::out | std::ios::binary);
      f.seekg(100);
      const char c = static_cast<char>(f.get());
      f.seekp(100);
      f.put(static_cast<char>(c ^ 0x40));
    }
    connect();
    runtime::EventRecorder recorder;
    auto second = test::run_transfer(rt, pair, {src, dst});
    ASSERT_TRUE(second.receiver) << second.receiver.error() << "\n" << recorder.text();
    EXPECT_TRUE(second.sender) << second.sender.error();
    EXPECT_NE(recorder.text().find("held from an earlier attempt are asked for again"), std::string::npos)
        << recorder.text();
    EXPECT_TRUE(test::read_file(dst / "big.bin") == test::read_file(src));
    EXPECT_FALSE(fs::exists(dst / "big.bin.nilvo"));
    EXPECT_FALSE(fs::exists(journal));
  }
}

// The source is cut short after it was offered, before its turn came: the sender finds the
// change as it is about to send it, hashes it again and tells the receiver of its new manifest
// first, and the receiver takes the file as it is now, whole. (A file cut short while its chunks
// are read ends both sides, saying which file changed: tests/e2e/peer_loss_test.cpp.)
TEST_F(SingleTransferTest, ASourceShrunkAfterTheOfferIsHashedAgainAndSentAsItIsNow) {
  auto src = test::fresh_dir("shrunk-src") / "shrinking.bin";
  auto dst = test::fresh_dir("shrunk-dst");
  test::write_file(src, 3 * 4 * kMiB, 0);
  connect();
  test::TransferSetup setup{src, dst};
  setup.limit = std::chrono::seconds(30);
  setup.after_hash = [&] { fs::resize_file(src, kMiB); };
  runtime::EventRecorder recorder;
  auto out = test::run_transfer(rt, pair, setup);
  ASSERT_TRUE(out.sender) << out.sender.error();
  ASSERT_TRUE(out.receiver) << out.receiver.error();
  EXPECT_EQ(out.ready, std::vector<std::string>{"shrinking.bin"});
  EXPECT_TRUE(test::read_file(dst / "shrinking.bin") == test::read_file(src));
  EXPECT_EQ(fs::file_size(dst / "shrinking.bin"), kMiB);
}

// Files of one small chunk, checked against their stamps where their chunk is read from memory:
// one written over at its size after the offer is hashed again and received as it is now, one
// deleted meanwhile is received as it was offered (its descriptor still reads it), and the one
// left alone as it is.
TEST_F(SingleTransferTest, SmallSourcesWrittenOverOrDeletedAfterTheOfferAreSentAsTheyAreNowOrWere) {
  auto src = test::fresh_dir("small-changed-src") / "set";
  auto dst = test::fresh_dir("small-changed-dst");
  fs::create_directories(src);
  const auto put = [&](const char* name, char fill) { std::ofstream(src / name, std::ios::binary) << std::string(16 * 1024, fill); };
  put("over.bin", 'o');
  put("gone.bin", 'g');
  put("kept.bin", 'k');
  const auto gone = test::read_file(src / "gone.bin");
  connect();
  test::TransferSetup setup{src, dst};
  setup.limit = std::chrono::seconds(30);
  setup.after_hash = [&] {
    put("over.bin", 'O');
    fs::remove(src / "gone.bin");
  };
  auto out = test::run_transfer(rt, pair, setup);
  ASSERT_TRUE(out.sender) << out.sender.error();
  ASSERT_TRUE(out.receiver) << out.receiver.error();
  EXPECT_TRUE(test::read_file(dst / "set" / "over.bin") == test::read_file(src / "over.bin"));
  EXPECT_TRUE(test::read_file(dst / "set" / "gone.bin") == gone);
  EXPECT_TRUE(test::read_file(dst / "set" / "kept.bin") == test::read_file(src / "kept.bin"));
}

TEST(FanoutTransfer, ThreeReceiversGetTheSameOffer) {
  runtime::Runtime rt{runtime::Runtime::Options{4}};
  std::vector<testkit::LinkPair> pairs;
  for (int i = 0; i < 3; ++i) {
    auto p = test::make_pair(rt, i == 1 ? LinkKind::Https : LinkKind::Quic);
    ASSERT_TRUE(p) << p.error();
    pairs.push_back(std::move(*p));
  }
  auto src = test::fresh_dir("fanout-src") / "offer";
  auto dst = test::fresh_dir("fanout-dst");
  test::write_file(src / "a.bin", 5 * kMiB, 0);
  test::write_file(src / "b.txt", 1000, 1);
  auto outs = test::run_fanout(rt, {&pairs[0], &pairs[1], &pairs[2]}, {src, dst});
  ASSERT_EQ(outs.size(), 3u);
  for (std::size_t k = 0; k < outs.size(); ++k) {
    ASSERT_TRUE(outs[k].receiver) << k << ": " << outs[k].receiver.error();
    EXPECT_EQ(outs[k].ready.size(), 2u) << k;
    EXPECT_EQ(tree(dst / ("r" + std::to_string(k)) / "offer"), tree(src)) << k;
  }
  for (auto& p : pairs) p.reset();
}

}  // namespace
}  // namespace nilvo::agent

// Both FEC lanes over a real QUIC link pair: the receiver's Acks and FecNacks travel on a
// control stream of the link, the symbols as datagrams; a third of every first sending is lost.
// Then over an in-memory link with the loss and delay of a long lossy path.
#include "agent/fec/tests/support/lane_pair.hpp"

#include "core/blake3_tree.hpp"
#include "runtime/timer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace nilvo::agent {
namespace {

constexpr std::int64_t kChunk = 256 * 1024;
const FileNonce kNonce = {1, 1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 0, 1, 2};

class FecLanes : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nilvo-fec-lanes-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto made = testkit::make_quic_link_pair(rt_);
    ASSERT_TRUE(made) << made.error();
    pair_ = std::move(*made);
  }
  void TearDown() override {
    pair_.reset();
    std::filesystem::remove_all(dir_);
  }

  void make_file(std::int64_t size) {
    std::mt19937 rng(11);
    data_.resize(static_cast<std::size_t>(size));
    for (auto& b : data_) b = static_cast<std::uint8_t>(rng());
    std::ofstream(dir_ / "src.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(data_.data()), static_cast<std::streamsize>(data_.size()));
    manifest_.name = "dst.bin";
    manifest_.size = size;
    manifest_.chunk_size = kChunk;
    manifest_.chunk_count = (size + kChunk - 1) / kChunk;
  }

  std::vector<std::uint8_t> chunk_bytes(std::uint64_t i) const {
    const auto off = static_cast<std::size_t>(i * kChunk);
    const auto len = std::min<std::size_t>(kChunk, data_.size() - off);
    return {data_.begin() + static_cast<std::ptrdiff_t>(off), data_.begin() + static_cast<std::ptrdiff_t>(off + len)};
  }

  // Runs both lanes; `cv_layer` is what the receiver believes the chunk values are.
  std::pair<SendResult, std::optional<core::ProtoError>> run(ChunkValues cv_layer) {
    testing::LaneRun r;
    r.source = dir_ / "src.bin";
    r.destination = dir_ / "dst.bin";
    r.manifest = manifest_;
    r.nonce = kNonce;
    r.cv_layer = std::move(cv_layer);
    r.options.repairs = 6;
    r.options.drop_every = 3;
    auto got = testing::run_lanes(rt_, pair_, r);
    SendResult sr = got.complete ? SendResult{} : SendResult(std::unexpected(std::string("incomplete")));
    return {sr, got.failure};
  }

  runtime::Runtime rt_{runtime::Runtime::Options{4}};
  testkit::LinkPair pair_;
  std::filesystem::path dir_;
  std::vector<std::uint8_t> data_;
  FileManifest manifest_;
};

TEST_F(FecLanes, FileArrivesWholeDespiteLoss) {
  make_file(5 * kChunk + 1234);
  auto [result, failure] = run(nullptr);
  EXPECT_TRUE(result);
  EXPECT_FALSE(failure) << failure->message;
  std::ifstream in(dir_ / "dst.bin.part", std::ios::binary);
  std::vector<std::uint8_t> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, data_);
}

TEST_F(FecLanes, ChunkValuesCheckEveryDecodedChunk) {
  make_file(3 * kChunk);
  auto values = std::make_shared<std::vector<Hash32>>();
  for (std::uint64_t i = 0; i < 3; ++i) values->push_back(*core::subtree_cv(chunk_bytes(i), i * kChunk));
  (*values)[1][0] ^= 1;  // the receiver expects other content for chunk 1
  auto [result, failure] = run(values);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, "hash_mismatch");
  EXPECT_EQ(failure->message, "chunk 1 hash mismatch");
}

// 5% of the symbols lost at random and 25 ms each way (the Acks and FecNacks too): the two
// repair symbols sent with each block do not cover the loss, so the receiver asks for more,
// and the file arrives byte for byte.
TEST_F(FecLanes, RepairsRandomLossOverADelayedMemoryLink) {
  make_file(6 * kChunk + 999);
  transport::testing::MemoryLinkOptions lossy;
  lossy.shape.delay = std::chrono::milliseconds(25);
  lossy.shape.loss = 0.05;
  lossy.shape.seed = 5;
  transport::testing::MemoryLinkOptions back;
  back.shape.delay = std::chrono::milliseconds(25);
  auto [dialer, listener] = transport::testing::memory_link_pair(lossy, back);
  testing::LaneRun r;
  r.source = dir_ / "src.bin";
  r.destination = dir_ / "dst.bin";
  r.manifest = manifest_;
  r.nonce = kNonce;
  r.options.repairs = 2;
  const auto started = std::chrono::steady_clock::now();
  auto got = testing::run_lanes(rt_, testing::memory_lane_path(dialer, listener), r);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(got.failure) << got.failure->message;
  ASSERT_TRUE(got.complete);
  std::ifstream in(dir_ / "dst.bin.part", std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, data_);
  EXPECT_GT(dialer->datagrams_lost(), 0u);
  EXPECT_GE(got.counters->nacks.load(), 1u);
  EXPECT_GT(got.counters->asked.load(), 0u);
  EXPECT_LT(took, std::chrono::seconds(15));
  dialer->close(0, {});
}

// The receiving lane's own endings, each left in the file's failure slot: no datagram within the
// time-out, a chunk that takes more symbols than it can need (here every datagram the sender
// sends arrives as three copies of its very first one, which never decodes), and a datagram
// plane that fails.
TEST_F(FecLanes, TheReceivingLaneEndsOnSilenceFloodsAndAClosedPlane) {
  make_file(2 * kChunk);
  using Datagrams = std::expected<std::vector<std::vector<std::uint8_t>>, std::string>;
  struct Case {
    const char* name;
    std::function<void(testing::LanePath&, const transport::testing::MemoryLinkPtr&)> bend;
    std::string code;
    std::string message;
    std::uint64_t timeout_secs = 1;
    bool message_starts = false;  // `message` is how the failure's message begins
  };
  // Every datagram the sender sends, changed by `change` on its way.
  const auto changing = [](std::function<void(std::vector<std::uint8_t>&)> change) {
    return [change](testing::LanePath& path, const transport::testing::MemoryLinkPtr& dialer) {
      path.send = [dialer, change](std::span<const std::uint8_t> d) -> boost::asio::awaitable<std::expected<void, std::string>> {
        std::vector<std::uint8_t> bent(d.begin(), d.end());
        change(bent);
        co_return co_await dialer->send_datagram(bent);
      };
    };
  };
  const std::vector<Case> cases = {
      {"silence",
       [](testing::LanePath& path, const auto&) {
         path.read = []() -> boost::asio::awaitable<Datagrams> {
           co_await runtime::sleep_for(std::chrono::hours(1));
           co_return Datagrams{};
         };
       },
       "io_error", "fec: no datagrams for 1s; dropping the data plane"},
      {"one symbol over and over",
       [](testing::LanePath& path, const transport::testing::MemoryLinkPtr& dialer) {
         auto first = std::make_shared<std::vector<std::uint8_t>>();
         path.send = [dialer, first](std::span<const std::uint8_t> d) -> boost::asio::awaitable<std::expected<void, std::string>> {
           if (first->empty()) first->assign(d.begin(), d.end());
           for (int i = 0; i < 3; ++i) {
             auto sent = co_await dialer->send_datagram(*first);
             if (!sent) co_return sent;
           }
           co_return std::expected<void, std::string>{};
         };
       },
       "bad_frame", "fec: chunk 0 exceeded symbol budget (577 symbols)"},
      // Numbers no datagram of this file's sender carries end the lane at the first of them.
      {"a chunk past the file's end", changing([](auto& d) { d[24] = 7; }), "bad_frame",
       "fec: a datagram names chunk 7 of a file of 2 chunk(s)", 30},
      {"a source block the chunk lacks", changing([](auto& d) { d[25] = 9; }), "bad_frame",
       "fec: a datagram names source block 9 of chunk 0, which has 1 source block(s)", 30},
      {"a datagram one byte short", changing([](auto& d) { d.pop_back(); }), "bad_frame",
       "fec: a datagram of chunk 0 is 1052 bytes long, not 1053", 30},
      // Another file's datagrams in answer to this file's requests end it well before its
      // time-out.
      {"another file's nonce", changing([](auto& d) { d[1] ^= 0xff; }), "bad_frame",
       "fec: no datagram of this file for 5 s, but ", 30, true},
      {"the plane fails",
       [](testing::LanePath& path, const auto&) {
         path.read = []() -> boost::asio::awaitable<Datagrams> { co_return std::unexpected(std::string("connection lost")); };
       },
       "io_error", "fec datagram plane closed: connection lost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [dialer, listener] = transport::testing::memory_link_pair({}, {});
    auto path = testing::memory_lane_path(dialer, listener);
    c.bend(path, dialer);
    testing::LaneRun r;
    r.source = dir_ / "src.bin";
    r.destination = dir_ / (std::string(c.name) + ".bin");
    r.manifest = manifest_;
    r.nonce = kNonce;
    r.timeout_secs = c.timeout_secs;
    // One encoder: the first datagram sent is chunk 0's (two would race for it).
    r.workers = 1;
    auto got = testing::run_lanes(rt_, path, r);
    EXPECT_FALSE(got.complete);
    ASSERT_TRUE(got.failure);
    EXPECT_EQ(got.failure->code, c.code);
    if (c.message_starts) {
      EXPECT_TRUE(got.failure->message.starts_with(c.message)) << got.failure->message;
    } else {
      EXPECT_EQ(got.failure->message, c.message);
    }
    dialer->close(0, {});
  }
}

}  // namespace
}  // namespace nilvo::agent

// The peer speed-test receiver against a scripted link: streams that fail by throwing, an accept
// that throws (the accepting ends at once), and a test too short for any sampling window.
#include "agent/recv/speed_test_receiver.hpp"

#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <stdexcept>

namespace nilvo::agent {
namespace {

namespace asio = boost::asio;

// Hands out `chunks` reads of `chunk` bytes each, then ends the stream, or throws when asked.
class ScriptedReader final : public transport::LinkReader {
 public:
  ScriptedReader(int chunks, std::size_t chunk, bool throw_at_end) : left_(chunks), chunk_(chunk), throw_(throw_at_end) {}
  asio::awaitable<transport::IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
    if (left_ == 0) {
      if (throw_) throw std::runtime_error("reader broke");
      co_return std::size_t{0};
    }
    --left_;
    co_return std::min(chunk_, buf.size());
  }

 private:
  int left_;
  std::size_t chunk_;
  bool throw_;
};

struct StreamScript {
  int chunks;
  bool throw_at_end;
};

// Accepts the scripted streams in order; after the last, an accept throws (or fails).
class ScriptedLink final : public transport::Link {
 public:
  ScriptedLink(std::deque<StreamScript> streams, bool throw_after) : streams_(std::move(streams)), throw_(throw_after) {}
  asio::awaitable<transport::LinkResult<transport::BiStream>> accept_bi() override {
    std::optional<StreamScript> next;
    {
      std::lock_guard lock(mutex_);
      if (!streams_.empty()) {
        next = streams_.front();
        streams_.pop_front();
      }
    }
    if (!next) {
      if (throw_) throw std::runtime_error("accept broke");
      co_return std::unexpected(std::string("link closed"));
    }
    co_return transport::BiStream{nullptr, std::make_unique<ScriptedReader>(next->chunks, kChunk, next->throw_at_end)};
  }
  asio::awaitable<transport::LinkResult<transport::BiStream>> open_bi() override {
    co_return std::unexpected(std::string("unsupported"));
  }
  asio::awaitable<transport::LinkResult<transport::LinkWriterPtr>> open_uni() override {
    co_return std::unexpected(std::string("unsupported"));
  }
  asio::awaitable<transport::LinkResult<transport::LinkReaderPtr>> accept_uni() override {
    co_return std::unexpected(std::string("unsupported"));
  }
  asio::awaitable<void> closed() override { co_return; }
  void close(std::uint32_t, std::span<const std::uint8_t>) override {}
  std::optional<std::string> peer_fingerprint() const override { return std::nullopt; }
  transport::LinkResult<transport::SasMaterial> sas_keying_material() const override {
    return std::unexpected(std::string("unsupported"));
  }
  static constexpr std::size_t kChunk = 64 * 1024;

 private:
  std::mutex mutex_;
  std::deque<StreamScript> streams_;
  bool throw_;
};

// A reader or an accept that throws ends only its own part, and at once: the test completes,
// counts what arrived, stores a rate and clears its running flag. Over before any 0.4 s window,
// the rate is the total over the elapsed time.
TEST(PeerSpeedTestFaults, ThrowingStreamsAndAcceptsEndTheTestCleanly) {
  runtime::Runtime rt{runtime::Runtime::Options{2}};
  struct Case {
    const char* name;
    std::deque<StreamScript> streams;
    bool throw_after;
    std::uint64_t requested;
    std::uint64_t bytes;  // counted by the readers
  };
  const std::uint64_t c = ScriptedLink::kChunk;
  const Case cases[] = {
      {"a reader throws after its data", {{4, true}, {4, false}}, false, 2, 8 * c},
      {"the accept after two streams throws", {{3, false}, {2, false}}, true, 4, 5 * c},
      {"every reader throws", {{1, true}, {1, true}}, false, 2, 2 * c},
  };
  for (const auto& k : cases) {
    auto progress = make_transfer_progress();
    progress->speedtest_bps.store(0);
    auto link = std::make_shared<ScriptedLink>(k.streams, k.throw_after);
    const auto start = std::chrono::steady_clock::now();
    bool threw = false;
    try {
      rt.block_on(receive_speed_test(1 << 20, k.requested, link, progress));
    } catch (const std::exception&) {
      threw = true;
    }
    const double outside = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_FALSE(threw) << k.name;
    // A failed accept ends the accepting at once, not after the 10-second wait.
    EXPECT_LT(outside, 5.0) << k.name;
    EXPECT_FALSE(progress->speedtest_active.load()) << k.name;
    EXPECT_EQ(progress->done_bytes.load(), k.bytes) << k.name;
    EXPECT_GT(progress->speedtest_bps.load(), 0u) << k.name;
    // Over before any window could qualify (a busy machine may take longer): the average over a
    // span no longer than the one measured out here.
    if (outside < 0.35)
      EXPECT_GE(static_cast<double>(progress->speedtest_bps.load()), static_cast<double>(k.bytes) / outside - 1)
        << k.name;
  }
}

}  // namespace
}  // namespace nilvo::agent

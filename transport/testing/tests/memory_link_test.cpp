// The in-memory link pair: streams both ways in order, ends, back-pressure, and the close that
// both sides see; shaped directions (delay, rate, loss, reordering) on streams and datagrams;
// resets and failures that throw; the stand-alone sources and recorders.

#include "transport/testing/memory_link.hpp"

#include "runtime/runtime.hpp"
#include "runtime/timer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <stdexcept>
#include <algorithm>
#include <cstring>
#include <string>

namespace nilvo::transport::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<std::string> read_to_end(LinkReader& r) {
  std::string out;
  std::uint8_t buf[7];
  for (;;) {
    auto n = co_await r.read(buf);
    if (!n) co_return out + "<" + n.error().text + ">";
    if (*n == 0) co_return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

asio::awaitable<bool> write_text(LinkWriter& w, std::string_view s) {
  auto n = co_await w.write(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  co_return n && *n == s.size();
}

class MemoryLinkTest : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> aw) {
    return rt_.block_on(std::move(aw));
  }
  runtime::Runtime rt_{runtime::Runtime::Options{2}};
};

// Bidirectional and unidirectional streams carry bytes both ways in order, and finish() is the
// reader's end of stream; streams opened on either side reach the other's accepts in order.
TEST_F(MemoryLinkTest, StreamsCarryBytesBothWaysUntilFinished) {
  auto [a, b] = memory_link_pair();
  run([&]() -> asio::awaitable<void> {
    auto first = co_await a->open_bi();
    auto second = co_await a->open_bi();
    EXPECT_TRUE(first && second);
    if (!first || !second) co_return;
    EXPECT_TRUE(co_await write_text(*first->writer, "hello, "));
    EXPECT_TRUE(co_await write_text(*first->writer, "world"));
    EXPECT_TRUE(co_await write_text(*first->writer, ""));  // an empty write is not an end
    EXPECT_TRUE(co_await first->writer->finish());
    EXPECT_TRUE(co_await write_text(*second->writer, "two"));
    EXPECT_TRUE(co_await second->writer->finish());
    EXPECT_FALSE(co_await first->writer->write(std::span<const std::uint8_t>()));  // finished

    auto got1 = co_await b->accept_bi();
    auto got2 = co_await b->accept_bi();
    EXPECT_TRUE(got1 && got2);
    if (!got1 || !got2) co_return;
    EXPECT_EQ(co_await read_to_end(*got1->reader), "hello, world");
    EXPECT_EQ(co_await read_to_end(*got2->reader), "two");
    EXPECT_TRUE(co_await write_text(*got1->writer, "back"));
    EXPECT_TRUE(co_await got1->writer->finish());
    EXPECT_EQ(co_await read_to_end(*first->reader), "back");

    auto uni = co_await b->open_uni();
    EXPECT_TRUE(uni);
    if (!uni) co_return;
    EXPECT_TRUE(co_await write_text(**uni, "one way"));
    EXPECT_TRUE(co_await (*uni)->finish());
    auto in = co_await a->accept_uni();
    EXPECT_TRUE(in);
    if (in) {
      EXPECT_EQ(co_await read_to_end(**in), "one way");
    }
  }());
}

// A writer waits while the peer has not read: the pipe holds kMemoryPipeDepth writes.
TEST_F(MemoryLinkTest, WriterWaitsForTheReader) {
  auto [w, r] = memory_pipe(2);
  const bool waited = run([&]() -> asio::awaitable<bool> {
    const std::uint8_t byte = 1;
    std::span<const std::uint8_t> one(&byte, 1);
    (void)co_await w->write(one);
    (void)co_await w->write(one);
    bool third_done = false;
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      (void)co_await w->write(one);
      third_done = true;
    }, asio::detached);
    asio::steady_timer t(ex, 50ms);
    co_await t.async_wait(asio::use_awaitable);
    const bool blocked = !third_done;
    std::uint8_t buf[1];
    (void)co_await r->read(buf);
    for (int i = 0; i < 100 && !third_done; ++i) {
      t.expires_after(5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return blocked && third_done;
  }());
  EXPECT_TRUE(waited);
}

// A close on one side ends both: a waiting accept fails, closed() completes on each side, later
// opens fail, and the side closed on records the code and reason. Identity and lanes are what
// the options say.
TEST_F(MemoryLinkTest, CloseEndsBothSidesAndIsRecorded) {
  MemoryLinkOptions facts;
  facts.peer_fingerprint = "ab:cd";
  facts.sas_material = SasMaterial{};
  facts.lanes = 3;
  facts.subflows = {SubflowEntry{"wifi", 10}, SubflowEntry{"eth", 20}};
  auto [a, b] = memory_link_pair(facts);
  EXPECT_EQ(a->peer_fingerprint(), "ab:cd");
  EXPECT_TRUE(a->sas_keying_material());
  EXPECT_FALSE(b->peer_fingerprint());
  EXPECT_EQ(b->sas_keying_material().error(), "export keying material failed");
  EXPECT_EQ(a->lane_count(), 3u);
  EXPECT_EQ(a->subflow_list().size(), 2u);
  EXPECT_EQ(b->lane_count(), 1u);
  a->start_background_tasks(5);
  EXPECT_EQ(a->background_tasks(), 5u);
  EXPECT_EQ(a->quic_connection(), nullptr);

  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::optional<LinkResult<BiStream>> accepted;
    asio::co_spawn(ex, [&, b = b]() -> asio::awaitable<void> { accepted.emplace(co_await b->accept_bi()); },
                   asio::detached);
    asio::steady_timer t(ex, 20ms);
    co_await t.async_wait(asio::use_awaitable);
    const std::string why = "done";
    a->close(7, std::span(reinterpret_cast<const std::uint8_t*>(why.data()), why.size()));
    co_await b->closed();
    co_await a->closed();
    for (int i = 0; i < 100 && !accepted; ++i) {
      t.expires_after(5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(accepted && !*accepted);
    auto opened = co_await b->open_bi();
    EXPECT_FALSE(opened);
    if (!opened) {
      EXPECT_EQ(opened.error(), "link closed");
    }
    EXPECT_FALSE(co_await a->open_uni());
  }());
  ASSERT_EQ(a->closes().size(), 1u);
  EXPECT_EQ(a->closes()[0].code, 7u);
  EXPECT_EQ(a->closes()[0].reason, "done");
  EXPECT_TRUE(b->closes().empty());
  EXPECT_TRUE(b->is_closed());
}

asio::awaitable<std::vector<std::uint32_t>> read_numbers_until(MemoryLink& link, std::size_t want,
                                                             std::chrono::milliseconds limit) {
  std::vector<std::uint32_t> got;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (got.size() < want && std::chrono::steady_clock::now() < until) {
    auto batch = co_await runtime::within(link.read_datagrams(), until - std::chrono::steady_clock::now());
    if (!batch || !*batch) break;
    for (const auto& d : **batch) {
      std::uint32_t n = 0;
      std::memcpy(&n, d.data(), sizeof n);
      got.push_back(n);
    }
  }
  co_return got;
}

// Datagrams through a shaped direction: none arrives before the delay; the seeded draws lose the
// same ones on every run (and the link counts them); some are overtaken by later ones. The
// other direction is not shaped.
TEST_F(MemoryLinkTest, ShapedDatagramsAreLateLostAndOvertaken) {
  MemoryLinkOptions shaped;
  shaped.shape.delay = 20ms;
  shaped.shape.loss = 0.2;
  shaped.shape.reorder = 0.2;
  shaped.shape.reorder_by = 3ms;
  shaped.shape.seed = 3;
  constexpr std::uint32_t kSent = 500;
  std::vector<std::uint32_t> first_run;
  for (int run_no = 0; run_no < 2; ++run_no) {
    auto [a, b] = memory_link_pair(shaped);
    const auto started = std::chrono::steady_clock::now();
    auto got = run([&, a = a, b = b]() -> asio::awaitable<std::vector<std::uint32_t>> {
      for (std::uint32_t i = 0; i < kSent; ++i) {
        std::uint8_t d[4];
        std::memcpy(d, &i, sizeof i);
        EXPECT_TRUE(co_await a->send_datagram(d));
      }
      auto first = co_await b->read_datagrams();
      EXPECT_GE(std::chrono::steady_clock::now() - started, 20ms);
      EXPECT_TRUE(first);
      if (!first) co_return std::vector<std::uint32_t>{};
      auto rest = co_await read_numbers_until(*b, kSent - a->datagrams_lost() - first->size(), 2s);
      std::vector<std::uint32_t> all;
      for (const auto& d : *first) {
        std::uint32_t n = 0;
        std::memcpy(&n, d.data(), sizeof n);
        all.push_back(n);
      }
      all.insert(all.end(), rest.begin(), rest.end());
      co_return all;
    }());
    EXPECT_EQ(got.size() + a->datagrams_lost(), kSent);
    EXPECT_GT(a->datagrams_lost(), 60u);
    EXPECT_LT(a->datagrams_lost(), 140u);
    EXPECT_FALSE(std::is_sorted(got.begin(), got.end()));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end()) << "a datagram arrived twice";
    if (run_no == 0) first_run = got;
    else EXPECT_EQ(got, first_run) << "the same seed loses the same datagrams";
    EXPECT_EQ(b->datagrams_lost(), 0u);
    const std::uint8_t big[1300] = {};
    EXPECT_FALSE(run(a->send_datagram(big)));
    a->close(0, {});
    EXPECT_FALSE(run(b->read_datagrams()));
  }
}

// A stream through a shaped direction: every byte arrives, in order, no sooner than the delay
// and no faster than the rate cap.
TEST_F(MemoryLinkTest, ShapedStreamsAreDelayedAndRateCapped) {
  MemoryLinkOptions shaped;
  shaped.shape.delay = 30ms;
  shaped.shape.rate_bytes_per_sec = 1'000'000;
  shaped.shape.loss = 0.5;  // streams are reliable: loss is for datagrams only
  auto [a, b] = memory_link_pair(shaped);
  std::string sent;
  for (int i = 0; i < 10; ++i) sent += std::string(10'000, static_cast<char>('a' + i));
  const auto started = std::chrono::steady_clock::now();
  const std::string got = run([&, a = a, b = b]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto out = co_await a->open_uni();
    EXPECT_TRUE(out);
    asio::co_spawn(ex, [&, w = std::move(*out)]() mutable -> asio::awaitable<void> {
      for (int i = 0; i < 10; ++i) (void)co_await write_text(*w, std::string_view(sent).substr(i * 10'000, 10'000));
      (void)co_await w->finish();
    }, asio::detached);
    auto in = co_await b->accept_uni();
    EXPECT_TRUE(in);
    co_return co_await read_to_end(**in);
  }());
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(got, sent);
  EXPECT_GE(took, 30ms + 95ms);  // 100 kB at 1 MB/s, after the delay
}

// A reset stream gives its reader the bytes sent, then the reset; a side that throws its
// failures throws them from reads and accepts.
TEST_F(MemoryLinkTest, ResetsAndThrownFailures) {
  MemoryLinkOptions throwing;
  throwing.throw_failures = true;
  auto [a, b] = memory_link_pair({}, throwing);
  run([&, a = a, b = b]() -> asio::awaitable<void> {
    auto to_a = co_await b->open_bi();
    auto to_b = co_await a->open_bi();
    EXPECT_TRUE(to_a && to_b);
    if (!to_a || !to_b) co_return;
    auto at_a = co_await a->accept_bi();
    auto at_b = co_await b->accept_bi();
    EXPECT_TRUE(co_await write_text(*to_a->writer, "partial"));
    reset_memory_writer(*to_a->writer);
    EXPECT_EQ(co_await read_to_end(*at_a->reader), "partial<stream reset by peer>");
    EXPECT_TRUE(co_await write_text(*to_b->writer, "x"));
    reset_memory_writer(*to_b->writer);
    bool threw = false;
    try {
      (void)co_await read_to_end(*at_b->reader);
    } catch (const std::runtime_error& e) {
      threw = std::string(e.what()) == "stream reset by peer";
    }
    EXPECT_TRUE(threw);
    a->close(0, {});
    EXPECT_FALSE(co_await a->accept_bi());
    threw = false;
    try {
      (void)co_await b->accept_uni();
    } catch (const std::runtime_error& e) {
      threw = std::string(e.what()) == "link closed";
    }
    EXPECT_TRUE(threw);
  }());
}

// A source serves its bytes in pieces and then ends, or stays open; a recorder keeps every
// write; the writers report the unsent bytes of the options.
TEST_F(MemoryLinkTest, SourcesRecordersAndUnsentBytes) {
  auto ended = memory_source(std::vector<std::uint8_t>(20, 'z'), true, 8);
  auto open = memory_source(std::vector<std::uint8_t>(3, 'o'), false);
  auto record = std::make_shared<MemoryRecord>();
  auto writer = memory_recorder(record);
  run([&]() -> asio::awaitable<void> {
    std::uint8_t buf[64];
    auto n = co_await ended->read(buf);
    EXPECT_EQ(n.value_or(0), 8u);
    EXPECT_EQ(co_await read_to_end(*ended), std::string(12, 'z'));
    n = co_await open->read(buf);
    EXPECT_EQ(n.value_or(0), 3u);
    auto more = co_await runtime::within(open->read(buf), 30ms);
    EXPECT_FALSE(more) << "an open source ended";
    EXPECT_TRUE(co_await write_text(*writer, "ab"));
    EXPECT_TRUE(co_await write_text(*writer, "c"));
  }());
  const auto bytes = record->bytes();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "abc");

  MemoryLinkOptions backlog;
  backlog.unsent_bytes = 5 << 20;
  auto [a, b] = memory_link_pair(backlog);
  auto stream = run(a->open_bi());
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->writer->connection_unsent_bytes(), 5u << 20);
  auto accepted = run(b->accept_bi());
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->writer->connection_unsent_bytes(), 0u);
}

}  // namespace
}  // namespace nilvo::transport::testing

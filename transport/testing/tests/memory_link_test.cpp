// The in-memory link pair: streams both ways in order, ends, back-pressure, and the close that
// both sides see.

#include "transport/testing/memory_link.hpp"

#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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
    if (!n) co_return "<" + n.error().text + ">";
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

}  // namespace
}  // namespace nilvo::transport::testing

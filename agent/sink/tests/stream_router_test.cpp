/*
 * Exercises the path of an incoming data stream to the file it belongs to. A router reads the tag
 * at the start of a stream, passes the stream to the queue registered for that tag or parks it
 * until one is, and ends its queues once the link is gone. The earlier router tests feed it
 * in-memory streams and poll the queues; the last three run an acceptor over a real link, one of
 * them carrying a whole file through queue, chunk reader, journal and sink. Chunk claims and the
 * receiver's feature list, which need no link, are tested in between.
 */
#include "agent/control/chunk_bitmap.hpp"
#include "agent/sink/chunk_reader.hpp"
#include "agent/sink/stream_router.hpp"
#include "core/blake3_tree.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "signal/cells.hpp"
#include "signal/notices.hpp"
#include "support/control_bodies.hpp"
#include "transport/testing/memory_link.hpp"
#include "support/temp_dir.hpp"
#include "tests/testkit/link_pair.hpp"
#include "transport/frame.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <random>

namespace nilvo::agent {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Every byte gets the same value, so tag_of(7) equals the sixteen 0x07 bytes that the real-link
// test sends as another file's tag.
StreamTag tag_of(std::uint8_t v) {
  StreamTag t;
  t.fill(v);
  return t;
}

// The mark is payload, not a tag: the tests pass the tag to route() separately and use the mark to
// tell which stream came out of a queue.
DataStream marked_stream(std::uint8_t mark) {
  return transport::testing::memory_source(Bytes{mark}, true);
}

// The first byte a stream yields (its mark).
std::uint8_t mark_of(runtime::Runtime& rt, DataStream&& s) {
  // Capturing by reference is sound because block_on runs the coroutine to its end before `s` and
  // `rt` can go away.
  auto read = [&]() -> boost::asio::awaitable<std::uint8_t> {
    std::array<std::uint8_t, 1> b{};
    auto n = co_await s->read(b);
    // A failed read or an empty stream gives 0, so marks must be nonzero for a mismatch to show.
    co_return n && *n == 1 ? b[0] : 0;
  };
  return rt.block_on(read());
}

TEST(StreamRouter, ParkRegisterReplaceUnregister) {
  runtime::Runtime rt{runtime::Runtime::Options{2}};
  StreamRouter router;
  // Nobody has registered tag 1 yet, so 10 and 11 are parked; registering hands them over in
  // arrival order and 12 then joins the same queue behind them.
  router.route(tag_of(1), marked_stream(10));
  router.route(tag_of(1), marked_stream(11));
  router.route(tag_of(2), marked_stream(20));
  auto first = router.register_waiter(tag_of(1));
  router.route(tag_of(1), marked_stream(12));
  // try_recv does not wait, so this also requires that register_waiter and route have queued the
  // streams by the time they return.
  for (std::uint8_t want : {10, 11, 12}) {
    auto s = first.try_recv();
    ASSERT_TRUE(s);
    EXPECT_EQ(mark_of(rt, std::move(*s)), want);
  }
  // A second registration replaces the first, whose queue ends after what it holds.
  router.route(tag_of(1), marked_stream(13));
  // 13 was routed before this call and stays with the first queue; 14 comes after it and goes to
  // the second alone.
  auto second = router.register_waiter(tag_of(1));
  router.route(tag_of(1), marked_stream(14));
  EXPECT_EQ(mark_of(rt, *first.try_recv()), 13);
  EXPECT_EQ(first.try_recv().error(), runtime::TryRecvError::closed);
  EXPECT_EQ(mark_of(rt, *second.try_recv()), 14);
  // After unregistering, late streams are parked; unregistering again drops them.
  router.unregister_waiter(tag_of(1));
  EXPECT_EQ(second.try_recv().error(), runtime::TryRecvError::closed);
  router.route(tag_of(1), marked_stream(15));
  EXPECT_EQ(router.parked_count(tag_of(1)), 1u);
  router.unregister_waiter(tag_of(1));
  EXPECT_EQ(router.parked_count(tag_of(1)), 0u);
  EXPECT_EQ(router.parked_count(tag_of(2)), 1u);  // nobody asked for it: still parked
}

// Once no stream can come any more, every queue ends after what it holds, and so does a
// registration made later; without that a file's stream loop waits for ever.
TEST(StreamRouter, CloseEndsEveryQueue) {
  runtime::Runtime rt{runtime::Runtime::Options{2}};
  StreamRouter router;
  auto waiting = router.register_waiter(tag_of(1));
  router.route(tag_of(1), marked_stream(10));
  router.route(tag_of(2), marked_stream(20));
  router.close();
  EXPECT_EQ(mark_of(rt, *waiting.try_recv()), 10);
  EXPECT_EQ(waiting.try_recv().error(), runtime::TryRecvError::closed);
  // Closing does not drop parked streams: 20 was parked before close() and is still delivered to
  // this registration, which only then reads as closed.
  auto late = router.register_waiter(tag_of(2));
  EXPECT_EQ(mark_of(rt, *late.try_recv()), 20);
  EXPECT_EQ(late.try_recv().error(), runtime::TryRecvError::closed);
}

TEST(StreamRouter, ShortTagIsDropped) {
  runtime::Runtime rt{runtime::Runtime::Options{2}};
  auto router = std::make_shared<StreamRouter>();
  auto rx = router->register_waiter(tag_of(0));
  // Fifteen bytes are one short of a tag. The result must be empty and not closed: the stream is
  // dropped while the queue stays open for later ones.
  rt.block_on(route_stream_by_tag(transport::testing::memory_source(Bytes(15, 0), true), router));
  EXPECT_EQ(rx.try_recv().error(), runtime::TryRecvError::empty);
  // Sixteen bytes make the tag and one is left as payload, so this stream reaches the queue.
  rt.block_on(route_stream_by_tag(transport::testing::memory_source(Bytes(17, 0), true), router));
  EXPECT_TRUE(rx.try_recv());
}

TEST(InFlight, ClaimAndRelease) {
  testing::TempDir tmp;
  FileManifest m;
  m.name = "f";
  m.chunk_size = 67'108'864;
  m.chunk_count = 4;
  // The manifest describes 4 * 67,108,864 = 268,435,456 bytes, but no file data is written: only
  // the journal's marks and the in-flight set matter here.
  m.size = 4 * m.chunk_size;
  auto journal = load_journal_at(tmp.path() / "f", m);
  ASSERT_TRUE(journal_mark(*journal, 1));
  InFlightSet set;
  EXPECT_FALSE(claim_chunk(set, *journal, 1));  // held in the journal
  EXPECT_TRUE(claim_chunk(set, *journal, 2));
  EXPECT_FALSE(claim_chunk(set, *journal, 2));  // in flight
  // Releasing does not mark the chunk in the journal, so chunk 2 can be claimed again, as a chunk
  // that was not completed must be.
  release_chunk(set, 2);
  EXPECT_TRUE(claim_chunk(set, *journal, 2));
}

TEST(ReceiverFeatures, HubDisabledCapabilities) {
  // The stored limits outlive a single test, so they are reset before the first check and again
  // after the last use; otherwise the result would depend on which tests ran earlier.
  signal::reset_session_cells();
  const HubView hub = signalling_hub_view();
  EXPECT_EQ(receiver_features(hub),
            (std::vector<std::string>{"redial", "zstd", "lz4", "cv", "cvlayer", "fec", "st-invite"}));
  EXPECT_EQ(receiver_features(HubView{}),
            (std::vector<std::string>{"redial", "zstd", "lz4", "cv", "cvlayer", "fec", "st-invite"}));
  signal::Limits limits;
  limits.plan = "free";
  // Names are matched by exact case: "fec" and "lz4" go, "CV" leaves "cv" in place, and the
  // remaining five keep their order.
  limits.disabled_caps = {"fec", "lz4", "CV"};
  signal::store_last_limits(limits);
  // `hub` was made before the limits were stored and the list still changes, so the limits are
  // looked up at the time of the call.
  EXPECT_EQ(receiver_features(hub),
            (std::vector<std::string>{"redial", "zstd", "cv", "cvlayer", "st-invite"}));
  signal::reset_session_cells();
  // 32 hex digits give the 16 tag bytes, the last pair 0f being 15; four digits give only two
  // bytes and are refused.
  EXPECT_EQ(stream_tag_from_nonce("000102030405060708090a0b0c0d0e0f").value()[15], 15);
  EXPECT_FALSE(stream_tag_from_nonce("0001"));
}

// A real QUIC link: the sender opens a short stream, a stream of another file and the file's
// own stream; the receiver routes them and its reader completes the file.
TEST(StreamRouter, FileOverARealLink) {
  runtime::Runtime rt{runtime::Runtime::Options{4}};
  auto made = testkit::make_quic_link_pair(rt);
  ASSERT_TRUE(made) << "no QUIC link pair: " << made.error();
  testkit::LinkPair pair = std::move(*made);
  testing::TempDir tmp;

  FileManifest m;
  m.name = "q.bin";
  m.chunk_size = 65536;
  m.chunk_count = 5;
  // Four full chunks and a short fifth: 262,144 + 1,234 = 263,378 bytes, so the reader also has to
  // handle a last chunk below chunk_size.
  m.size = 4 * 65536 + 1234;
  Bytes data(static_cast<std::size_t>(m.size));
  // The fixed seed gives the same bytes on every run.
  std::mt19937 rng(3);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  m.root_hash = core::blake3_hash(data);
  const StreamTag tag = stream_tag_from_nonce("00112233445566778899aabbccddeeff").value();

  auto sink = FolderSink::make(tmp.path());
  // reserve() refuses a destination that is the program's own folder; with none set, the outcome
  // does not depend on where the test binary runs.
  sink->set_program_folder_for_test(std::nullopt);
  // Reserving comes first: load_journal fails for a name that was not reserved.
  ASSERT_TRUE(sink->reserve({"q.bin"}, m));
  auto journal = sink->load_journal({"q.bin"}, m).value();
  auto file = sink->open_fresh({"q.bin"}, data.size()).value();
  auto failure = std::make_shared<FailureSlot>();
  auto done = std::make_shared<DoneSignal>();
  auto progress = make_transfer_progress();
  auto acks = std::make_shared<transport::testing::MemoryRecord>();
  auto control = ControlWriter::make(transport::testing::memory_recorder(acks));

  auto body = [&]() -> boost::asio::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    StreamAcceptor acceptor = spawn_stream_acceptor(ex, pair.listener);
    // The acceptor is already running, but a stream that arrived before this registration would be
    // parked and handed over here, so none is lost.
    auto queue = register_stream_waiter(*acceptor.router, tag);
    auto send = [&]() -> boost::asio::awaitable<void> {
      auto short_stream = (co_await pair.dialer->open_bi()).value();
      (void)co_await testkit::write_and_finish(*short_stream.writer, std::string(15, 'x'));
      // A complete tag that nobody registered: this stream has to end up parked, which is checked
      // once the file is done.
      auto other = (co_await pair.dialer->open_bi()).value();
      (void)co_await testkit::write_and_finish(*other.writer, std::string(16, '\x07'));
      auto s = (co_await pair.dialer->open_bi()).value();
      std::string wire(reinterpret_cast<const char*>(tag.data()), tag.size());
      for (std::uint64_t i = 0; i < 5; ++i) {
        const auto off = i * 65536;
        // For i = 4 the offset is 262,144 and 1,234 bytes remain, so the minimum keeps the span
        // inside `data`.
        std::span<const std::uint8_t> c(data.data() + off, std::min<std::size_t>(65536, data.size() - off));
        auto h = transport::encode_chunk_header(transport::ChunkLayout::Plain, c.size(), i, false,
                                                core::blake3_hash(c));
        // Only the first h.len bytes of the header buffer belong on the wire.
        wire.append(reinterpret_cast<const char*>(h.bytes.data()), h.len);
        wire.append(reinterpret_cast<const char*>(c.data()), c.size());
      }
      (void)co_await testkit::write_and_finish(*s.writer, wire);
    };
    // Sending runs beside the receiving code, since the file's stream has no reader yet and
    // waiting here for the writes to finish could stall on flow control.
    auto sender = runtime::spawn(ex, send());
    auto stream = co_await queue.recv();
    EXPECT_TRUE(stream.has_value());
    // The ASSERT macros use a plain return, which a coroutine does not allow, so the check is an
    // EXPECT followed by co_return.
    if (!stream) co_return;
    ChunkReaderInputs in;
    in.stream = std::move(*stream);
    in.manifest = m;
    in.file = file;
    in.journal = journal;
    in.in_flight = std::make_shared<InFlightSet>();
    in.progress = progress;
    in.control = control;
    in.failure = failure;
    in.done = done;
    auto reader = spawn_chunk_stream_reader(ex, std::move(in));
    auto waiting = done->wait();
    co_await std::move(waiting);
    (void)co_await reader.join();
    (void)co_await sender.join();
    EXPECT_EQ(acceptor.router->parked_count(tag_of(7)), 1u);
    unregister_stream_waiter(*acceptor.router, tag);
  };
  rt.block_on(body());
  EXPECT_FALSE(rt.block_on(failure->get()));
  EXPECT_TRUE(journal_complete(*journal));
  // One control message is recorded for each of the five chunks.
  EXPECT_EQ(testing::control_bodies(*acks).size(), 5u);
  // Hashes the file as stored by the sink, so a chunk written at a wrong offset would show even if
  // its own hash had matched.
  EXPECT_EQ(sink->hash_file_blake3({"q.bin"}, m).value(), m.root_hash);
  journal.reset();
  file.reset();
  pair.reset();
}

// The peer's end of a real link goes away: the acceptor's failed accept ends the queue of the
// file that was waiting for streams.
TEST(StreamRouter, LinkThatEndsClosesTheQueues) {
  runtime::Runtime rt{runtime::Runtime::Options{4}};
  auto made = testkit::make_quic_link_pair(rt);
  ASSERT_TRUE(made) << "no QUIC link pair: " << made.error();
  testkit::LinkPair pair = std::move(*made);
  auto body = [&]() -> boost::asio::awaitable<bool> {
    auto ex = co_await boost::asio::this_coro::executor;
    StreamAcceptor acceptor = spawn_stream_acceptor(ex, pair.listener);
    auto queue = register_stream_waiter(*acceptor.router, tag_of(3));
    pair.dialer->close(0, {});
    // Bounds the wait, so a queue that never ends fails the test instead of hanging it.
    boost::asio::steady_timer limit(ex, std::chrono::seconds(20));
    auto timed_out = limit.async_wait(boost::asio::use_awaitable);
    auto r = co_await runtime::select(runtime::on_recv(queue), runtime::on_await(std::move(timed_out)));
    // Index 0 means the queue answered before the timer; the missing value means it ended and did
    // not deliver a stream.
    co_return r.index() == 0 && !std::get<0>(r);
  };
  EXPECT_TRUE(rt.block_on(body())) << "the queue did not end with the link";
  pair.reset();
}

// The router's acceptor watches the link for the files (router_mode waits on link_ended with the
// router's streams): it is told when the link ends, and not when the acceptor is only stopped.
TEST(StreamRouter, LinkEndIsToldOnlyWhenTheLinkEnds) {
  EXPECT_EQ(StreamRouter().link_ended(), nullptr) << "a router nobody watches a link for";
  runtime::Runtime rt{runtime::Runtime::Options{4}};
  auto made = testkit::make_quic_link_pair(rt);
  ASSERT_TRUE(made) << "no QUIC link pair: " << made.error();
  testkit::LinkPair pair = std::move(*made);
  struct Seen {
    // Both fields start at the failing value, so a body that left one unset could not pass.
    bool stopped_router_ended = true;
    bool live_router_ended = false;
  };
  auto body = [&]() -> boost::asio::awaitable<Seen> {
    auto ex = co_await boost::asio::this_coro::executor;
    Seen seen;
    StreamRouterPtr stopped;
    {
      StreamAcceptor first = spawn_stream_acceptor(ex, pair.listener);
      // This shared pointer keeps the router alive after its acceptor is gone, so its link_ended
      // channel can still be looked at.
      stopped = first.router;
    }  // released: its watch is stopped, the link lives on
    // Leaves time for a wrongly sent notice to arrive; looking at once could miss it.
    boost::asio::steady_timer pause(ex, std::chrono::milliseconds(300));
    co_await pause.async_wait(boost::asio::use_awaitable);
    auto look = stopped->link_ended()->try_recv();
    // Empty means the channel is still open with nothing told; a closed channel counts as a link
    // end.
    seen.stopped_router_ended = look.error() != runtime::TryRecvError::empty;
    // A second acceptor on the same listener: the link must have outlived the first for this one
    // to see it end.
    StreamAcceptor live = spawn_stream_acceptor(ex, pair.listener);
    pair.dialer->close(0, {});
    boost::asio::steady_timer limit(ex, std::chrono::seconds(20));
    auto timed_out = limit.async_wait(boost::asio::use_awaitable);
    auto r = co_await runtime::select(runtime::on_recv(*live.router->link_ended()),
                                      runtime::on_await(std::move(timed_out)));
    // The end of the link shows as the channel closing without a value, before the 20-second
    // limit.
    seen.live_router_ended = r.index() == 0 && !std::get<0>(r);
    co_return seen;
  };
  const Seen seen = rt.block_on(body());
  EXPECT_FALSE(seen.stopped_router_ended) << "a stopped acceptor told of a link end";
  EXPECT_TRUE(seen.live_router_ended) << "the link's end was not told";
  pair.reset();
}

}  // namespace
}  // namespace nilvo::agent

// The signalling client against a scripted local WebSocket server: join, dispatch, queues,
// keep-alive, writer end, dial errors, TLS, bearer-token trust.
#include "signal/cells.hpp"
#include "runtime/events.hpp"
#include "signal/client.hpp"
#include "signal/dial.hpp"
#include "signal/hub_check.hpp"
#include "signal/send.hpp"
#include "signal/tag_inbox.hpp"
#include "signal/trust.hpp"
#include "signal/writer.hpp"
#include "signal/tests/support/test_hub.hpp"

#include "runtime/runtime.hpp"
#include "runtime/tests/support/co_assert.hpp"
#include "runtime/timer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>

#include <gtest/gtest.h>

#include <cstdlib>

namespace nilvo::signal {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::TestHub;
using testing::TestSession;
using Json = nlohmann::json;

// GCC 12 mishandles temporaries with destructors in a full-expression that suspends: every
// co_await below stands alone in a declaration or statement.

// The next data message's text, or "<end>" when the stream ended.
asio::awaitable<std::string> next_data(TestSession& s) {
  // Folds the end of the stream into a plain string, so a test can compare either outcome with one
  // EXPECT_EQ. Text and binary messages look alike here; a test that cares reads the message
  // itself and checks its binary flag.
  auto m = co_await s.read();
  if (!m) co_return std::string("<end>");
  co_return std::move(m->data);
}

// Reads until the stream ends.
asio::awaitable<void> drain(TestSession& s) {
  // The messages are thrown away. What counts is that a read stays pending, since pings and the
  // closing handshake are dealt with while the session reads; tests spawn this loop beside their
  // own work for that reason.
  for (;;) {
    auto m = co_await s.read();
    if (!m) co_return;
  }
}

using runtime::sleep_for;

// Runs the client and the scripted hub on one runtime, and before each test clears the
// process-wide state they depend on: session and plan cells, token, token provider, added TLS
// roots and the trusted-hosts variable. Without that, a token or root set by one test would change
// the dial of the next. The helpers hand a test both ends of a live connection, either as a
// finished client or as raw halves.
class SignalClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_session_cells();
    clear_plan_cell();
    signal_cell_set(std::nullopt);
    signal_set_token_provider(nullptr);
    signal_set_extra_roots("");
    ::unsetenv("NILVO_SIGNAL_TRUSTED_HOSTS");
  }

  template <class T>
  T run(asio::awaitable<T> work) {
    // Blocks until the coroutine has finished. The tests rely on this: they pass the result of
    // calling a temporary lambda that captures by reference, and that lambda lives only until the
    // end of the full expression, while the coroutine still reads its captures through it.
    return rt_.block_on(std::move(work));
  }

  // Connects a client to `hub` and returns both ends.
  asio::awaitable<std::pair<SignalClient, TestSession>> connect(TestHub& hub, std::string url,
                                                                ConnectOptions opts = {},
                                                                bool fanout = false) {
    // The accept has to be running before the client dials. The dial waits for the hub's side of
    // the handshake, so awaiting the two one after the other would never finish.
    auto accepting = runtime::spawn(ex(), hub.accept());
    auto connecting = signal_connect(std::move(url), "ROOM", Role::Sender, fanout, opts);
    auto client = co_await std::move(connecting);
    EXPECT_TRUE(client) << (client ? "" : client.error());
    auto session = co_await accepting.join();
    // One dereference unwraps the result of the join, the other the session that accept produced;
    // the session is then moved out, so the caller owns both ends.
    std::pair<SignalClient, TestSession> both{std::move(*client), std::move(**session)};
    co_return both;
  }

  // A dialled connection split into its halves, and the hub's end of it.
  struct RawConnection {
    WsReadHalf read;
    WsWriteHalf write;
    std::shared_ptr<TestSession> session;  // null when the dial failed
  };
  asio::awaitable<RawConnection> open_raw(TestHub& hub) {
    auto accepting = runtime::spawn(ex(), hub.accept());
    auto dialing = signal_dial(hub.url());
    auto socket = co_await std::move(dialing);
    EXPECT_TRUE(socket);
    if (!socket) co_return RawConnection{};
    auto accepted = co_await accepting.join();
    auto [read, write] = split(std::move(*socket));
    co_return RawConnection{std::move(read), std::move(write), std::move(*accepted)};
  }

  // The test's ends of a running tag reader. The task is kept beside the receivers because
  // dropping it would stop the reader before the test has read its results.
  struct TagSubscription {
    runtime::Receiver<TagEvent> events;
    runtime::OneshotReceiver<Limits> first_limits;
    runtime::Task<void> reader;
  };
  TagSubscription start_tag_reader(WsReadHalf read) {
    auto [tx, rx] = runtime::unbounded_channel<TagEvent>();
    auto [ltx, lrx] = runtime::oneshot<Limits>();
    // The executor is fetched before the next line moves the read half away. Function arguments
    // have no fixed order of evaluation, so asking for it inside the spawn call could use a half
    // that is already moved from.
    auto strand = read.executor();
    auto reader = runtime::spawn(strand, tag_sub_reader_task(std::move(read), std::move(tx), std::move(ltx)));
    return TagSubscription{std::move(rx), std::move(lrx), std::move(reader)};
  }

  asio::any_io_executor ex() { return rt_.executor(); }

  runtime::Runtime rt_{runtime::Runtime::Options{4}};
};

TEST_F(SignalClientTest, JoinIsTheFirstFrameAndTokenGoesToLoopback) {
  signal_cell_set("tok");
  run([&]() -> asio::awaitable<void> {
    TestHub hub(ex());
    auto connecting = connect(hub, "ws://localhost:" + std::to_string(hub.port()) + "/ws?x=1");
    auto [client, session] = co_await std::move(connecting);
    EXPECT_EQ(session.request()[boost::beast::http::field::authorization], "Bearer tok");
    EXPECT_EQ(session.request().target(), "/ws?x=1");
    // Beast returns an empty string for a field that is not there, so this holds when the client
    // sends no User-Agent.
    EXPECT_EQ(session.request()[boost::beast::http::field::user_agent], "");
    auto first = co_await session.read();
    EXPECT_EQ(first->data,
              R"({"type":"join","code":"ROOM","role":"sender","payload":{"allowFanout":false,"appVersion":"0.27.2","code":"ROOM","platform":"linux","role":"sender","sigRev":1,"wireRev":1}})");
    EXPECT_FALSE(first->binary);
    // Sends through the client and a sender keep their order.
    auto sender = client.make_sender();
    // 32 zero bytes encode to 44 characters: ten full groups of three bytes give 40, and the last
    // two bytes give "AAA=".
    std::array<std::uint8_t, 32> commit{};
    EXPECT_TRUE(encode_sas_commit(sender, commit));
    EXPECT_TRUE(encode_sas_commit(sender, commit, std::pair{std::string("ice"), 2u}));
    // The empty offer shows what prepare_offer adds: the capability list and the wire revision
    // numbers appear in the expected frame although nothing was set here.
    EXPECT_TRUE(offer_envelope(sender, Offer{}));
    EXPECT_TRUE(encode_stats(client, Stats{}));
    // The length is given because a string built from the bare literal would stop at its leading
    // zero byte and be empty.
    EXPECT_TRUE(sender.push(WsMessage::bytes(std::string("\0\1", 2))));
    // The comparison is byte for byte. Inside a payload the keys are sorted, as nlohmann::json
    // keeps its objects, which is why "epoch" stands before "phase".
    const char* want[] = {
        R"({"type":"sasCommit","code":"ROOM","role":"sender","payload":{"commit":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}})",
        R"({"type":"sasCommit","code":"ROOM","role":"sender","payload":{"commit":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","epoch":2,"phase":"ice"}})",
        R"({"type":"offer","code":"ROOM","role":"sender","payload":{"caps":["redial","fec","cv","cvlayer","st-invite"],"fingerprint":"","pwd":"","ufrag":"","wire_min":1,"wire_rev":1}})",
        R"({"type":"stats","code":"ROOM","role":"sender","payload":{"bytes":0}})",
    };
    for (const char* w : want) {
      auto got = co_await next_data(session);
      EXPECT_EQ(got, w);
    }
    auto bin = co_await session.read();
    EXPECT_TRUE(bin->binary);
    EXPECT_EQ(bin->data, std::string("\0\1", 2));
  }());
}

// Plays one long script of good and malformed messages and compares the complete list of events,
// so a message that should be ignored but produces an event fails the test as surely as a lost
// one. Messages that update stored state instead of producing an event are checked afterwards
// through the accessors.
TEST_F(SignalClientTest, InboundDispatch) {
  // A known plan is stored first, so that the limits message with an empty plan further down can
  // be seen to leave it unchanged.
  session_cell_set("premium", 5);
  run([&]() -> asio::awaitable<void> {
    TestHub hub(ex());
    auto connecting = connect(hub, hub.url());
    auto [client, session] = co_await std::move(connecting);
    // Both commitments encode to 44 characters, 31 bytes ending in "==" and 32 bytes in "=", so
    // the text length does not tell them apart. Only the decoded length does, and the 31-byte one
    // must yield no event.
    std::string commit31 = core::base64_encode(core::Bytes(31, 1));
    std::string commit32 = core::base64_encode(core::Bytes(32, 1));
    const std::string script[] = {
        "not json",
        R"({"type":"Offer","code":""})",
        R"({"type":"turn","code":"R","payload":{"urls":["turn:a"],"username":"u1","credential":"c1"}})",
        R"({"type":"turn","code":"R","payload":{"urls":["turn:b"],"username":"u2","credential":"c2"}})",
        R"({"type":"turn","code":"R","payload":{"urls":["turn:c"],"username":"u3"}})",
        R"({"type":"limits","code":"","payload":{"plan":"","maxBytes":7,"disabledCaps":["fec"]}})",
        R"({"type":"error","code":"R","payload":{"message":"old","code":"upgradeRequired","minApp":"9","updateUrl":"u"}})",
        R"({"type":"error","code":"R","payload":{"message":"m2","code":"UpgradeRequired"}})",
        R"({"type":"error","code":"R"})",
        R"({"type":"answer","code":"R","payload":{"ufrag":"u","pwd":"p","fingerprint":"f"}})",
        R"({"type":"offer","code":"R","payload":{"ufrag":"u","pwd":"p","fingerprint":"f"}})",
        R"({"type":"offer","code":"R","payload":{"ufrag":"u"}})",
        R"({"type":"candidate","code":"R","payload":["c1"]})",
        R"({"type":"candidate","code":"R","payload":["c1","c2"]})",
        R"({"type":"candidate","code":"R","payload":"c1"})",
        R"({"type":"fingerprint","code":"R","payload":{"fingerprint":"ff"}})",
        R"({"type":"sasCommit","code":"R","payload":{"commit":")" + commit31 + R"("}})",
        R"({"type":"sasCommit","code":"R","payload":{"commit":"not base64"}})",
        R"({"type":"sasCommit","code":"R","payload":{"commit":")" + commit32 + R"(","epoch":7}})",
        R"({"type":"sasCommit","code":"R","payload":{"commit":")" + commit32 + R"(","phase":"ice","epoch":2}})",
        R"({"type":"relayData","code":"R","payload":{"data":"AAECAw=="}})",
        R"({"type":"relayData","code":"R","payload":{"data":"AAECAw"}})",
        R"({"type":"assign","code":"R","payload":{"room":"R-2"}})",
        R"({"type":"tagEvent","code":"","payload":{"kind":"message","body":"hi"}})",
        R"({"type":"join","code":"R","role":"sender"})",
        R"({"type":"peerJoined","code":"R"})",
        R"({"type":"bye","code":"R","payload":{"whatever":1}})",
    };
    for (const auto& s : script) co_await session.send_text(s);
    // Binary frames carry relayed bytes with no envelope. Even the empty one must arrive, as a
    // RelayData event with no data.
    co_await session.send_binary("");
    co_await session.send_binary("xyz");
    // Closing ends the client's stream, which is what lets the receive loop below stop.
    co_await session.close();

    std::array<std::uint8_t, 32> c32{};
    c32.fill(1);
    Offer ufp;
    ufp.ufrag = "u";
    ufp.pwd = "p";
    ufp.fingerprint = "f";
    // The 27 text messages yield 14 events and the two binary frames two more. An answer and an
    // offer both arrive as event::Offer, a missing error payload gives an empty message, and an
    // epoch without a phase (the 7 in the script) gives no Phase at all. Three candidate messages
    // leave a single event.
    std::vector<SignalEvent> want{
        event::Error{"old"},
        event::Error{"m2"},
        event::Error{""},
        event::Offer{ufp},
        event::Offer{ufp},
        event::Candidate{"c1"},
        event::Fingerprint{"ff"},
        event::SasCommit{c32, std::nullopt, std::nullopt},
        event::SasCommit{c32, event::Phase{"ice", 2}, std::nullopt},
        event::RelayData{{0, 1, 2, 3}},
        event::Assign{"R-2"},
        event::TagEvent{TagEvent{"message", "", "", {}, 0, "", "", 0, "hi"}},
        event::PeerJoined{},
        event::Bye{},
        event::RelayData{{}},
        event::RelayData{{'x', 'y', 'z'}},
    };
    std::vector<SignalEvent> got;
    while (auto ev = co_await signal_recv(client)) got.push_back(std::move(*ev));
    EXPECT_EQ(got, want);
    // The end is sticky.
    auto after_end = co_await signal_recv(client);
    EXPECT_FALSE(after_end);

    // The receive loop has already seen the end of the stream, so the reader is through the whole
    // script and these values are final. The third turn message has no credential and therefore
    // does not replace the second.
    EXPECT_EQ(turn_config(client), (TurnConfig{{"turn:b"}, "u2", "c2"}));
    EXPECT_EQ(client.limits()->max_bytes, 7u);
    EXPECT_EQ(disabled_caps(), std::vector<std::string>{"fec"});
    EXPECT_EQ(session_cell_get(), (PlanCell{"premium", 5}));  // empty plan leaves it alone
    // Only the exact code "upgradeRequired" is recorded. The later error spelled "UpgradeRequired"
    // still becomes an event but does not overwrite this one.
    EXPECT_EQ(upgrade_required_info(), (SignalError{"old", "upgradeRequired", "9", "u"}));

    // Events given back come first, in the order given back.
    requeue_event(client, event::Bye{});
    requeue_event(client, event::Assign{"a"});
    // Requeued events are delivered although the stream has ended, and once they are used up the
    // end is reported again.
    auto e1 = co_await signal_recv(client);
    auto e2 = co_await signal_recv(client);
    auto e3 = co_await signal_recv(client);
    EXPECT_EQ(e1, SignalEvent(event::Bye{}));
    EXPECT_EQ(e2, SignalEvent(event::Assign{"a"}));
    EXPECT_FALSE(e3);
  }());
}

// Pins the limit from both sides: 65536 bytes still arrive as an event, one byte more ends the
// connection. The two sizes go out back to back, so the first also shows that a message received
// before the failure is not lost.
TEST_F(SignalClientTest, MessageSizeLimit) {
  run([&]() -> asio::awaitable<void> {
    TestHub hub(ex());
    auto connecting = connect(hub, hub.url());
    auto [client, session] = co_await std::move(connecting);
    std::string fits(65536, 'a'), too_big(65537, 'b');
    co_await session.send_binary(fits);
    co_await session.send_binary(too_big);
    auto reading = runtime::spawn(ex(), drain(session));  // answers the client's close
    auto first = co_await signal_recv(client);
    CO_ASSERT(first);
    EXPECT_EQ(std::get<event::RelayData>(*first).data.size(), 65536u);
    auto end = co_await signal_recv(client);
    EXPECT_FALSE(end);  // the oversized message ends the reader
    // The drain task holds a reference to the session. Aborting it is not enough; the join makes
    // sure it has stopped before the session is destroyed at the end of this scope.
    reading.abort();
    co_await reading.join();
  }());
}

TEST_F(SignalClientTest, KeepAlivePingsAfterEachPeriodNotAtStart) {
  run([&]() -> asio::awaitable<void> {
    TestHub hub(ex());
    // Taken before the connection exists, so the time measured to the first ping includes the
    // dial. The check below is only a lower bound, and a slow dial cannot make it fail.
    auto start = std::chrono::steady_clock::now();
    auto connecting = connect(hub, hub.url(), ConnectOptions{.keep_alive = 150ms});
    auto [client, session] = co_await std::move(connecting);
    auto reading = runtime::spawn(ex(), drain(session));
    // 520 ms lies between the third ping at 450 ms and the fourth at 600 ms. The check accepts two
    // as well, which leaves room for a connection or timer that runs late.
    co_await sleep_for(520ms);
    auto pings = session.pings();
    // Due at 150, 300 and 450 ms: never more than three, none before the first period.
    CO_ASSERT(pings.size() >= 2 && pings.size() <= 3);
    EXPECT_GE(pings[0] - start, 150ms);
    reading.abort();
    co_await reading.join();
  }());
}

TEST_F(SignalClientTest, DroppedClientStopsItsTasksWithoutCloseFrame) {
  run([&]() -> asio::awaitable<void> {
    TestHub hub(ex());
    auto connecting = connect(hub, hub.url());
    auto [client, session] = co_await std::move(connecting);
    // The sender is made first because it has to outlive the client: it is the handle through
    // which the test notices that the writer has ended.
    auto sender = client.make_sender();
    { auto gone = std::move(client); }
    std::expected<void, std::string> r;
    // The tasks stop some time after the client is dropped, so sends may still be queued at first.
    // The loop allows about one second (200 tries, 5 ms apart) and leaves at the first refusal.
    for (int i = 0; i < 200; ++i) {
      r = sender.send(MsgType::Bye, std::nullopt);
      if (!r) break;
      co_await sleep_for(5ms);
    }
    CO_ASSERT(!(r));
    EXPECT_EQ(r.error(), "signal: connection closed");
    // The hub sees the join (maybe), then the end of the stream without a close frame.
    co_await drain(session);
    // This is the difference from a writer whose queue ends: there the peer gets a close frame,
    // here the connection just stops.
    EXPECT_FALSE(session.got_close());
  }());
}

// Drives the writer task alone, with no client or reader around it, to show that it empties its
// queue before closing the connection.
TEST_F(SignalClientTest, WriterClosesWhenItsQueueEnds) {
  run([&]() -> asio::awaitable<void> {
    TestHub hub(ex());
    auto opening = open_raw(hub);
    auto raw = co_await std::move(opening);
    CO_ASSERT(raw.session);
    auto& session = *raw.session;
    auto [tx, rx] = runtime::unbounded_channel<WsMessage>();
    // Fetched before the write half is moved into the task on the next line.
    auto strand = raw.write.executor();
    auto writer = runtime::spawn(strand, signal_writer_task(std::move(raw.write), std::move(rx)));
    EXPECT_TRUE(tx.try_send(WsMessage::text("a")));
    EXPECT_TRUE(tx.try_send(WsMessage::text("b")));
    // Drops the only sending end. The two messages already queued must still be written; after
    // them the queue reports its end and the writer closes the connection.
    tx.reset();
    auto a = co_await next_data(session);
    auto b = co_await next_data(session);
    auto end = co_await next_data(session);
    EXPECT_EQ(a, "a");
    EXPECT_EQ(b, "b");
    EXPECT_EQ(end, "<end>");
    EXPECT_TRUE(session.got_close());
    // The task is not aborted anywhere, so a good join result means that it returned by itself.
    auto joined = co_await writer.join();
    EXPECT_TRUE(joined);
  }());
}

TEST_F(SignalClientTest, WriterStopsAtAFailedWriteAndRefusesLaterSends) {
  run([&]() -> asio::awaitable<void> {
    TestHub hub(ex());
    auto connecting = connect(hub, hub.url(), ConnectOptions{.keep_alive = 50ms});
    auto [client, session] = co_await std::move(connecting);
    session.drop();
    std::expected<void, std::string> r;
    // A write to a connection the peer has dropped can still succeed, because the system takes the
    // bytes into its buffer. The test therefore keeps sending for about two seconds (400 tries, 5
    // ms apart) until a write has failed and the queue refuses.
    for (int i = 0; i < 400 && r; ++i) {
      r = client.send(MsgType::Stats, stats_payload({}));
      co_await sleep_for(5ms);
    }
    CO_ASSERT(!(r));
    EXPECT_EQ(r.error(), "signal: connection closed");
  }());
}

TEST_F(SignalClientTest, DialFailures) {
  run([&]() -> asio::awaitable<void> {
    TestHub hub(ex());
    struct Case {
      unsigned refuse;
      std::string want;
    } cases[] = {
        {401, std::string(kSignalUnauthorizedText)},
        {403, "signal dial: HTTP error: 403 Forbidden"},
    };
    for (const auto& c : cases) {
      // Plants limits from an imaginary earlier connection. Without them the last check of this
      // loop would pass even if the dial cleared nothing.
      Limits held;
      held.plan = "x";
      store_last_limits(held);
      auto accepting = runtime::spawn(ex(), hub.accept(c.refuse));
      auto connecting = signal_connect(hub.url(), "R", Role::Receiver);
      auto r = co_await std::move(connecting);
      // Ends this round's accept before the next case starts another one on the same hub.
      co_await accepting.join();
      CO_ASSERT(!(r));
      EXPECT_EQ(r.error(), c.want);
      EXPECT_FALSE(last_limits());  // emptied before the dial, also when it fails
    }
    // A closed port: the attempt's own text.
    asio::ip::tcp::acceptor closed(ex(), {asio::ip::make_address("127.0.0.1"), 0});
    // Binding to port 0 lets the system choose a free port. After the close nothing listens there,
    // so the dial is refused at once and no fixed port number is needed.
    auto port = std::to_string(closed.local_endpoint().port());
    closed.close();
    struct Text {
      std::string url;
      std::string want;
    } texts[] = {
        {"ws://127.0.0.1:" + port + "/ws", "signal dial 127.0.0.1:" + port + ": Connection refused"},
        {"ws://[::ffff:127.0.0.1]:" + port + "/ws",
         "signal dial [::ffff:127.0.0.1]:" + port + ": Connection refused"},
        {"not a url", "signal dial: bad url: "},
        {"ws:///path", "signal dial: bad url: no host"},
        {"http://127.0.0.1:" + std::to_string(hub.port()) + "/",
         "signal dial: URL error: unsupported URL scheme: http"},
    };
    for (const auto& t : texts) {
      auto dialing = signal_dial(t.url);
      auto r = co_await std::move(dialing);
      CO_ASSERT(!(r));
      // A wanted text that ends in ": " is checked as a prefix only, because what follows is the
      // URL parser's own wording.
      if (t.want.ends_with(": ")) {
        EXPECT_TRUE(r.error().starts_with(t.want)) << r.error();
      } else {
        EXPECT_EQ(r.error(), t.want);
      }
    }
  }());
}

// A listener that accepts TCP and never answers: the opening handshake gives up at its limit,
// plain and over TLS, with the dial's time-out text.
TEST_F(SignalClientTest, SilentListenerEndsTheDialAtTheHandshakeLimit) {
  // The limit is shown in whole seconds, rounded up: 1500 ms reads as 2 s, 10000 ms stays 10 s,
  // and the 400 ms used below reads as 1 s.
  EXPECT_EQ(handshake_timeout_error(1500ms), "signal dial: the hub did not answer the opening handshake within 2 s");
  EXPECT_EQ(handshake_timeout_error(10000ms), "signal dial: the hub did not answer the opening handshake within 10 s");
  run([&]() -> asio::awaitable<void> {
    asio::ip::tcp::acceptor silent(ex(), {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = std::to_string(silent.local_endpoint().port());
    // Keeps the accepted sockets open for the whole test. If they were closed, the client would
    // see the connection end instead of silence, and the time limit would not be what stops the
    // dial.
    std::vector<asio::ip::tcp::socket> held;
    // The lambda takes its objects as parameters rather than captures, so the spawned coroutine
    // does not depend on the lambda object. The acceptor and the vector outlive it because each
    // round joins the task.
    auto accept_into = [](asio::ip::tcp::acceptor& a, std::vector<asio::ip::tcp::socket>& out) -> asio::awaitable<void> {
      auto socket = co_await a.async_accept(asio::use_awaitable);
      out.push_back(std::move(socket));
    };
    for (const std::string scheme : {"ws", "wss"}) {
      auto accepting = runtime::spawn(ex(), accept_into(silent, held));
      const auto start = std::chrono::steady_clock::now();
      auto dialing = signal_dial(scheme + "://127.0.0.1:" + port + "/ws", 400ms);
      auto r = co_await std::move(dialing);
      co_await accepting.join();
      CO_ASSERT(!r);
      EXPECT_EQ(r.error(), "signal dial: the hub did not answer the opening handshake within 1 s") << scheme;
      // A loose upper bound: it proves that the 400 ms limit given here was applied, while leaving
      // a slow machine plenty of time.
      EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << scheme;
    }
  }());
}

// One dial tells what an address answers: a hub takes the WebSocket or asks for a sign-in (401
// with its plain reason); a server that refuses the upgrade otherwise, or answers 401 with a page
// of its own (a web server's token gate), is no hub; a closed port or silence is no answer.
TEST_F(SignalClientTest, AHubCheckTellsAHubFromAnotherServer) {
  run([&]() -> asio::awaitable<void> {
    TestHub hub(ex());
    // A refuse value of 0 lets the hub accept the WebSocket; another value is the HTTP status it
    // answers with instead.
    struct Case {
      unsigned refuse;
      HubAnswerKind want;
    } cases[] = {{0, HubAnswerKind::Hub}, {401, HubAnswerKind::SignInRequired}, {404, HubAnswerKind::NotAHub}};
    for (const auto& c : cases) {
      auto accepting = runtime::spawn(ex(), hub.accept(c.refuse));
      auto checking = check_hub_address(hub.url());
      auto answer = co_await std::move(checking);
      co_await accepting.join();
      EXPECT_EQ(answer.kind, c.want) << c.refuse << " " << answer.error;
    }
    // A web page's own 401.
    asio::ip::tcp::acceptor page(ex(), {asio::ip::make_address("127.0.0.1"), 0});
    const auto page_port = std::to_string(page.local_endpoint().port());
    auto answer_page = [](asio::ip::tcp::acceptor& a) -> asio::awaitable<void> {
      auto socket = co_await a.async_accept(asio::use_awaitable);
      std::string request(4096, '\0');
      // The request is read and ignored before the reply goes out. Closing a socket that still has
      // unread input can reset the connection, and the client might then lose the answer.
      auto [rec, n] = co_await socket.async_read_some(asio::buffer(request), asio::as_tuple(asio::use_awaitable));
      (void)rec;
      (void)n;
      // The declared length matches the body: "<p>token</p>" has 12 characters and the line feed
      // makes 13.
      const std::string reply =
          "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 13\r\n"
          "Connection: close\r\n\r\n<p>token</p>\n";
      co_await asio::async_write(socket, asio::buffer(reply), asio::use_awaitable);
    };
    auto serving = runtime::spawn(ex(), answer_page(page));
    auto checking = check_hub_address("ws://127.0.0.1:" + page_port + "/ws");
    auto answer = co_await std::move(checking);
    co_await serving.join();
    // The status is the same 401 that meant SignInRequired above. The page in the body makes the
    // difference, so the check must look past the status code.
    EXPECT_EQ(answer.kind, HubAnswerKind::NotAHub) << answer.error;
    EXPECT_EQ(answer.error, "signal dial: HTTP error: 401 Unauthorized");
    // A closed port.
    asio::ip::tcp::acceptor closed(ex(), {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = std::to_string(closed.local_endpoint().port());
    closed.close();
    auto refused = check_hub_address("ws://127.0.0.1:" + port + "/ws");
    answer = co_await std::move(refused);
    EXPECT_EQ(answer.kind, HubAnswerKind::NoAnswer);
    EXPECT_EQ(answer.error, "signal dial 127.0.0.1:" + port + ": Connection refused");
  }());
}

TEST_F(SignalClientTest, TcpAttemptsAreStaggeredAndOrdered) {
  using asio::ip::make_address;
  using Ep = asio::ip::tcp::endpoint;
  // These addresses come from the ranges reserved for documentation. They are only sorted and
  // printed here; the one connection below goes to loopback.
  Ep a1{make_address("192.0.2.1"), 1}, a2{make_address("192.0.2.2"), 1}, b1{make_address("2001:db8::1"), 1},
      b2{make_address("2001:db8::2"), 1}, b3{make_address("2001:db8::3"), 1};
  // IPv6 leads even when the input starts with IPv4, then the families take turns. In the second
  // case IPv4 runs out after a1, so b2 and b3 follow in their input order.
  EXPECT_EQ(order_addresses({a1, b1, a2}), (std::vector<Ep>{b1, a1, a2}));
  EXPECT_EQ(order_addresses({b1, b2, b3, a1}), (std::vector<Ep>{b1, a1, b2, b3}));
  EXPECT_EQ(endpoint_text(b1), "[2001:db8::1]:1");
  run([&]() -> asio::awaitable<void> {
    TestHub hub(ex());
    auto start = std::chrono::steady_clock::now();
    // The hub's port answers at once, so the 500 ms checked below can only come from the delay
    // that an attempt with index 2 waits before it starts.
    auto connecting = signal_tcp_connect(Ep{make_address("127.0.0.1"), hub.port()}, 2);
    auto s = co_await std::move(connecting);
    EXPECT_TRUE(s);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
  }());
}

// Dials the same TLS hub twice, before and after its certificate is added as a root. The first
// failure shows that verification is on, the second dial that the added root is what makes it
// pass.
TEST_F(SignalClientTest, TlsVerifiesAgainstTheAddedRoot) {
  auto cert = testing::make_test_cert();
  run([&]() -> asio::awaitable<void> {
    TestHub hub(ex(), testing::make_server_tls(cert));
    {
      auto accepting = runtime::spawn(ex(), hub.accept());
      auto dialing = signal_dial(hub.url());
      auto r = co_await std::move(dialing);
      CO_ASSERT(!(r));
      EXPECT_TRUE(r.error().starts_with("signal dial: ")) << r.error();
      EXPECT_NE(r.error().find("certificate verify failed"), std::string::npos) << r.error();
      // The client has given up on the handshake, so this accept has no session to deliver; the
      // next one is started by connect.
      accepting.abort();
    }
    // Set between two dials in one process, so the test also requires that a new dial picks up the
    // current roots and does not keep those of the first.
    signal_set_extra_roots(cert.cert_pem);
    auto connecting = connect(hub, hub.url());
    auto [client, session] = co_await std::move(connecting);
    auto join = co_await next_data(session);
    EXPECT_TRUE(join.starts_with(R"({"type":"join")"));
    co_await session.send_text(R"({"type":"peerJoined","code":"ROOM"})");
    auto ev = co_await signal_recv(client);
    EXPECT_EQ(ev, SignalEvent(event::PeerJoined{}));
  }());
}

// --- bearer token and trust ----------------------------------------------------------------

TEST_F(SignalClientTest, TrustRule) {
  ::setenv("NILVO_SIGNAL_TRUSTED_HOSTS", " Hub.Example.ORG \xE3\x80\x80,,2001:db8::9,[2001:db8::8],", 1);
  struct Case {
    std::string url;
    bool trusted;
  } cases[] = {
      {"ws://localhost:1/ws", true},          {"ws://LOCALHOST/ws", true},
      {"ws://[::1]:9/ws", true},              {"wss://127.0.0.1/ws", true},
      {"ws://127.9.8.7/ws", true},            {"ws://127.1/ws", false},
      {"ws://[::ffff:127.0.0.1]/ws", false},  {"wss://hub.example.org:444/ws", true},
      {"ws://hub.example.org/ws", false},     {"wss://sub.hub.example.org/ws", false},
      {"wss://example.org/ws", false},        {"wss://[2001:db8::9]/ws", true},
      {"wss://[2001:db8::8]/ws", false},      {"wss:///ws", false},
      {std::string("wss://") + *default_hub_host() + "/ws", true},
      {std::string("WSS://") + *alternate_hub_host() + ":1/ws", false},
      {std::string("ws://") + *default_hub_host() + "/ws", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_trusted_signal_url(c.url), c.trusted) << c.url;
  EXPECT_EQ(parse_trusted_hosts(" A ,b,\t,"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(parse_trusted_hosts(std::nullopt).empty());
  EXPECT_EQ(signal_token_get(), std::nullopt);
  // An empty token is still a token and gives "Bearer " with nothing after it. A tab and bytes
  // from 0x80 up may stand in a header value; a line feed or 0x7f yields no header at all.
  signal_cell_set("");
  EXPECT_EQ(signal_token_get(), "Bearer ");
  signal_cell_set("a\tb\x80");
  EXPECT_EQ(signal_token_get(), "Bearer a\tb\x80");
  signal_cell_set("a\nb");
  EXPECT_EQ(signal_token_get(), std::nullopt);
  signal_cell_set(std::string("a\x7f"));
  EXPECT_EQ(signal_token_get(), std::nullopt);
}

TEST_F(SignalClientTest, UntrustedHubGetsNoTokenAndAWarningWithoutCredentials) {
  signal_cell_set("secret-token");
  run([&]() -> asio::awaitable<void> {
    TestHub hub(ex());
    // The IPv4-mapped address reaches the local hub but is not loopback to the trust rule, so the
    // untrusted path can be tested without leaving the machine. The user info and the query are
    // there to show that the warning repeats neither.
    std::string url =
        "ws://user:pa55@[::ffff:127.0.0.1]:" + std::to_string(hub.port()) + "/ws?key=k3y";
    // Has to exist before the dial, since the warning is raised while connecting.
    runtime::EventRecorder recorder;
    auto connecting = connect(hub, url);
    auto [client, session] = co_await std::move(connecting);
    std::string err = recorder.text();
    EXPECT_EQ(err, "[signal] refusing to attach bearer token to untrusted or cleartext signal URL "
                   "(ws://[::ffff:127.0.0.1]:" + std::to_string(hub.port()) +
                   "/ws): dialing without Authorization. Set NILVO_SIGNAL_TRUSTED_HOSTS to allow "
                   "a self-hosted wss:// server.\n");
    EXPECT_FALSE(session.request().count(boost::beast::http::field::authorization));
    // The query is still sent to the hub unchanged; it is only kept out of the warning.
    EXPECT_EQ(session.request().target(), "/ws?key=k3y");
  }());
  // No token and no provider: no warning.
  signal_cell_set(std::nullopt);
  run([&]() -> asio::awaitable<void> {
    TestHub hub(ex());
    runtime::EventRecorder recorder;
    auto connecting = connect(hub, "ws://[::ffff:127.0.0.1]:" + std::to_string(hub.port()) + "/ws");
    auto [client, session] = co_await std::move(connecting);
    EXPECT_EQ(recorder.text(), "");
  }());
}

TEST_F(SignalClientTest, ProviderTokenIsStoredAndTheCellIsTheFallback) {
  // Each case sets the cell and the provider, connects once, then checks the header the hub
  // received and what the cell holds afterwards. A provider that yields a token overwrites the
  // cell; one that yields none leaves the cell's own token in use.
  struct Case {
    const char* what;
    std::optional<std::string> provided;  // nullopt: provider yields none
    bool install;
    std::optional<std::string> cell;
    std::optional<std::string> header;
    std::optional<std::string> cell_after;
  } cases[] = {
      {"provider token", "p1", true, std::nullopt, "Bearer p1", "p1"},
      {"provider none, cell", std::nullopt, true, "c1", "Bearer c1", "c1"},
      {"provider none, empty cell", std::nullopt, true, std::nullopt, std::nullopt, std::nullopt},
      {"provider token with line feed", "a\nb", true, "c1", std::nullopt, "a\nb"},
      // The hub's HTTP parser drops the trailing blank of "Bearer " (optional white space).
      {"no provider, empty token", std::nullopt, false, "", "Bearer", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    signal_cell_set(c.cell);
    if (c.install) {
      // The provider captures its own copy of the value and so does not depend on the loop's
      // current case.
      auto provided = c.provided;
      signal_set_token_provider([provided]() -> asio::awaitable<std::optional<std::string>> {
        co_return provided;
      });
    } else {
      // The provider of the previous case stays installed until it is replaced, so a case without
      // one has to clear it.
      signal_set_token_provider(nullptr);
    }
    run([&]() -> asio::awaitable<void> {
      TestHub hub(ex());
      runtime::EventRecorder recorder;
      auto connecting = connect(hub, hub.url());
      auto [client, session] = co_await std::move(connecting);
      EXPECT_EQ(recorder.text(), "");
      auto it = session.request().find(boost::beast::http::field::authorization);
      std::optional<std::string> header;
      // Kept as an optional so that a header which was not sent differs from one sent with an
      // empty value.
      if (it != session.request().end()) header = std::string(it->value());
      EXPECT_EQ(header, c.header);
    }());
    // In the line feed case the provider's token is stored although no header can be made from it.
    // The cell then counts as set, while signal_token_get and bearer_header_value both yield
    // nothing.
    EXPECT_EQ(signal_cell_has_token(), c.cell_after.has_value());
    if (c.cell_after) {
      EXPECT_EQ(signal_token_get(), bearer_header_value(*c.cell_after));
    }
  }
}

TEST_F(SignalClientTest, TagSubscriptionReader) {
  run([&]() -> asio::awaitable<void> {
    TestHub hub(ex());
    auto opening = open_raw(hub);
    auto raw = co_await std::move(opening);
    CO_ASSERT(raw.session);
    auto& session = *raw.session;
    auto sub = start_tag_reader(std::move(raw.read));
    // The error and the binary frame before the limits must have no effect on the reader: neither
    // shows up in the event queue nor ends the subscription.
    co_await session.send_text(R"({"type":"error","code":"","payload":{"message":"x"}})");
    co_await session.send_binary("zz");
    co_await session.send_text(R"({"type":"limits","code":"","payload":{"plan":"a","serverCaps":["tag"]}})");
    // The one-shot takes a single value, so these second limits must not replace plan "a", nor may
    // they stop the reader before the event that follows.
    co_await session.send_text(R"({"type":"limits","code":"","payload":{"plan":"b"}})");
    co_await session.send_text(R"({"type":"tagEvent","code":"","payload":{"kind":"offer","replay":true}})");
    co_await session.close();
    auto limits = co_await sub.first_limits.recv();
    CO_ASSERT(limits);
    EXPECT_EQ(limits->plan, "a");
    EXPECT_FALSE(last_limits());  // no cell is touched
    auto ev = co_await sub.events.recv();
    CO_ASSERT(ev);
    EXPECT_EQ(ev->kind, "offer");
    auto end = co_await sub.events.recv();
    EXPECT_FALSE(end);
  }());
  // The stream ends before any limits: the one-shot is closed empty.
  run([&]() -> asio::awaitable<void> {
    TestHub hub(ex());
    auto opening = open_raw(hub);
    auto raw = co_await std::move(opening);
    CO_ASSERT(raw.session);
    auto sub = start_tag_reader(std::move(raw.read));
    co_await raw.session->close();
    auto limits = co_await sub.first_limits.recv();
    // The reader owned the sending end and dropped it when it finished, which wakes the waiting
    // receiver with an error instead of leaving it hanging.
    EXPECT_EQ(limits, std::unexpected(runtime::OneshotError::sender_dropped));
  }());
}


// The inbox connection: a hub that closes before its limits is an older or anonymous hub (the
// same text as no limits in time), and one that sends them with "tag" gets the subscription.
TEST_F(SignalClientTest, TagInboxNeedsConnectTimeLimits) {
  run([&]() -> asio::awaitable<void> {
    TestHub hub(ex());
    auto accepting = runtime::spawn(ex(), hub.accept());
    const auto start = std::chrono::steady_clock::now();
    // Spawned rather than awaited, because it does not return until the hub has sent limits or
    // closed, and the test itself plays the hub in the meantime.
    auto connecting = runtime::spawn(ex(), tag_inbox_connect(hub.url(), 5s));
    auto session = co_await accepting.join();
    CO_ASSERT(session && *session);
    auto closing = (*session)->close();
    co_await std::move(closing);
    auto inbox = co_await connecting.join();
    // The outer value is the result of the join, the inner one that of tag_inbox_connect: the task
    // must have finished normally and the connection must have failed.
    CO_ASSERT(inbox && !*inbox);
    EXPECT_EQ(inbox->error(), kNoConnectLimits);
    // The wait allowed was 5 s, so finishing within 3 s shows that the close itself ended it and
    // not the timer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);  // at the close, not after the wait
  }());
  run([&]() -> asio::awaitable<void> {
    TestHub hub(ex());
    auto accepting = runtime::spawn(ex(), hub.accept());
    auto connecting = runtime::spawn(ex(), tag_inbox_connect(hub.url(), 5s));
    auto session = co_await accepting.join();
    CO_ASSERT(session && *session);
    auto& s = **session;
    co_await s.send_text(R"({"type":"limits","code":"","payload":{"plan":"free","serverCaps":["tag","chat"]}})");
    // The first frame the hub receives is already the subscription, since an inbox sends no join.
    // Role and payload are nullopt in the envelope and therefore do not appear in the text.
    auto sub = co_await next_data(s);
    EXPECT_EQ(sub, R"({"type":"tagSub","code":""})");
    auto inbox = co_await connecting.join();
    CO_ASSERT(inbox && *inbox);
    EXPECT_EQ((*inbox)->limits.server_caps, (std::vector<std::string>{"tag", "chat"}));
  }());
}
}  // namespace
}  // namespace nilvo::signal

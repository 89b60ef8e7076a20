// The frames of /api/events and the socket that carries them: the JSON form of every member
// rule, the replay of recorded progress, live events to every page, the origin check of the
// upgrade, and a page that closes its socket ending its pump at once.
#include "webd/shell/events.hpp"

#include "core/text.hpp"
#include "webd/shell/session_table.hpp"
#include "webd/tests/support/live_daemon.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

namespace nilvo::webd {
namespace {

using namespace std::chrono_literals;
using testing::EventsClient;
using testing::LiveDaemon;

TEST(WsEventJson, MemberRules) {
  ProgressEvent bare;
  EXPECT_EQ(encode_ws_event(bare),
            R"({"kind":"Progress","transferId":"","role":"","state":"","fileName":"","totalBytes":0,)"
            R"("transferBytes":0,"totalChunks":0,"doneChunks":0,"bytesPerSec":0,"relayLimited":false})");

  ProgressEvent full;
  full.transfer_id = "t1";
  full.role = "receiver";
  full.state = "downloading";
  full.file_name = "a \"b\"\\\n\x01.txt";
  full.total_bytes = -5;
  full.bytes_per_sec = std::numeric_limits<double>::quiet_NaN();
  full.elapsed_ms = 1500;
  full.ipv6 = true;
  full.bottleneck = "network";
  full.error = "signal: room full";
  full.retry_in_ms = 4000;
  full.files = {ProgressFile{3, "x", 10, "d/x", true, 7, "", 0, 0}};
  full.skipped = 4;
  full.receivers = {ReceiverStatus{"r1", "123456", false, 0.5, 2.5}, ReceiverStatus{"r1", "654321", true, 1, 0, true, true}};
  full.links = {LinkRate{"eth0", 1e21}};
  full.notices = {"skipped \xFF one"};
  full.peer_can_speedtest = true;
  EXPECT_EQ(encode_ws_event(full),
            R"({"kind":"Progress","transferId":"t1","role":"receiver","state":"downloading",)"
            R"("fileName":"a \"b\"\\\n\u0001.txt","totalBytes":-5,"transferBytes":0,"totalChunks":0,)"
            R"("doneChunks":0,"bytesPerSec":null,"elapsedMs":1500,"ipv6":true,"relayLimited":false,)"
            R"("bottleneck":"network","error":"signal: room full","retryInMs":4000,"files":[{"index":3,"name":"x","size":10,"relPath":"d/x","hashing":true,)"
            R"("hashEtaMs":7}],"skipped":4,"links":[{"name":"eth0","bytesPerSec":1e+21}],"receivers":[{"tag":"r1",)"
            R"("sas":"123456","relayed":false,"frac":0.5,"bytesPerSec":2.5},{"tag":"r1","sas":"654321","relayed":true,)"
            R"("frac":1,"bytesPerSec":0,"done":true,"left":true}],"notices":["skipped )"
            "\xEF\xBF\xBD"
            R"( one"],"peerCanSpeedtest":true})");

  WsTagEvent profile;
  profile.event = "profile";
  EXPECT_EQ(encode_ws_event(profile), R"({"kind":"Tag","event":"profile"})");
  WsTagEvent inbox;
  inbox.event = "inbox";
  inbox.up = false;
  EXPECT_EQ(encode_ws_event(inbox), R"({"kind":"Tag","event":"inbox","up":false})");
  WsTagEvent offer;
  offer.event = "offer";
  offer.id = "o1";
  offer.from = "@ann";
  offer.files = {TagFile{"f", 9}};
  offer.total_bytes = 9;
  offer.expires_at = 100;
  offer.replay = true;
  offer.up = true;
  offer.caps = {"chat"};
  EXPECT_EQ(encode_ws_event(offer),
            R"({"kind":"Tag","event":"offer","id":"o1","from":"@ann","files":[{"n":"f","s":9}],)"
            R"("totalBytes":9,"expiresAt":100,"replay":true,"up":true,"caps":["chat"]})");
}

// What a page needs to tell the truth of a session, after every member an event frame has: the
// wait for a sender, the file an event is about, the whole of what was asked for, a sender gone
// quiet, where a resumed file began, how the last receiver's session went, the hosted code; and
// each offered file's state with a saved one's figures. All left out while empty.
TEST(WsEventJson, SessionTruthMembers) {
  ProgressEvent e;
  e.transfer_id = "t";
  e.role = "receiver";
  e.state = "downloading";
  e.wait_until_ms = 1700000000123;
  e.file_index = 0;
  e.selected_files = 500;
  e.selected_done_files = 3;
  e.selected_bytes = 9000;
  e.selected_done_bytes = 70;
  e.stalled_ms = 3250;
  e.resumed_bytes = 1024;
  e.outcome = "delivered";
  e.code = "ROOM";
  e.outcome_files = 2;
  e.outcome_bytes = 300;
  e.outcome_bps = 1.5;
  ProgressFile saved{1, "a", 5, "", false, 0, "done", 5, 2.5};
  ProgressFile queued{2, "b", 6, "", false, 0, "queued", 0, 0};
  e.files = {saved, queued};
  EXPECT_EQ(encode_ws_event(e),
            R"({"kind":"Progress","transferId":"t","role":"receiver","state":"downloading","fileName":"",)"
            R"("totalBytes":0,"transferBytes":0,"totalChunks":0,"doneChunks":0,"bytesPerSec":0,"relayLimited":false,)"
            R"("files":[{"index":1,"name":"a","size":5,"state":"done","savedBytes":5,"savedBps":2.5},)"
            R"({"index":2,"name":"b","size":6,"state":"queued"}],)"
            R"("waitUntilMs":1700000000123,"fileIndex":0,"selectedFiles":500,"selectedDoneFiles":3,"selectedBytes":9000,)"
            R"("selectedDoneBytes":70,"stalledMs":3250,"resumedBytes":1024,"outcome":"delivered","code":"ROOM",)"
            R"("outcomeFiles":2,"outcomeBytes":300,"outcomeBps":1.5})");
}

// Every text is written as its lossy UTF-8 form, JSON-quoted, whether it is plain ASCII (written
// as it is) or needs escapes or replacements.
TEST(WsEventJson, TextsAreQuotedLossyUtf8) {
  for (const std::string text : {"", "plain", "a/b~ {}", "\x7f", "\x1f", "tab\there", "q\"", "back\\",
                                 "caf\xC3\xA9", "bad \xFF", "cut \xE2\x82"}) {
    WsTagEvent e;
    e.event = text;
    EXPECT_EQ(encode_ws_event(e), R"({"kind":"Tag","event":)" + core::json_quote(core::lossy_utf8(text)) + "}") << text;
  }
}

ProgressEvent progress(std::string id, std::string state) {
  ProgressEvent e;
  e.transfer_id = std::move(id);
  e.role = "receiver";
  e.state = std::move(state);
  return e;
}

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// Each sent event reaches the daemon's own watchers as itself and the pages as its JSON form,
// encoded once and shared by every page.
TEST(LiveSessionsChannels, WatchersGetTheEventPagesItsSharedFrame) {
  LiveSessions live;
  auto watcher = live.subscribe();
  auto page = live.subscribe_frames();
  auto other_page = live.subscribe_frames();
  EXPECT_EQ(live.subscribers(), 3u);
  WsTagEvent tag;
  tag.event = "message";
  tag.id = "7";
  EXPECT_EQ(live.send(tag), 3u);
  const auto seen = watcher.try_recv();
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, WsEvent(tag));
  const auto frame = page.try_recv();
  const auto other_frame = other_page.try_recv();
  ASSERT_TRUE(frame && other_frame);
  EXPECT_EQ(**frame, encode_ws_event(tag));
  EXPECT_EQ(frame->get(), other_frame->get()) << "one encoding for every page";
  EXPECT_EQ(page.try_recv().error().kind, runtime::BroadcastError::empty);
}

TEST(EventsStream, ReplayThenLiveEventsToEveryPage) {
  LiveDaemon d;
  auto live = d.state().live;
  // Recorded: the last progress of two transfers. Not recorded: a notice nobody saw.
  d.rt().block_on(publish_progress(live, progress("a", "connecting")));
  d.rt().block_on(publish_progress(live, progress("a", "downloading")));
  d.rt().block_on(publish_progress(live, progress("b", "hosting")));
  live->send(progress("c", "notices"));

  const testing::Headers own{{"origin", d.origin()}, {"cookie", d.cookie()}};
  EventsClient first(d.port(), own);
  ASSERT_EQ(first.status(), 101) << first.refusal();
  std::set<std::string> replayed;
  for (int i = 0; i < 2; ++i) {
    auto frame = first.next();
    ASSERT_TRUE(frame);
    replayed.insert(*frame);
  }
  // Each as recorded, with its session's stamp: when the session's first event went out.
  const auto stamped = [&](ProgressEvent e) {
    e.started_at_ms = live->table().stamps.at(e.transfer_id).started_at_ms;
    EXPECT_GT(e.started_at_ms, 0) << e.transfer_id;
    return e;
  };
  EXPECT_TRUE(replayed.count(encode_ws_event(stamped(progress("a", "downloading")))));
  EXPECT_TRUE(replayed.count(encode_ws_event(stamped(progress("b", "hosting")))));

  EventsClient second(d.port(), {{"x-nilvo-token", d.token()}});  // a scripted client: no Origin
  ASSERT_EQ(second.status(), 101) << second.refusal();
  ASSERT_TRUE(second.next());
  ASSERT_TRUE(second.next());
  ASSERT_TRUE(wait_until([&] { return live->subscribers() == 2; }));
  WsTagEvent tag;
  tag.event = "message";
  tag.body = "hi";
  live->send(tag);
  // The next frame after the replay is the live one: nothing else was replayed.
  EXPECT_EQ(first.next(), encode_ws_event(tag));
  EXPECT_EQ(second.next(), encode_ws_event(tag));

  // A page that closes its socket is noticed at once, without a write failing first.
  first.close();
  EXPECT_TRUE(wait_until([&] { return live->subscribers() == 1; }));
}

TEST(EventsStream, PendingPromptsReachAPageThatConnectsLate) {
  LiveDaemon d;
  ProgressEvent prompt = progress("t", "sasConfirm");
  prompt.role = "receiving";
  prompt.sas = "123456";
  prompt.confirm_id = "c1";
  d.state().live->set_pending_prompts([prompt] { return std::vector<ProgressEvent>{prompt}; });
  EventsClient page(d.port(), {{"origin", d.origin()}, {"cookie", d.cookie()}});
  ASSERT_EQ(page.status(), 101);
  EXPECT_EQ(page.next(), encode_ws_event(prompt));
}

TEST(EventsStream, OnlyTheDaemonsOwnPageGetsASocket) {
  LiveDaemon d;
  const std::string cookie = d.cookie();
  struct Case {
    testing::Headers headers;
    int status;
    std::string body;
  } cases[] = {
      // Another local port, and a rebinding name: the guard refuses before the handler.
      {{{"origin", "http://127.0.0.1:1"}, {"cookie", cookie}}, 403, "cross-origin or non-loopback request rejected"},
      {{{"origin", "http://localhost:8000"}, {"cookie", cookie}}, 403, "cross-origin or non-loopback request rejected"},
      {{{"host", "rebind.example:" + std::to_string(d.port())}, {"origin", "http://rebind.example:" + std::to_string(d.port())},
        {"cookie", cookie}},
       403,
       "cross-origin or non-loopback request rejected"},
      {{{"origin", d.origin()}, {"cookie", cookie}, {"sec-fetch-site", "same-site"}}, 403,
       "cross-origin or non-loopback request rejected"},
      // An Origin that cannot be read is no Origin of the daemon's page.
      {{{"origin", d.origin() + "\xC3\xA9"}, {"cookie", cookie}}, 403, "cross-origin or non-loopback request rejected"},
      // The cookie of a browser page without an Origin: not the daemon's page.
      {{{"cookie", cookie}}, 403, "cross-origin websocket rejected"},
      {{{"origin", d.origin()}}, 401, ""},
  };
  for (const auto& c : cases) {
    EventsClient client(d.port(), c.headers);
    EXPECT_EQ(client.status(), c.status) << ::testing::PrintToString(c.headers);
    if (!c.body.empty()) {
      EXPECT_EQ(client.refusal(), c.body);
    }
  }
  EXPECT_EQ(d.state().live->subscribers(), 0u);

  auto plain = d.get("/api/events");
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.body, "Connection header did not include 'upgrade'");
  auto head = d.request(net::http::verb::head, "/api/events", {{"x-nilvo-token", d.token()}});
  EXPECT_EQ(head.status, 405);
}

// A folder's files end faster than the page draws: the frames of a burst go out together, yet
// every file's frame reaches the page, in order, the last one as soon as the spacing allows; a
// frame after a quiet spell goes out at once.
TEST(EventsStream, ABurstOfFilesReachesThePageWholeAndInOrder) {
  LiveDaemon d;
  auto live = d.state().live;
  EventsClient page(d.port(), {{"origin", d.origin()}, {"cookie", d.cookie()}});
  ASSERT_EQ(page.status(), 101) << page.refusal();
  ASSERT_TRUE(wait_until([&] { return live->subscribers() == 1; }));

  constexpr int kFiles = 1500;  // three times the channel's history
  std::thread publisher([&] {
    for (int i = 0; i < kFiles; ++i) {
      ProgressEvent e = progress("t", "fileReady");
      e.file_name = "f" + std::to_string(i);
      live->send(e);
      if (i % 4 == 3) std::this_thread::sleep_for(1ms);  // about the pace of small files
    }
  });
  int seen = 0;
  for (; seen < kFiles; ++seen) {
    auto frame = page.next();
    if (!frame) break;
    ProgressEvent want = progress("t", "fileReady");
    want.file_name = "f" + std::to_string(seen);
    if (*frame != encode_ws_event(want)) {
      ADD_FAILURE() << "frame " << seen << ": " << *frame;
      break;
    }
  }
  publisher.join();
  EXPECT_EQ(seen, kFiles);

  // Quiet, then one frame: it does not wait for company.
  std::this_thread::sleep_for(50ms);
  const auto sent = std::chrono::steady_clock::now();
  live->send(progress("t", "disconnected"));
  EXPECT_EQ(page.next(), encode_ws_event(progress("t", "disconnected")));
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 2s);
}

}  // namespace
}  // namespace nilvo::webd

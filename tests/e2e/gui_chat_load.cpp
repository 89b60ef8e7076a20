// The desktop chat under load, in a real window under Xvfb against `nilvod --embed-signal` (tag
// service in a PostgreSQL temp cluster, sign-in through the OpenID fixture): alice in nilvo_gui
// with 500 trusted contacts (bob signed in and paired through `nilvo tag`, the others rows of the
// hub's tables), bob's chat of 5,000 messages loaded page by page with "Load older messages" and
// scrolled from its top to its end, then a burst of 1,000 events from the hub: the hub stops,
// 200 messages of bob's, 400 contact requests and 400 file offers are stored meanwhile, and the
// hub's replay sends them all at once when the window's inbox is back. Prints the window's
// frame times over the whole run (median, p99, worst) from its frame trace and what its chat
// store holds against what was stored; p99 must stay under 25 ms and nothing may be missing.
//
// Run by bench/gui_chat.sh on the release tree (not a ctest case).
#include "pg/testing/temp_cluster.hpp"
#include "tests/e2e/gui_tags_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

namespace nilvo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using gui::testing::GuiRun;
using nlohmann::json;

constexpr int kMessages = 5000, kContacts = 500, kBurstMessages = 200, kBurstRequests = 400, kBurstOffers = 400;
constexpr double kP99LimitMs = 25.0;

// The frame's chat-store count `what` (the trace's "chat" object), -1 without one.
std::int64_t held(const json& frame, const char* what) {
  if (!frame.contains("chat")) return -1;
  return frame["chat"].value(what, std::int64_t{-1});
}

// The window's trace read as it grows: only the lines added since the last poll are parsed (a
// run of thousands of frames would make reading the whole file each time the bench's own cost).
class TraceTail {
 public:
  explicit TraceTail(fs::path path) : path_(std::move(path)) {}
  // Reads the frames written since the last call; true when there were any.
  bool poll() {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string line;
    bool any = false;
    while (std::getline(in, line)) {
      if (in.eof()) break;  // a line still being written: read again next time
      offset_ += line.size() + 1;
      auto j = json::parse(line, nullptr, false);
      if (j.is_discarded()) continue;
      frame_ms_.push_back(j.value("frame_ms", 0.0));
      last_ = std::move(j);
      any = true;
    }
    return any;
  }
  // Polls until the newest frame satisfies `pred` or `within` passed.
  bool wait(const std::function<bool(const json&)>& pred, std::chrono::milliseconds within) {
    const auto end = std::chrono::steady_clock::now() + within;
    do {
      poll();
      if (!last_.is_null() && pred(last_)) return true;
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }
  const json& last() const { return last_; }
  const std::vector<double>& frame_ms() const { return frame_ms_; }

 private:
  fs::path path_;
  std::size_t offset_ = 0;
  json last_;
  std::vector<double> frame_ms_;
};

class GuiChatLoad : public GuiTags {
 protected:
  // The rows of the hub's tables: kContacts - 1 more trusted contacts of alice's (each with an
  // offer ready to be stored later), kBurstRequests other users, bob's kMessages history.
  void store_contacts_and_history(const std::string& pg) {
    const std::string alice = "(SELECT user_sub FROM tag_users WHERE tag = 'alice_t')";
    const std::string now = "(extract(epoch from now())::bigint)";
    const std::string others = std::to_string(kContacts - 1 + kBurstRequests);
    for (const std::string& sql : {
             "INSERT INTO tag_users (user_sub, tag, created_at, updated_at) SELECT 'load-' || g, 'peer_' || lpad(g::text, 4, "
             "'0'), " + now + ", " + now + " FROM generate_series(1, " + others + ") g",
             "INSERT INTO tag_contacts (owner_sub, peer_sub, state, created_at, updated_at) SELECT " + alice +
                 ", 'load-' || g, 'trusted', " + now + ", " + now + " FROM generate_series(1, " +
                 std::to_string(kContacts - 1) + ") g",
             "INSERT INTO tag_contacts (owner_sub, peer_sub, state, created_at, updated_at) SELECT 'load-' || g, " + alice +
                 ", 'trusted', " + now + ", " + now + " FROM generate_series(1, " + std::to_string(kContacts - 1) + ") g",
             history_rows(kMessages)}) {
      const auto out = psql(pg, sql);
      ASSERT_EQ(out.find("psql"), std::string::npos) << out;
    }
  }
  // The burst, stored while the hub is down: bob's messages, requests of the other users and
  // one offer from each of kBurstOffers contacts.
  void store_burst(const std::string& pg) {
    const std::string alice = "(SELECT user_sub FROM tag_users WHERE tag = 'alice_t')";
    const std::string bob = "(SELECT user_sub FROM tag_users WHERE tag = 'bob_t')";
    const std::string now = "(extract(epoch from now())::bigint)";
    const std::string first_asking = std::to_string(kContacts), last_asking = std::to_string(kContacts - 1 + kBurstRequests);
    for (const std::string& sql : {
             "INSERT INTO tag_messages (id, sender_sub, recipient_sub, body, created_at) SELECT 'burst-' || g, " + bob + ", " +
                 alice + ", 'burst ' || g, " + now + " FROM generate_series(1, " + std::to_string(kBurstMessages) + ") g",
             "INSERT INTO tag_contacts (owner_sub, peer_sub, state, created_at, updated_at) SELECT " + alice +
                 ", 'load-' || g, 'pending_in', " + now + ", " + now + " FROM generate_series(" + first_asking + ", " +
                 last_asking + ") g",
             "INSERT INTO tag_contacts (owner_sub, peer_sub, state, created_at, updated_at) SELECT 'load-' || g, " + alice +
                 ", 'pending_out', " + now + ", " + now + " FROM generate_series(" + first_asking + ", " + last_asking + ") g",
             "INSERT INTO tag_offers (id, sender_sub, recipient_sub, files_json, file_count, total_bytes, created_at, "
             "updated_at, expires_at) SELECT 'burst-offer-' || g, 'load-' || g, " + alice +
                 ", '[[\"file_' || g || '.bin\", 1000]]', 1, 1000, " + now + ", " + now + ", " + now +
                 " + 3600 FROM generate_series(1, " + std::to_string(kBurstOffers) + ") g"}) {
      const auto out = psql(pg, sql);
      ASSERT_EQ(out.find("psql"), std::string::npos) << out;
    }
  }
  // Clicks at the centre of the newest frame's item at once (no settling pause: the bench
  // clicks a hundred times).
  bool click_now(const json& frame, const std::string& kind, const std::string& text) {
    const json* item = gui::testing::item_of(frame, kind, text);
    return item != nullptr && gui::testing::click_item(xvfb_->display(), window_, *item);
  }
};

TEST_F(GuiChatLoad, FiveThousandMessages500ContactsAndABurstOf1000Events) {
  NILVO_PG_CLUSTER_OR_SKIP(cluster);
  ASSERT_NO_FATAL_FAILURE(start_hub(cluster.url()));
  ASSERT_NO_FATAL_FAILURE(login("alice"));
  ASSERT_NO_FATAL_FAILURE(login("bob"));
  ASSERT_NO_FATAL_FAILURE(pair_alice_and_bob(dir_ / "received"));
  ASSERT_NO_FATAL_FAILURE(store_contacts_and_history(cluster.url()));
  const fs::path picker = dir_ / "picker.sh";
  write_picker(picker, "/nonexistent");
  auto run = open_alice(picker);
  ASSERT_TRUE(run) << "no window";
  ASSERT_TRUE(contacts_page(*run, "bob_t")) << last_texts(*run);
  ASSERT_TRUE(run->wait_frame([](const json& f) { return held(f, "contacts") == kContacts; }, 60s)) << last_texts(*run);
  // From here on the trace is read as it grows; the frame times are every frame's since.
  TraceTail trace(dir_ / "gui-home" / "gui-trace.jsonl");
  trace.poll();
  const std::size_t first_frame = trace.frame_ms().size();
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(click(*run, "chat_row", "bob_t"));
  ASSERT_TRUE(trace.wait(has("label", "history " + std::to_string(kMessages)), 30s)) << last_texts(*run);

  // To the top of the first page (the chat opens at its end), where "Load older messages" is.
  {
    const json* newest = gui::testing::item_of(trace.last(), "label", "history " + std::to_string(kMessages));
    ASSERT_NE(newest, nullptr);
    const auto& r = (*newest)["rect"];
    ASSERT_TRUE(gui::testing::on_display(
        xvfb_->display(), {"xdotool", "mousemove", "--window", window_,
                           std::to_string(static_cast<int>((r[0].get<double>() + r[2].get<double>()) / 2)),
                           std::to_string(static_cast<int>((r[1].get<double>() + r[3].get<double>()) / 2)), "click",
                           "--repeat", "100", "--delay", "4", "4"}));
  }
  // Every page of the history, "Load older messages" clicked as soon as it is back.
  const auto loading_until = std::chrono::steady_clock::now() + 240s;
  const auto all_loaded = [](const json& f) { return held(f, "messages") >= kMessages && !has("button", "Load older messages")(f); };
  while (std::chrono::steady_clock::now() < loading_until && !all_loaded(trace.last())) {
    if (!trace.wait(has("button", "Load older messages"), 5s)) continue;
    const auto before = held(trace.last(), "messages");
    (void)click_now(trace.last(), "button", "Load older messages");
    (void)trace.wait([&](const json& f) { return held(f, "messages") > before; }, 5s);
  }
  ASSERT_TRUE(all_loaded(trace.last())) << "history held: " << held(trace.last(), "messages");
  ASSERT_TRUE(trace.wait(has("label", "history 1"), 10s)) << "the top of the history is not in view";
  const auto loaded = std::chrono::steady_clock::now();
  (void)run->screenshot("gui_chat_load_top");

  // Top to bottom with the mouse wheel over the messages.
  const json* line = gui::testing::item_of(trace.last(), "label", "history 1");
  ASSERT_NE(line, nullptr);
  const auto& r = (*line)["rect"];
  const int x = static_cast<int>((r[0].get<double>() + r[2].get<double>()) / 2);
  const int y = static_cast<int>(r[3].get<double>()) + 40;
  ASSERT_TRUE(gui::testing::on_display(xvfb_->display(), {"xdotool", "mousemove", "--window", window_, std::to_string(x),
                                                          std::to_string(y)}));
  const auto at_end = has("label", "history " + std::to_string(kMessages));
  for (int burst = 0; burst < 80 && !trace.wait(at_end, 200ms); ++burst) {
    (void)gui::testing::on_display(xvfb_->display(), {"xdotool", "click", "--repeat", "50", "--delay", "4", "5"});
  }
  ASSERT_TRUE(trace.wait(at_end, 5s)) << "the end of the history is not in view";
  const auto scrolled = std::chrono::steady_clock::now();
  (void)run->screenshot("gui_chat_load_bottom");

  // The burst: stored while the hub is away, replayed at once when the inbox is back.
  stop_hub();
  ASSERT_TRUE(trace.wait(has("label", "Inbox offline \xE2\x80\x94 reconnecting\xE2\x80\xA6"), 30s));
  ASSERT_NO_FATAL_FAILURE(store_burst(cluster.url()));
  ASSERT_NO_FATAL_FAILURE(start_hub_again(cluster.url()));
  const auto restarted = std::chrono::steady_clock::now();
  const auto all_in = [](const json& f) {
    return held(f, "messages") >= kMessages + kBurstMessages && held(f, "requests") >= kBurstRequests &&
           held(f, "offers") >= kBurstOffers;
  };
  const bool arrived = trace.wait(all_in, 90s);
  const auto burst_done = std::chrono::steady_clock::now();
  // Frames after the burst (a late duplicate would show here); a click on the chat's input
  // makes some.
  ASSERT_TRUE(click_now(trace.last(), "input", "##chat-input"));
  std::this_thread::sleep_for(2s);
  trace.poll();
  (void)run->screenshot("gui_chat_load_burst");

  std::vector<double> ms(trace.frame_ms().begin() + static_cast<std::ptrdiff_t>(first_frame), trace.frame_ms().end());
  ASSERT_FALSE(ms.empty());
  std::sort(ms.begin(), ms.end());
  const double median = ms[ms.size() / 2];
  const double p99 = ms[std::min(ms.size() - 1, static_cast<std::size_t>(0.99 * static_cast<double>(ms.size() - 1) + 0.5))];
  const json& last = trace.last();
  const auto secs = [](auto from, auto to) { return std::chrono::duration<double>(to - from).count(); };
  std::printf("frames %zu: median %.1f ms, p99 %.1f ms, worst %.1f ms (limit %.0f ms)\n", ms.size(), median, p99, ms.back(),
              kP99LimitMs);
  std::printf("history of %d loaded in %.1f s, scrolled to its end in %.1f s, burst of %d in %.1f s after the restart\n",
              kMessages, secs(started, loaded), secs(loaded, scrolled), kBurstMessages + kBurstRequests + kBurstOffers,
              secs(restarted, burst_done));
  std::printf("held: messages %lld of %d, contacts %lld of %d, requests %lld of %d, offers %lld of %d\n",
              static_cast<long long>(held(last, "messages")), kMessages + kBurstMessages,
              static_cast<long long>(held(last, "contacts")), kContacts, static_cast<long long>(held(last, "requests")),
              kBurstRequests, static_cast<long long>(held(last, "offers")), kBurstOffers);
  EXPECT_TRUE(arrived) << "events lost";
  // Nothing lost, nothing twice.
  EXPECT_EQ(held(last, "messages"), kMessages + kBurstMessages);
  EXPECT_EQ(held(last, "requests"), kBurstRequests);
  EXPECT_EQ(held(last, "offers"), kBurstOffers);
  EXPECT_LT(p99, kP99LimitMs);
  EXPECT_TRUE(run->terminate());
}

}  // namespace
}  // namespace nilvo::e2e

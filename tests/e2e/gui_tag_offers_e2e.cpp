// File offers by tag in a real window under Xvfb against `nilvod --embed-signal` (tag service in
// a PostgreSQL temp cluster, sign-in through the OpenID fixture): alice in nilvo_gui, bob on
// `nilvo tag`, claimed and trusted contacts of each other before the window opens. What is
// driven here is everything but the plain accept: the folder dialog of an accept without a
// receive folder (cancelled, then answered), declines and cancels from each side, offers that
// expire unanswered on both sides, and answers given while the hub is down.
#include "pg/testing/temp_cluster.hpp"
#include "tests/e2e/gui_tags_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>

namespace nilvo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using gui::testing::GuiRun;
using nlohmann::json;

// The text of `key` in the look's language (look.hpp), its placeholders filled.
std::string said(const std::string& key, const std::map<std::string, std::string>& values = {}) {
  return gui::testing::look_said(key, values);
}

std::size_t lines_in(const fs::path& p) {
  const std::string text = read_file(p);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The texts of `kind` in a frame.
std::set<std::string> texts_of(const json& frame, const std::string& kind) {
  std::set<std::string> out;
  for (const auto& item : frame["items"]) {
    if (item["kind"] == kind) out.insert(item["text"].get<std::string>());
  }
  return out;
}

bool folder_empty(const fs::path& dir) {
  std::error_code ec;
  return !fs::exists(dir, ec) || fs::is_empty(dir, ec);
}

class GuiTagOffers : public GuiTags {
 protected:
  // The hub on `pg` (with `extra` settings), both signed in and paired, alice's receive folder
  // `received`, a file of `size` bytes for each side to offer (in/from_alice.bin, which the
  // stand-in dialog picks, and bob-in/from_bob.bin), and alice's window open.
  void ready_pair(const std::string& pg, HubEnv extra, std::size_t size, std::uint64_t seed,
                  std::unique_ptr<GuiRun>& run) {
    ASSERT_NO_FATAL_FAILURE(start_hub(pg, std::move(extra)));
    ASSERT_NO_FATAL_FAILURE(login("alice"));
    ASSERT_NO_FATAL_FAILURE(login("bob"));
    ASSERT_NO_FATAL_FAILURE(pair_alice_and_bob(dir_ / "received"));
    write_file(dir_ / "in" / "from_alice.bin", random_bytes(size, seed));
    write_file(dir_ / "bob-in" / "from_bob.bin", random_bytes(size, seed + 1));
    const fs::path picker = dir_ / "picker.sh";
    write_picker(picker, (dir_ / "in" / "from_alice.bin").string());
    run = open_alice(picker);
    ASSERT_TRUE(run) << "no window";
  }
  // The chat with bob open on the contacts page.
  void open_chat(GuiRun& run) {
    ASSERT_TRUE(keys({"ctrl+7"}));
    ASSERT_TRUE(click_until(run, "chat_row", "bob_t", has("input", "##chat-input"))) << last_texts(run);
  }
  // The live inbox is up (the open chat shows no offline line), then the Send page: offers made
  // from now on come as the offer dialog.
  void inbox_up_on_send_page(GuiRun& run) {
    ASSERT_NO_FATAL_FAILURE(open_chat(run));
    ASSERT_TRUE(run.wait_frame([](const json& f) {
      return has("input", "##chat-input")(f) && !has("label", "Inbox offline \xE2\x80\x94 reconnecting\xE2\x80\xA6")(f);
    }, 60s)) << last_texts(run);
    ASSERT_TRUE(keys({"ctrl+1"}));
    ASSERT_TRUE(run.wait_frame([](const json& f) { return !has("input", "##chat-input")(f); }, 10s)) << last_texts(run);
  }
  // Clicks `button` and waits up to a minute for a frame that still draws it and the card
  // `card`, with a label no frame drew before the click: that label (the answer's error or
  // notice), or empty when the click missed or no new label came.
  std::string click_for_new_label(GuiRun& run, const std::string& button, const std::string& card) {
    const auto before = texts_of(run.frames().back(), "label");
    if (!click(run, "button", button)) return {};
    std::string added;
    (void)run.wait_frame([&](const json& f) {
      if (!has("label", card)(f) || !has("button", button)(f)) return false;
      for (const auto& t : texts_of(f, "label")) {
        if (!before.contains(t)) added = t;
      }
      return !added.empty();
    }, 60s);
    return added;
  }
  // Alice offers the picker's file to bob from the chat: the own offer's card shows.
  void offer_from_chat(GuiRun& run) {
    for (int attempt = 0; attempt < 10; ++attempt) {
      if (!click(run, "button", "Send files")) break;
      if (run.wait_frame(has("label", "Outgoing files"), 5s)) return;
    }
    FAIL() << "no outgoing offer card\n" << last_texts(run);
  }
  // Alice offers her file to bob from the chat: the offer's id as bob's `tag offers` lists it.
  void offer_to_bob(GuiRun& run, std::string& offer) {
    ASSERT_NO_FATAL_FAILURE(open_chat(run));
    ASSERT_NO_FATAL_FAILURE(offer_from_chat(run));
    ASSERT_TRUE(wait_until([&] { return !(offer = incoming_offer_in(nilvo("bob", tag({"offers"}, true)).out)).empty(); }, 20s));
  }
  // Alice hosts her file by code from the Send page (no receiver comes): a transfer runs.
  void host_by_code(GuiRun& run) {
    const auto lists_alices_file = [](const json& f) {
      for (const auto& item : f["items"]) {
        if (item["text"].get<std::string>().find("from_alice.bin") != std::string::npos) return true;
      }
      return false;
    };
    ASSERT_TRUE(click_until(run, "zone", "Drop files or folders to add them", lists_alices_file)) << last_texts(run);
    ASSERT_TRUE(click_until(run, "button", "Send", has("button", "Stop hosting"))) << last_texts(run);
  }
  // Bob's offer of his file to alice, which her window's dialog puts off (Later): its sender.
  std::unique_ptr<testkit::Child> offer_put_off(GuiRun& run) {
    auto sender = send_by_tag("bob", "alice_t", {(dir_ / "bob-in" / "from_bob.bin").string()});
    EXPECT_TRUE(sender);
    if (!sender) return nullptr;
    EXPECT_TRUE(run.wait_frame(has("dialog", "Incoming file offer"), 60s)) << last_texts(run) << sender->err();
    EXPECT_TRUE(click_until(run, "button", "Later", [](const json& f) { return !has("dialog", "Incoming file offer")(f); }))
        << last_texts(run);
    return sender;
  }
};

TEST_F(GuiTagOffers, AcceptWithoutAReceiveFolderAsksForOneAndACancelledDialogKeepsTheOffer) {
  NILVO_PG_CLUSTER_OR_SKIP(cluster);
  ASSERT_NO_FATAL_FAILURE(start_hub(cluster.url()));
  ASSERT_NO_FATAL_FAILURE(login("alice"));
  ASSERT_NO_FATAL_FAILURE(login("bob"));
  ASSERT_NO_FATAL_FAILURE(pair_alice_and_bob({}));
  const fs::path chosen = dir_ / "chosen";
  fs::create_directories(chosen);
  const fs::path picker = dir_ / "picker.sh";
  write_picker(picker, "/nonexistent", {"", chosen.string()});  // cancelled, then the folder
  const std::string blob = random_bytes(1024 * 1024 + 5, 70);
  write_file(dir_ / "bob-in" / "needs_folder.bin", blob);

  // No HOME: no Downloads folder to fall back on, so the window has no receive folder.
  auto run = open_alice(picker, {{"HOME", ""}});
  ASSERT_TRUE(run) << "no window";
  ASSERT_NO_FATAL_FAILURE(inbox_up_on_send_page(*run));
  auto sender = send_by_tag("bob", "alice_t", {(dir_ / "bob-in" / "needs_folder.bin").string()});
  ASSERT_TRUE(sender);
  ASSERT_TRUE(run->wait_frame(has("dialog", "Incoming file offer"), 60s)) << last_texts(*run) << sender->err();

  // Accept: the folder dialog opens and is cancelled; the offer is asked about again.
  ASSERT_TRUE(click(*run, "button", "Accept")) << last_texts(*run);
  ASSERT_TRUE(wait_until([&] { return lines_in(picker.string() + ".log") >= 1; }, 20s));
  std::this_thread::sleep_for(2s);  // the dialog's answer is taken in the frame it asks for
  ASSERT_TRUE(has("dialog", "Incoming file offer")(run->frames().back())) << last_texts(*run);
  (void)run->screenshot("gui_tag_offers_folder_cancelled");
  EXPECT_FALSE(waiting_outgoing_offer("bob").empty()) << "the cancelled dialog answered the offer";

  // Accept again: the folder is chosen and the files go there.
  ASSERT_TRUE(click_until(*run, "button", "Accept", [&](const json&) { return lines_in(picker.string() + ".log") >= 2; }))
      << last_texts(*run);
  ASSERT_NO_FATAL_FAILURE(confirm_code_if_asked(*run, 60s));
  const bool arrived = wait_until([&] { return read_file(chosen / "needs_folder.bin") == blob; }, 100s);
  (void)run->screenshot("gui_tag_offers_folder_received");
  EXPECT_TRUE(arrived) << sender->err();
  EXPECT_EQ(read_file(picker.string() + ".log"), "folders\nfolders\n");
  sender->kill(SIGTERM);
  if (!sender->wait(20s)) sender->kill(SIGKILL);
  EXPECT_TRUE(run->terminate());
}

// An offer of three files (one on its own, two in a folder) accepted in the dialog arrives
// whole without a click on Download all: the acceptance was the choice of the files.
TEST_F(GuiTagOffers, AnAcceptedOfferOfThreeFilesArrivesWithoutDownloadAll) {
  NILVO_PG_CLUSTER_OR_SKIP(cluster);
  std::unique_ptr<GuiRun> run;
  ASSERT_NO_FATAL_FAILURE(ready_pair(cluster.url(), {}, 700 * 1024, 80, run));
  const fs::path received = dir_ / "received";
  const std::string one = read_file(dir_ / "bob-in" / "from_bob.bin");
  const std::string two = random_bytes(900 * 1024 + 3, 81), three = random_bytes(64 * 1024, 82);
  write_file(dir_ / "bob-in" / "album" / "two.bin", two);
  write_file(dir_ / "bob-in" / "album" / "deep" / "three.bin", three);
  ASSERT_NO_FATAL_FAILURE(inbox_up_on_send_page(*run));
  auto sender = send_by_tag("bob", "alice_t", {(dir_ / "bob-in" / "from_bob.bin").string(), (dir_ / "bob-in" / "album").string()});
  ASSERT_TRUE(sender);
  ASSERT_TRUE(run->wait_frame(has("dialog", "Incoming file offer"), 60s)) << last_texts(*run) << sender->err();
  (void)run->screenshot("gui_tag_offers_three_files_offered");
  ASSERT_TRUE(click_until(*run, "button", "Accept", [](const json& f) { return !has("dialog", "Incoming file offer")(f); }))
      << last_texts(*run);
  ASSERT_NO_FATAL_FAILURE(confirm_code_if_asked(*run, 60s));
  const bool arrived = wait_until([&] {
    return read_file(received / "from_bob.bin") == one && read_file(received / "album" / "two.bin") == two &&
           read_file(received / "album" / "deep" / "three.bin") == three;
  }, 120s);
  (void)run->screenshot("gui_tag_offers_three_files_received");
  EXPECT_TRUE(arrived) << last_texts(*run) << sender->err();
  sender->kill(SIGTERM);
  if (!sender->wait(20s)) sender->kill(SIGKILL);
  EXPECT_TRUE(run->terminate());
}

// Two windows on alice's one profile, side by side: bob's offer shows in both. Accepted in one,
// it leaves the other within seconds, which says it was taken in another window, and only the
// first receives it; the next offer, declined in the second window, leaves the first the same way.
TEST_F(GuiTagOffers, AnOfferAnsweredInOneWindowLeavesTheOtherWindowOfTheProfile) {
  NILVO_PG_CLUSTER_OR_SKIP(cluster);
  std::unique_ptr<GuiRun> first;
  ASSERT_NO_FATAL_FAILURE(ready_pair(cluster.url(), {}, 300 * 1024, 91, first));
  const std::string first_id = window_;
  auto second = window_of("alice", "gui-second", {{"NILVO_PICKER_CMD", (dir_ / "picker.sh").string()}});
  const std::string second_id = window_;
  ASSERT_FALSE(second_id.empty()) << second->child().err();
  ASSERT_TRUE(second->wait_frame([](const json&) { return true; }, 90s));
  // Side by side, neither over the other: each at the look's size, else 950 x 1000.
  const auto look = gui::testing::look_asked();
  const bool sized = look && look->width != 0;
  const std::string width = std::to_string(sized ? look->width : 950), height = std::to_string(sized ? look->height : 1000);
  for (const auto& [id, x] : {std::pair{first_id, 0}, std::pair{second_id, 960}}) {
    auto placed = gui::testing::on_display(xvfb_->display(), {"xdotool", "windowsize", "--sync", id, width, height,
                                                              "windowmove", "--sync", id, std::to_string(x), "0"});
    ASSERT_TRUE(placed && placed->status == 0) << (placed ? placed->err : placed.error());
  }
  const auto use = [&](const std::string& id) { window_ = id; };
  use(first_id);
  ASSERT_NO_FATAL_FAILURE(inbox_up_on_send_page(*first));
  use(second_id);
  ASSERT_NO_FATAL_FAILURE(inbox_up_on_send_page(*second));
  const fs::path received = dir_ / "received";
  const std::string from_bob = (dir_ / "bob-in" / "from_bob.bin").string();
  const auto dialog = has("dialog", "Incoming file offer");
  const auto no_dialog = [&](const json& f) { return !dialog(f); };
  // Bob offers his file: both windows show it (in a frame drawn since); `answering` answers with
  // `button`, and `other` lets the offer go within seconds, saying so with `key`'s words. Bob's
  // `nilvo tag send`, still running.
  const auto answered_in = [&](GuiRun& answering, const std::string& answering_id, GuiRun& other,
                               const std::string& button, const std::string& key) {
    const std::size_t from_answering = answering.frames().size(), from_other = other.frames().size();
    auto sender = send_by_tag("bob", "alice_t", {from_bob});
    EXPECT_TRUE(sender);
    if (!sender) return sender;
    EXPECT_TRUE(frame_after(answering, from_answering, dialog, 60s)) << last_texts(answering) << sender->err();
    EXPECT_TRUE(frame_after(other, from_other, dialog, 60s)) << last_texts(other) << sender->err();
    use(answering_id);
    EXPECT_TRUE(click_until(answering, "button", button, no_dialog)) << last_texts(answering);
    const std::string told = "\xE2\x80\xA2 " + said(key, {{"tag", "@bob_t"}});
    EXPECT_TRUE(other.wait_frame([&](const json& f) { return no_dialog(f) && has("label", told)(f); }, 10s))
        << "the offer answered in the other window stays\n" << last_texts(other);
    std::this_thread::sleep_for(300ms);
    return sender;
  };

  auto sender = answered_in(*first, first_id, *second, "Accept", "offer.taken_elsewhere");
  ASSERT_TRUE(sender);
  (void)second->screenshot("gui_tag_offers_taken_elsewhere" + gui::testing::look_suffix());
  ASSERT_NO_FATAL_FAILURE(confirm_code_if_asked(*first, 60s));
  EXPECT_TRUE(wait_until([&] { return read_file(received / "from_bob.bin") == read_file(from_bob); }, 120s))
      << last_texts(*first) << sender->err();
  EXPECT_EQ(sender->wait(60s).value_or(-1), 0) << sender->err();

  // The next offer, declined in the second window: the first lets it go, told.
  sender = answered_in(*second, second_id, *first, "Decline", "offer.declined_elsewhere");
  ASSERT_TRUE(sender);
  (void)first->screenshot("gui_tag_offers_declined_elsewhere" + gui::testing::look_suffix());
  EXPECT_NE(sender->wait(30s).value_or(0), 0) << "bob is told of the decline";
  EXPECT_TRUE(first->terminate());
  EXPECT_TRUE(second->terminate());
}

TEST_F(GuiTagOffers, DeclineAndCancelFromEachSide) {
  NILVO_PG_CLUSTER_OR_SKIP(cluster);
  std::unique_ptr<GuiRun> run;
  ASSERT_NO_FATAL_FAILURE(ready_pair(cluster.url(), {}, 200 * 1024, 71, run));
  const fs::path received = dir_ / "received";
  const std::string from_bob = (dir_ / "bob-in" / "from_bob.bin").string();
  ASSERT_NO_FATAL_FAILURE(inbox_up_on_send_page(*run));

  // Bob offers, alice declines in the dialog: bob is told, the dialog is gone.
  auto sender = send_by_tag("bob", "alice_t", {from_bob});
  ASSERT_TRUE(sender);
  if (!run->wait_frame(has("dialog", "Incoming file offer"), 90s)) {
    (void)run->screenshot("gui_tag_offers_no_dialog");
    ASSERT_TRUE(keys({"ctrl+7"}));
    std::this_thread::sleep_for(3s);
    (void)run->screenshot("gui_tag_offers_no_dialog_chat");
    FAIL() << last_texts(*run) << sender->err() << run->child().err();
  }
  (void)run->screenshot("gui_tag_offers_incoming_dialog");
  ASSERT_TRUE(click_until(*run, "button", "Decline", [](const json& f) { return !has("dialog", "Incoming file offer")(f); }))
      << last_texts(*run);
  auto status = sender->wait(30s);
  EXPECT_NE(status.value_or(0), 0);
  EXPECT_NE(sender->err().find("@alice_t declined the offer"), std::string::npos) << sender->err();
  EXPECT_TRUE(waiting_outgoing_offer("bob").empty());

  // Bob offers again and withdraws it: alice is told, the dialog is gone. (The dialog of this
  // offer: drawn after the first one's frames.)
  const std::size_t before_second = run->frames().size();
  sender = send_by_tag("bob", "alice_t", {from_bob});
  ASSERT_TRUE(sender);
  ASSERT_TRUE(frame_after(*run, before_second, has("dialog", "Incoming file offer"), 60s)) << last_texts(*run) << sender->err();
  std::string id;
  ASSERT_TRUE(wait_until([&] { return !(id = waiting_outgoing_offer("bob")).empty(); }, 20s));
  const auto canceled = nilvo("bob", tag({"offers", "cancel", id}));
  ASSERT_EQ(canceled.status, 0) << canceled.out << canceled.err;
  ASSERT_TRUE(run->wait_frame(has("label", "\xE2\x80\xA2 @bob_t canceled their file offer."), 30s)) << last_texts(*run);
  ASSERT_TRUE(run->wait_frame([](const json& f) { return !has("dialog", "Incoming file offer")(f); }, 10s));
  (void)run->screenshot("gui_tag_offers_canceled_by_bob");
  status = sender->wait(30s);
  if (!status) sender->kill(SIGKILL);
  EXPECT_NE(sender->err().find("canceled"), std::string::npos) << sender->err();

  // Alice offers from the chat, bob declines: alice is told, her card is gone.
  ASSERT_NO_FATAL_FAILURE(open_chat(*run));
  ASSERT_NO_FATAL_FAILURE(offer_from_chat(*run));
  std::string incoming;
  ASSERT_TRUE(wait_until([&] { return !(incoming = incoming_offer_in(nilvo("bob", tag({"offers"}, true)).out)).empty(); }, 20s));
  const auto declined = nilvo("bob", tag({"offers", "decline", incoming}));
  ASSERT_EQ(declined.status, 0) << declined.out << declined.err;
  ASSERT_TRUE(run->wait_frame(has("label", "\xE2\x80\xA2 @bob_t declined your file offer."), 30s)) << last_texts(*run);
  ASSERT_TRUE(run->wait_frame([](const json& f) { return !has("label", "Outgoing files")(f); }, 10s)) << last_texts(*run);
  (void)run->screenshot("gui_tag_offers_declined_by_bob");

  // Alice offers again and cancels on her card: bob has nothing waiting.
  ASSERT_NO_FATAL_FAILURE(offer_from_chat(*run));
  ASSERT_TRUE(wait_until([&] { return !incoming_offer_in(nilvo("bob", tag({"offers"}, true)).out).empty(); }, 20s));
  ASSERT_TRUE(click_until(*run, "button", "Cancel", [](const json& f) { return !has("label", "Outgoing files")(f); }))
      << last_texts(*run);
  EXPECT_TRUE(wait_until([&] { return incoming_offer_in(nilvo("bob", tag({"offers"}, true)).out).empty(); }, 20s))
      << nilvo("bob", tag({"offers"})).out;
  (void)run->screenshot("gui_tag_offers_canceled_by_alice");

  // Nothing arrived on either side.
  EXPECT_TRUE(folder_empty(received));
  EXPECT_TRUE(folder_empty(dir_ / "bob" / "Downloads"));
  EXPECT_TRUE(run->terminate());
}

TEST_F(GuiTagOffers, UnansweredOffersExpireOnBothSides) {
  NILVO_PG_CLUSTER_OR_SKIP(cluster);
  std::unique_ptr<GuiRun> run;
  ASSERT_NO_FATAL_FAILURE(ready_pair(cluster.url(), {{"NILVO_TAG_OFFER_TTL_SECS", "5"}}, 100 * 1024, 73, run));
  const fs::path received = dir_ / "received";
  ASSERT_NO_FATAL_FAILURE(open_chat(*run));
  ASSERT_NO_FATAL_FAILURE(offer_from_chat(*run));
  auto sender = send_by_tag("bob", "alice_t", {(dir_ / "bob-in" / "from_bob.bin").string()});
  ASSERT_TRUE(sender);
  ASSERT_TRUE(run->wait_frame(has("label", "Incoming files"), 60s)) << last_texts(*run) << sender->err();
  (void)run->screenshot("gui_tag_offers_before_expiry");

  // Bob's side gives up when the offer expires, and alice's window drops his incoming offer then,
  // saying so; her own offer goes a minute later (the grace of an own offer), both cards.
  auto status = sender->wait(90s);
  if (!status) sender->kill(SIGKILL);
  EXPECT_NE(sender->err().find("expired"), std::string::npos) << sender->err();
  EXPECT_TRUE(run->wait_frame(has("label", "\xE2\x80\xA2 " + said("offer.expired_incoming", {{"tag", "@bob_t"}})), 20s))
      << last_texts(*run);
  ASSERT_TRUE(run->wait_frame(has("label", "\xE2\x80\xA2 " + said("offer.expired", {{"tag", "@bob_t"}})), 120s))
      << last_texts(*run);
  ASSERT_TRUE(run->wait_frame([](const json& f) {
    return !has("label", "Incoming files")(f) && !has("label", "Outgoing files")(f);
  }, 30s)) << last_texts(*run);
  (void)run->screenshot("gui_tag_offers_expired" + gui::testing::look_suffix());
  // Bob's side withdraws what expired, and alice is told so, as of every withdrawal.
  EXPECT_TRUE(run->wait_frame(has("label", "\xE2\x80\xA2 " + said("offer.canceled_by", {{"tag", "@bob_t"}})), 30s))
      << last_texts(*run);
  EXPECT_TRUE(folder_empty(received));
  EXPECT_TRUE(run->terminate());
}

// An offer accepted from the chat while the window hosts a send by code waits for that send: the
// window says it is ready, keeps its room while the send runs and after it is stopped, and the
// Receive tab's own button starts it (the field empty, no code typed): bob's file arrives.
TEST_F(GuiTagOffers, AnOfferAcceptedWhileASendRunsStartsWithReceiveOnceTheSendEnds) {
  NILVO_PG_CLUSTER_OR_SKIP(cluster);
  std::unique_ptr<GuiRun> run;
  ASSERT_NO_FATAL_FAILURE(ready_pair(cluster.url(), {}, 300 * 1024, 77, run));
  const fs::path received = dir_ / "received";
  const std::string from_bob = read_file(dir_ / "bob-in" / "from_bob.bin");
  ASSERT_NO_FATAL_FAILURE(inbox_up_on_send_page(*run));

  ASSERT_NO_FATAL_FAILURE(host_by_code(*run));

  // Bob offers; the dialog cannot take it now (Later). It stays in reach: the Receive entry keeps
  // its badge, the Receive tab (which tells of the send) does not take it away, and the activity
  // page lists the offer, whose Accept takes it.
  auto sender = offer_put_off(*run);
  ASSERT_TRUE(sender);
  ASSERT_TRUE(run->wait_frame(has("nav-badge", "1"), 10s)) << last_texts(*run);
  ASSERT_TRUE(click_until(*run, "nav", "Receive", [](const json& f) { return f.value("page", std::string()) == "receive"; }))
      << last_texts(*run);
  ASSERT_TRUE(click_until(*run, "nav", "Activity", [](const json& f) { return f.value("page", std::string()) == "activity"; }))
      << last_texts(*run) << run->child().err();
  ASSERT_TRUE(run->wait_frame([](const json& f) {
    return has("label", "Incoming files from @bob_t")(f) && has("nav-badge", "1")(f);
  }, 20s)) << last_texts(*run);
  (void)run->screenshot("gui_tag_offers_later_on_activity");
  ASSERT_TRUE(click_until(*run, "button", "Accept", [](const json& f) { return !has("label", "Incoming files from @bob_t")(f); }))
      << last_texts(*run);
  ASSERT_TRUE(keys({"ctrl+1"}));
  const std::string ready = "Ready to receive from @bob_t \xE2\x80\x94 press Receive to start.";
  ASSERT_TRUE(run->wait_frame(has("label", "\xE2\x80\xA2 " + ready), 30s)) << last_texts(*run);
  (void)run->screenshot("gui_tag_offers_accepted_while_sending");

  // The send is stopped; the Receive tab shows the waiting offer with an empty code field, and
  // its Receive button starts it.
  ASSERT_TRUE(keys({"ctrl+1"}));
  ASSERT_TRUE(click_until(*run, "button", "Stop hosting", has("dialog", "Stop current transfer?"))) << last_texts(*run);
  ASSERT_TRUE(click_until(*run, "button", "Stop transfer", [](const json& f) {
    return !has("dialog", "Stop current transfer?")(f) && has("button", "Send")(f);
  })) << last_texts(*run);
  ASSERT_TRUE(keys({"ctrl+2"}));
  ASSERT_TRUE(run->wait_frame([&](const json& f) { return has("label", ready)(f) && has("button", "Receive")(f); }, 30s))
      << last_texts(*run);
  (void)run->screenshot("gui_tag_offers_ready_to_receive");
  ASSERT_TRUE(click_until(*run, "button", "Receive", [&](const json& f) { return !has("label", ready)(f); }))
      << last_texts(*run) << sender->err();
  ASSERT_NO_FATAL_FAILURE(confirm_code_if_asked(*run, 60s));
  const bool arrived = wait_until([&] { return read_file(received / "from_bob.bin") == from_bob; }, 100s);
  (void)run->screenshot("gui_tag_offers_received_after_the_send");
  EXPECT_TRUE(arrived) << sender->err();
  sender->kill(SIGTERM);
  if (!sender->wait(20s)) sender->kill(SIGKILL);
  EXPECT_TRUE(run->terminate());
}

// Bob's offer is accepted while alice's window hosts a send by code, and the send is disconnected
// from the Receive tab (its conflict card): the code field still held the send's code, yet
// Receive, as the notice says, receives bob's offer; once it arrived the notice is gone from the
// Receive, Contacts and nCloud pages.
TEST_F(GuiTagOffers, AnOfferAcceptedWhileASendRunsIsReceivedByReceiveAndItsNoticeThenGoes) {
  NILVO_PG_CLUSTER_OR_SKIP(cluster);
  std::unique_ptr<GuiRun> run;
  ASSERT_NO_FATAL_FAILURE(ready_pair(cluster.url(), {}, 300 * 1024, 78, run));
  const fs::path received = dir_ / "received";
  const std::string from_bob = read_file(dir_ / "bob-in" / "from_bob.bin");
  ASSERT_NO_FATAL_FAILURE(inbox_up_on_send_page(*run));
  ASSERT_NO_FATAL_FAILURE(host_by_code(*run));
  const std::string send_code = run->frames().back().value("code", std::string());
  ASSERT_FALSE(send_code.empty());
  auto sender = offer_put_off(*run);
  ASSERT_TRUE(sender);
  ASSERT_TRUE(click_until(*run, "nav", "Activity", [](const json& f) { return f.value("page", std::string()) == "activity"; }))
      << last_texts(*run);
  const std::string incoming = said("chat.offer_card_from", {{"tag", "@bob_t"}});
  ASSERT_TRUE(run->wait_frame(has("label", incoming), 20s)) << last_texts(*run);
  ASSERT_TRUE(click_until(*run, "button", "Accept", [&](const json& f) { return !has("label", incoming)(f); }))
      << last_texts(*run);
  const std::string ready = said("offer.accepted_ready", {{"tag", "@bob_t"}});
  ASSERT_TRUE(keys({"ctrl+2"}));
  ASSERT_TRUE(run->wait_frame(has("label", "\xE2\x80\xA2 " + ready), 30s)) << last_texts(*run);
  // The send is disconnected from the Receive tab: the field kept its code until now.
  ASSERT_TRUE(click_until(*run, "button", "Disconnect session", [](const json& f) { return has("button", "Receive")(f); }))
      << last_texts(*run);
  ASSERT_TRUE(run->wait_frame([&](const json& f) { return has("label", ready)(f) && f.value("code", std::string()) != send_code; },
                              20s))
      << "the field still holds the send's code\n" << last_texts(*run);
  (void)run->screenshot("gui_tag_offers_ready_after_disconnect" + gui::testing::look_suffix());
  ASSERT_TRUE(click_until(*run, "button", "Receive", [&](const json& f) { return !has("label", ready)(f); }))
      << last_texts(*run) << sender->err();
  ASSERT_NO_FATAL_FAILURE(confirm_code_if_asked(*run, 60s));
  const bool arrived = wait_until([&] { return read_file(received / "from_bob.bin") == from_bob; }, 100s);
  ASSERT_TRUE(arrived) << last_texts(*run) << sender->err();
  EXPECT_NE(run->frames().back().value("code", std::string()), send_code) << "the offer's room was joined";
  for (const char* page : {"ctrl+2", "ctrl+7", "ctrl+3"}) {
    ASSERT_TRUE(keys({page}));
    std::this_thread::sleep_for(500ms);
    const auto last = run->frames().back();
    for (const auto& item : last["items"]) {
      EXPECT_EQ(item["text"].get<std::string>().find(gui::testing::lead(said("offer.accepted_ready"))), std::string::npos)
          << page;
    }
  }
  (void)run->screenshot("gui_tag_offers_received_notice_gone" + gui::testing::look_suffix());
  sender->kill(SIGTERM);
  if (!sender->wait(20s)) sender->kill(SIGKILL);
  EXPECT_TRUE(run->terminate());
}

// Alice offers her file to bob from the chat; bob accepts and receives it: alice's Send page says
// that her offer to bob was delivered, and goes on saying so after the offer's room has ended.
TEST_F(GuiTagOffers, TheSenderOfAnOfferIsToldItWasDelivered) {
  NILVO_PG_CLUSTER_OR_SKIP(cluster);
  std::unique_ptr<GuiRun> run;
  ASSERT_NO_FATAL_FAILURE(ready_pair(cluster.url(), {}, 300 * 1024, 81, run));
  const std::string from_alice = read_file(dir_ / "in" / "from_alice.bin");
  ASSERT_NO_FATAL_FAILURE(inbox_up_on_send_page(*run));
  std::string offer;
  ASSERT_NO_FATAL_FAILURE(offer_to_bob(*run, offer));
  const fs::path got = dir_ / "got";
  auto receive = accept_by_tag("bob", offer, got);
  ASSERT_TRUE(receive);
  ASSERT_NO_FATAL_FAILURE(confirm_code_if_asked(*run, 60s));
  const auto status = receive->wait(180s);
  if (!status) receive->kill(SIGKILL);
  ASSERT_EQ(status.value_or(-1), 0) << receive->out() << receive->err() << last_texts(*run);
  EXPECT_EQ(read_file(got / "from_alice.bin"), from_alice);
  const std::string delivered = gui::testing::lead(said("host.offer_delivered", {{"tag", "@bob_t"}, {"n", "1"}}));
  const auto told = [&](const json& f) {
    return f.value("page", std::string()) == "send" && gui::testing::has_prefix_item(f, "outcome", delivered);
  };
  ASSERT_TRUE(run->wait_frame(told, 30s)) << last_texts(*run);
  // The room ends behind it; what it delivered stays said.
  std::this_thread::sleep_for(5s);
  EXPECT_TRUE(told(run->frames().back())) << last_texts(*run);
  (void)run->screenshot("gui_tag_offers_delivered" + gui::testing::look_suffix());
  EXPECT_TRUE(run->terminate());
}

// Alice's own offer is accepted while her window hosts a send by code: the window says to press
// Send; once that send is stopped, the Send page targets the tag again and its Send starts the
// accepted offer's room (no second offer is made): bob's receive gets alice's file.
TEST_F(GuiTagOffers, AnOwnOfferAcceptedWhileASendRunsStartsWithSendOnceTheSendEnds) {
  NILVO_PG_CLUSTER_OR_SKIP(cluster);
  std::unique_ptr<GuiRun> run;
  ASSERT_NO_FATAL_FAILURE(ready_pair(cluster.url(), {}, 300 * 1024, 79, run));
  const std::string from_alice = read_file(dir_ / "in" / "from_alice.bin");
  ASSERT_NO_FATAL_FAILURE(inbox_up_on_send_page(*run));

  // Alice offers her file to bob from the chat.
  std::string offer;
  ASSERT_NO_FATAL_FAILURE(offer_to_bob(*run, offer));

  // Meanwhile she hosts the same list by code (nobody joins): a transfer runs.
  ASSERT_TRUE(keys({"ctrl+1"}));
  ASSERT_TRUE(click_until(*run, "choice", "With a code", has("button", "Send and copy code"))) << last_texts(*run);
  ASSERT_TRUE(click_until(*run, "button", "Send", has("button", "Stop hosting"))) << last_texts(*run);

  // Bob accepts (and waits to receive): the window asks alice to press Send.
  const fs::path got = dir_ / "got";
  auto receive = accept_by_tag("bob", offer, got);
  ASSERT_TRUE(receive);
  const std::string press = "\xE2\x80\xA2 @bob_t accepted your offer \xE2\x80\x94 press Send to start the transfer.";
  ASSERT_TRUE(run->wait_frame(has("label", press), 60s)) << last_texts(*run) << receive->err();
  (void)run->screenshot("gui_tag_offers_own_accepted_while_sending");

  // The send by code is stopped; the Send page targets @bob_t again and its Send starts the room.
  ASSERT_TRUE(click_until(*run, "button", "Stop hosting", has("dialog", "Stop current transfer?"))) << last_texts(*run);
  ASSERT_TRUE(click_until(*run, "button", "Stop transfer", [](const json& f) {
    return !has("dialog", "Stop current transfer?")(f) && has("button", "Send")(f);
  })) << last_texts(*run);
  ASSERT_TRUE(run->wait_frame(has("field", "recipient"), 10s)) << "the Send page does not target the tag\n" << last_texts(*run);
  (void)run->screenshot("gui_tag_offers_own_accepted_press_send");
  ASSERT_TRUE(click_until(*run, "button", "Send", has("button", "Stop hosting"))) << last_texts(*run);
  EXPECT_TRUE(run->wait_frame(has("label", "Sending to @bob_t"), 30s)) << last_texts(*run);
  ASSERT_NO_FATAL_FAILURE(confirm_code_if_asked(*run, 30s));
  const auto status = receive->wait(180s);
  if (!status) receive->kill(SIGKILL);
  (void)run->screenshot("gui_tag_offers_own_accepted_sent");
  ASSERT_EQ(status.value_or(-1), 0) << receive->out() << receive->err() << last_texts(*run);
  EXPECT_EQ(read_file(got / "from_alice.bin"), from_alice);
  // No second offer was made: bob has nothing waiting.
  EXPECT_TRUE(incoming_offer_in(nilvo("bob", tag({"offers"}, true)).out).empty()) << nilvo("bob", tag({"offers"})).out;
  EXPECT_TRUE(run->terminate());
}

TEST_F(GuiTagOffers, AnswersWhileTheHubIsDownKeepTheOffersWithTheError) {
  NILVO_PG_CLUSTER_OR_SKIP(cluster);
  std::unique_ptr<GuiRun> run;
  ASSERT_NO_FATAL_FAILURE(ready_pair(cluster.url(), {}, 100 * 1024, 75, run));
  const fs::path received = dir_ / "received";
  ASSERT_NO_FATAL_FAILURE(open_chat(*run));
  ASSERT_NO_FATAL_FAILURE(offer_from_chat(*run));
  auto sender = send_by_tag("bob", "alice_t", {(dir_ / "bob-in" / "from_bob.bin").string()});
  ASSERT_TRUE(sender);
  ASSERT_TRUE(run->wait_frame(has("label", "Incoming files"), 60s)) << last_texts(*run) << sender->err();
  sender->kill(SIGKILL);
  hub_.reset();

  // The accept fails: the card stays with the error beside its buttons.
  const std::string error = click_for_new_label(*run, "Accept", "Incoming files");
  ASSERT_FALSE(error.empty()) << last_texts(*run);
  (void)run->screenshot("gui_tag_offers_accept_failed");
  EXPECT_TRUE(folder_empty(received));
  // The failed offer is asked about again in the offer dialog: Later leaves it on the card.
  if (has("dialog", "Incoming file offer")(run->frames().back())) {
    ASSERT_TRUE(click_until(*run, "button", "Later", [](const json& f) { return !has("dialog", "Incoming file offer")(f); }))
        << last_texts(*run);
  }
  ASSERT_TRUE(has("label", "Incoming files")(run->frames().back())) << last_texts(*run);

  // The cancel fails: the own card stays, and a notice says why.
  const std::string notice = click_for_new_label(*run, "Cancel", "Outgoing files");
  ASSERT_FALSE(notice.empty()) << last_texts(*run);
  (void)run->screenshot("gui_tag_offers_cancel_failed");
  std::cout << "accept error: " << error << "\ncancel notice: " << notice << "\n";

  // A message while the hub is down is not sent, and told; the hub back, the next message goes,
  // and the notice that the hub cannot be reached goes with it.
  const std::string unreachable = "\xE2\x80\xA2 Message not sent: the hub cannot be reached. It stays in the chat, marked !";
  ASSERT_TRUE(click(*run, "input", "##chat-input"));
  ASSERT_TRUE(type("while down"));
  ASSERT_TRUE(keys({"Return"}));
  ASSERT_TRUE(run->wait_frame(has("label", unreachable), 60s)) << last_texts(*run);
  ASSERT_NO_FATAL_FAILURE(start_hub_again(cluster.url()));
  ASSERT_TRUE(run->wait_frame([](const json& f) {
    return has("input", "##chat-input")(f) && !has("label", "Inbox offline \xE2\x80\x94 reconnecting\xE2\x80\xA6")(f);
  }, 90s)) << last_texts(*run);
  ASSERT_TRUE(click(*run, "input", "##chat-input"));
  ASSERT_TRUE(type("back again"));
  ASSERT_TRUE(keys({"Return"}));
  ASSERT_TRUE(wait_until([&] { return nilvo("bob", tag({"log", "alice_t"})).out.find("back again") != std::string::npos; }, 60s))
      << "the message after the hub's return did not arrive";
  EXPECT_TRUE(newest_shows(*run, [&](const json& f) { return !has("label", unreachable)(f); }, 20s))
      << "the hub is still said to be unreachable\n" << last_texts(*run);
  (void)run->screenshot("gui_tag_offers_hub_back");
  EXPECT_TRUE(run->terminate());
}

}  // namespace
}  // namespace nilvo::e2e

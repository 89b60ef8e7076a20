// How a session ends as a user meets it in the real window under Xvfb (the hub and the `nilvo`
// peer as in the other transfer tests): a receive that saved every file ends by itself, tells the
// sender what it got and says it is done; a host that nobody joins after a delivery keeps waiting
// without a word of reconnecting; closing the window while a send hosts or runs asks first.
// NILVO_TEST_LOOK ("uk:light:800x600") runs the first and the last in another language, theme
// and size for their screenshots.
#include "gui/main/tests/transfer_fixture.hpp"
#include "gui/main/tests/wm_close.hpp"

#include <csignal>

namespace nilvo::gui::testing {
namespace {

class GuiFinish : public GuiTransfer {
 protected:
  // The desktop's settings with the look's language and theme, and `more`.
  void settings(const std::string& security, int mbps, const nlohmann::json& more = nlohmann::json::object()) {
    nlohmann::json extra = more;
    if (const auto look = look_asked()) {
      extra["language"] = look->language;
      extra["theme"] = look->theme;
    }
    gui_settings(security, mbps, extra);
  }
  // Clicks the button `key` names (in the look's language) once it is drawn.
  bool press(GuiRun& run, const std::string& window, const std::string& key, std::chrono::seconds within = 60s) {
    auto frame = run.wait_frame([&](const nlohmann::json& f) {
      return fitted(f) && item_of(f, "button", look_word(key)) != nullptr;
    }, within);
    return frame && click_item(display(), window, *item_of(*frame, "button", look_word(key)));
  }
  // The files saved so far, from the list's overall line ("12 of 400 files · …") of a list of `n`.
  static std::optional<int> saved_of(const nlohmann::json& f, int n) {
    std::string of_n = "^" + look_word("client.downloading_files");
    of_n.replace(of_n.find("{done}"), 6, R"((\d+))");
    of_n.replace(of_n.find("{n}"), 3, std::to_string(n));
    for (const auto& item : f["items"]) {
      if (const auto m = testkit::regex_group(item["text"].get<std::string>(), of_n)) return std::stoi(*m);
    }
    return std::nullopt;
  }
  // Waits for the page to say the receive of `n` files is complete, with its overall line at
  // "n of n files" (none short of the whole).
  bool ends_complete(GuiRun& run, int n, std::chrono::seconds within) {
    const std::string done = look_said("client.receive_done", {{"n", std::to_string(n)}});
    return run
        .wait_frame([&](const nlohmann::json& f) {
          return text_of(f, "outcome").starts_with(done.substr(0, done.find('{'))) && saved_of(f, n) == n;
        }, within)
        .has_value();
  }
  // The window started again on the same profile, at the look's size. Its trace file begins
  // anew: the frames of the window before would answer the new one's waits.
  std::unique_ptr<GuiRun> open_again(std::string& window) {
    fs::remove(home_.path() / "gui-trace.jsonl");
    auto run = open_window({}, window);
    if (run) size_window(display(), window);
    return run;
  }
  // Once the dialog titled `title_key` shows, clicks its button `key` until it is gone.
  bool answer(GuiRun& run, const std::string& window, const std::string& title_key, const std::string& key) {
    const std::string title = look_word(title_key), button = look_word(key);
    if (!run.wait_frame([&](const nlohmann::json& f) { return fitted(f) && has_dialog(f, title); }, 90s)) return false;
    for (int i = 0; i < 10; ++i) {
      auto frame = run.wait_frame([&](const nlohmann::json& f) {
        return fitted(f) && (!has_dialog(f, title) || item_of(f, "button", button) != nullptr);
      }, 10s);
      if (!frame) return false;
      if (!has_dialog(*frame, title)) return true;
      if (!click_item(display(), window, *item_of(*frame, "button", button))) return false;
      const std::size_t at = (*frame)["frame"].get<std::size_t>();
      if (run.wait_frame([&](const nlohmann::json& f) { return f["frame"].get<std::size_t>() > at && !has_dialog(f, title); },
                         2s)) {
        return true;
      }
    }
    return false;
  }
};

// `nilvo send` of one file, the window receives it with Download all: once the file is saved the
// session ends by itself, without Disconnect; the sender ends with what was delivered; the page
// says the receive is done (what and where) and no stop dialog ever shows; Activity tells it
// received the file (not that receiving stopped).
TEST_F(GuiFinish, AReceiveThatSavedEveryFileEndsByItselfAndSaysItIsDone) {
  const std::string data = random_bytes(8u << 20, 51);
  const fs::path file = source_file("whole.bin", data);
  settings("paranoid", 0);
  std::unique_ptr<testkit::Child> send;
  std::string window;
  auto run = open_to_receive(file, "GUIWHOLEABCDEFGHJKLMNPQRSTUVW2", 80, send, window);
  ASSERT_TRUE(run);
  size_window(display(), window);
  ASSERT_TRUE(press(*run, window, "lan.receive"));
  ASSERT_TRUE(answer(*run, window, "sas.title", "sas.accept")) << run->child().err() << send->err();
  ASSERT_TRUE(press(*run, window, "client.download_all"));
  // The file moving: the window is connected.
  EXPECT_TRUE(run->wait_frame([](const nlohmann::json& f) { return progress_of(f).has_value(); }, 60s).has_value());

  // The end, by itself: the sender reads what was delivered and ends well.
  const auto sent = send->wait(60s);
  ASSERT_TRUE(sent.has_value()) << "the sender still waits for the receiver to end\n"
                                << run->frames().back().dump().substr(0, 3000);
  EXPECT_EQ(*sent, 0) << send->err();
  EXPECT_NE(send->out().find("\"event\":\"done\""), std::string::npos) << send->out();
  EXPECT_NE(send->out().find("\"deliveredFiles\":1"), std::string::npos) << send->out();
  EXPECT_TRUE(slurp(home_.path() / "gui-out" / "whole.bin") == data);
  auto done = run->wait_frame([&](const nlohmann::json& f) {
    return text_of(f, "outcome").starts_with(lead(look_word("client.receive_done"))) &&
           item_of(f, "status", look_word("statusbar.idle")) != nullptr;
  }, 30s);
  ASSERT_TRUE(done.has_value()) << run->frames().back().dump().substr(0, 4000);
  EXPECT_NE(text_of(*done, "outcome").find((home_.path() / "gui-out").string()), std::string::npos)
      << text_of(*done, "outcome");
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(run->screenshot("finish_receive_done" + look_suffix()).has_value());
  for (const auto& f : run->frames()) {
    EXPECT_FALSE(has_dialog(f, look_word("activity.stop_title"))) << "frame " << f["frame"];
  }

  // Activity: the finished card says it received the file.
  auto rail = run->wait_frame([&](const nlohmann::json& f) { return fitted(f) && item_of(f, "nav", look_word("nav.activity")); }, 20s);
  ASSERT_TRUE(rail.has_value());
  ASSERT_TRUE(click_item(display(), window, *item_of(*rail, "nav", look_word("nav.activity"))));
  auto activity = run->wait_frame([&](const nlohmann::json& f) {
    return f["page"] == "activity" && has_text(f, lead(look_word("activity.result_received")));
  }, 20s);
  EXPECT_TRUE(activity.has_value()) << run->frames().back().dump().substr(0, 3000);
  if (activity) {
    EXPECT_FALSE(has_text(*activity, lead(look_word("activity.result_receive_stopped"))));
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(run->screenshot("finish_receive_activity" + look_suffix()).has_value());
  EXPECT_EQ(run->terminate(), 0) << run->child().err();
}

// After a delivery the host waits 45 s for the next receiver, then joins again: all the while it
// says how the last receiver went and that it waits, never that it reconnects.
TEST_F(GuiFinish, AnIdleHostWaitsForTheNextReceiverWithoutReconnecting) {
  const fs::path file = source_file("idle.bin", random_bytes(1u << 20, 52));
  settings("simple", 0);
  std::string window;
  auto run = open_window({file.string()}, window);
  ASSERT_TRUE(run);
  auto recv = fetch_hosted(*run, window, out_);
  ASSERT_TRUE(recv);
  ASSERT_EQ(recv->wait(120s), 0) << recv->err();
  auto told = run->wait_frame([](const nlohmann::json& f) {
    return text_of(f, "outcome").starts_with("Delivered 1 file(s)") && text_of(f, "waiting") == "waiting for the next receiver";
  }, 30s);
  ASSERT_TRUE(told.has_value()) << run->frames().back().dump().substr(0, 3000);
  const std::size_t from = (*told)["frame"].get<std::size_t>();
  // Past the 45 s wait of the join after the delivery, and into the next one.
  std::this_thread::sleep_for(55s);
  EXPECT_TRUE(run->wait_frame([&](const nlohmann::json& f) { return f["frame"].get<std::size_t>() > from; }, 5s));
  std::size_t seen = 0;
  for (const auto& f : run->frames()) {
    if (f["frame"].get<std::size_t>() < from) continue;
    ++seen;
    EXPECT_EQ(first_of(f, "reconnecting"), nullptr) << "frame " << f["frame"] << ": " << text_of(f, "reconnecting");
    EXPECT_FALSE(has_text(f, "timed out waiting for peer")) << "frame " << f["frame"];
  }
  EXPECT_GT(seen, 1u);
  const auto last = run->frames().back();
  EXPECT_TRUE(text_of(last, "outcome").starts_with("Delivered 1 file(s)")) << last.dump().substr(0, 3000);
  EXPECT_EQ(text_of(last, "waiting"), "waiting for the next receiver");
  EXPECT_TRUE(run->screenshot("finish_idle_host").has_value());
  EXPECT_EQ(run->terminate(), 0) << run->child().err();
}

// Closing the window (the window manager's close) while it hosts asks first: the window stays,
// Cancel keeps the code hosted. Closed again while a receiver takes the file, "Stop and quit"
// ends the send and then the program, with status 0. On the way: a path that is not there is
// told under the header of items left out; while the code only waits, the connection settings
// stay open for the next transfer; Activity's running card keeps its Stop inside the card.
TEST_F(GuiFinish, ClosingTheWindowWhileHostingOrSendingAsksFirst) {
  const fs::path file = source_file("closing.bin", random_bytes(48u << 20, 53));
  settings("simple", 40);
  std::string window;
  auto run = open_window({file.string(), (home_.path() / "missing.bin").string()}, window);
  ASSERT_TRUE(run);
  size_window(display(), window);
  auto told = run->wait_frame([&](const nlohmann::json& f) {
    return fitted(f) && item_of(f, "label", look_word("notices.header")) != nullptr && has_text(f, "missing.bin");
  }, 20s);
  EXPECT_TRUE(told.has_value()) << frame_texts(*run);
  if (told) {
    EXPECT_EQ(item_of(*told, "label", look_word("notices.general")), nullptr) << "no other notice";
  }
  // Send once the list is hashed (the button is enabled then), until the session hosts.
  bool hosting = false;
  for (int i = 0; i < 30 && !hosting; ++i) {
    ASSERT_TRUE(press(*run, window, "lan.send"));
    hosting = run->wait_frame([](const nlohmann::json& f) { return item_of(f, "status", look_word("status.hosting")) != nullptr; },
                              2s).has_value();
  }
  ASSERT_TRUE(hosting) << frame_texts(*run);
  const std::string code = run->frames().back()["code"];
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(run->screenshot("finish_hosting_notices" + look_suffix()).has_value());

  // The connection settings while the code only waits: open, for the next transfer.
  ASSERT_TRUE(press_keys(display(), window, {"ctrl+comma"}));
  auto section = run->wait_frame([&](const nlohmann::json& f) {
    return fitted(f) && f["page"] == "settings" && item_of(f, "choice", look_word("settings.sec_connection")) != nullptr;
  }, 10s);
  ASSERT_TRUE(section.has_value()) << frame_texts(*run);
  ASSERT_TRUE(click_item(display(), window, *item_of(*section, "choice", look_word("settings.sec_connection"))));
  auto open = run->wait_frame([&](const nlohmann::json& f) {
    return fitted(f) && has_text(f, look_word("settings.applies_from_next"));
  }, 10s);
  EXPECT_TRUE(open.has_value()) << frame_texts(*run);
  if (open) {
    EXPECT_FALSE(has_text(*open, look_word("settings.locked_during_transfer")));
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(run->screenshot("finish_settings_waiting" + look_suffix()).has_value());
  ASSERT_TRUE(press_keys(display(), window, {"ctrl+1"}));
  ASSERT_TRUE(run->wait_frame([](const nlohmann::json& f) { return f["page"] == "send"; }, 10s));

  // Hosting, nobody there yet: the close asks; the window is still there after the question.
  ASSERT_TRUE(request_window_close(display(), window));
  auto asked = run->wait_frame([&](const nlohmann::json& f) { return has_dialog(f, look_word("activity.stop_title")); }, 10s);
  ASSERT_TRUE(asked.has_value()) << "the window closed without asking: " << run->child().wait(1s).value_or(-1);
  EXPECT_NE(item_of(*asked, "button", look_word("activity.stop_and_quit")), nullptr);
  EXPECT_TRUE(has_text(*asked, look_word("activity.stop_body_send"))) << frame_texts(*run);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(run->screenshot("finish_close_asks" + look_suffix()).has_value());
  ASSERT_TRUE(answer(*run, window, "activity.stop_title", "common.cancel"));
  EXPECT_FALSE(run->child().wait(1s).has_value()) << "the window went on Cancel";
  EXPECT_FALSE(nilvo_windows(display(), 2s).empty());

  // A receiver takes the file (about 7 s at 40 Mbps): closed mid-file, it asks again, and
  // "Stop and quit" ends both.
  auto recv = fetch(code, out_);
  ASSERT_TRUE(recv);
  ASSERT_TRUE(progress_passes(*run, 0.1, 90s)) << frame_texts(*run) << recv->err();
  // Activity's running card: its Stop hosting inside the card.
  auto rail = run->wait_frame([&](const nlohmann::json& f) { return fitted(f) && item_of(f, "nav", look_word("nav.activity")); }, 10s);
  ASSERT_TRUE(rail.has_value());
  ASSERT_TRUE(click_item(display(), window, *item_of(*rail, "nav", look_word("nav.activity"))));
  auto card = run->wait_frame([&](const nlohmann::json& f) {
    return fitted(f) && f["page"] == "activity" && item_of(f, "button", look_word("host.stop")) != nullptr;
  }, 10s);
  ASSERT_TRUE(card.has_value()) << frame_texts(*run);
  const auto& stop_rect = (*item_of(*card, "button", look_word("host.stop")))["rect"];
  const int width = (*card)["window"][0].get<int>();
  // The page's content ends 8 points before the window's edge, and the card's with it: the
  // button stands inside the card's margin, not on its border.
  EXPECT_LE(stop_rect[2].get<double>(), width - 8.0 - 10.0) << "the button reaches the card's edge";
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(run->screenshot("finish_activity_sending" + look_suffix()).has_value());
  ASSERT_TRUE(request_window_close(display(), window));
  ASSERT_TRUE(run->wait_frame([&](const nlohmann::json& f) { return has_dialog(f, look_word("activity.stop_title")); }, 10s))
      << "the window closed mid-send without asking";
  EXPECT_FALSE(run->child().wait(500ms).has_value());
  auto stop = run->wait_frame([&](const nlohmann::json& f) {
    return fitted(f) && item_of(f, "button", look_word("activity.stop_and_quit")) != nullptr;
  }, 10s);
  ASSERT_TRUE(stop.has_value());
  ASSERT_TRUE(click_item(display(), window, *item_of(*stop, "button", look_word("activity.stop_and_quit"))));
  const auto ended = run->child().wait(20s);
  ASSERT_TRUE(ended.has_value()) << "Stop and quit left the window open";
  EXPECT_EQ(*ended, 0) << run->child().err();
  const auto got = recv->wait(60s);
  ASSERT_TRUE(got.has_value());
  EXPECT_NE(*got, 0) << "the receive could not have ended whole";
}

// Disconnect mid-file: the question says partly received data may remain; the stop then says
// which file stays partly received, where, and how to go on; Activity says receiving stopped.
TEST_F(GuiFinish, DisconnectMidFileSaysThePartialIsKept) {
  const fs::path file = source_file("half.bin", random_bytes(kFileBytes, 54));
  settings("simple", 0);
  std::unique_ptr<testkit::Child> send;
  std::string window;
  auto run = open_to_receive(file, "GUIHALFABCDEFGHJKLMNPQRSTUVWX2", 40, send, window);
  ASSERT_TRUE(run);
  size_window(display(), window);
  ASSERT_TRUE(press(*run, window, "lan.receive"));
  ASSERT_TRUE(press(*run, window, "client.download_all"));
  ASSERT_TRUE(progress_passes(*run, 0.1, 90s)) << frame_texts(*run) << send->err();
  ASSERT_TRUE(press(*run, window, "client.disconnect"));
  auto asked = run->wait_frame([&](const nlohmann::json& f) { return has_dialog(f, look_word("activity.stop_title")); }, 10s);
  ASSERT_TRUE(asked.has_value()) << frame_texts(*run);
  EXPECT_TRUE(has_text(*asked, look_word("activity.stop_body"))) << frame_texts(*run);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(run->screenshot("finish_disconnect_asks" + look_suffix()).has_value());
  ASSERT_TRUE(answer(*run, window, "activity.stop_title", "activity.stop_confirm"));
  // The notice names the file, its share and the save folder.
  auto notice = run->wait_frame([&](const nlohmann::json& f) {
    for (const auto& item : f["items"]) {
      const std::string t = item["text"].get<std::string>();
      if (t.find("half.bin") != std::string::npos && t.find("%") != std::string::npos &&
          t.find((home_.path() / "gui-out").string()) != std::string::npos) {
        return true;
      }
    }
    return false;
  }, 10s);
  ASSERT_TRUE(notice.has_value()) << frame_texts(*run);
  EXPECT_NE(item_of(*notice, "label", look_word("notices.general")), nullptr);
  EXPECT_EQ(item_of(*notice, "label", look_word("notices.header")), nullptr) << "not an item a send left out";
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(run->screenshot("finish_disconnect_partial" + look_suffix()).has_value());
  // The sender reads at once that the receiver left: it ends, and waits for no reconnect.
  const auto sent = send->wait(15s);
  ASSERT_TRUE(sent.has_value()) << "the sender still waits for the receiver that stopped\n" << send->err();
  EXPECT_NE(*sent, 0) << send->out();
  EXPECT_NE(send->err().find("nilvo: error: the receiver left without taking a file"), std::string::npos) << send->err();
  EXPECT_EQ(send->err().find("reconnecting"), std::string::npos) << send->err();
  EXPECT_EQ(run->terminate(), 0) << run->child().err();
}

// A receive stopped mid-file, then the same code sent again and received again: the resumed
// receive says how much was already here, the notice of the partly received file goes once the
// file is saved, and "Receive complete" names the folder the files went to, though the Save-to
// field was edited while they came.
TEST_F(GuiFinish, AResumedReceiveSaysWhatWasHereAndWhereItSaved) {
  const std::string data = random_bytes(kFileBytes, 55);
  const fs::path file = source_file("again.bin", data);
  const std::string code = "GUIAGAINABCDEFGHJKLMNPQRSTUVW2";
  const std::string out = (home_.path() / "gui-out").string();
  settings("simple", 0);
  std::unique_ptr<testkit::Child> send;
  std::string window;
  auto run = open_to_receive(file, code, 40, send, window);
  ASSERT_TRUE(run);
  size_window(display(), window);
  ASSERT_TRUE(press(*run, window, "lan.receive"));
  ASSERT_TRUE(press(*run, window, "client.download_all"));
  ASSERT_TRUE(progress_passes(*run, 0.15, 90s)) << frame_texts(*run) << send->err();
  ASSERT_TRUE(press(*run, window, "client.disconnect"));
  ASSERT_TRUE(answer(*run, window, "activity.stop_title", "activity.stop_confirm"));
  // The notice's words between the file's name and its share.
  const std::string kept_text = look_word("client.partial_kept");
  const std::size_t after_name = kept_text.find('}') + 1;
  const std::string kept = kept_text.substr(after_name, kept_text.find('{', after_name) - after_name);
  const auto partial_told = [&](const nlohmann::json& f) {
    for (const auto& item : f["items"]) {
      const std::string t = item["text"].get<std::string>();
      if (t.find("again.bin" + kept) != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(run->wait_frame(partial_told, 10s).has_value()) << frame_texts(*run);
  ASSERT_TRUE(send->wait(30s).has_value()) << send->err();

  // The same code once more: the receive goes on from what is here.
  send = serve(file, code, 80);
  ASSERT_TRUE(send);
  ASSERT_TRUE(press(*run, window, "lan.receive"));
  ASSERT_TRUE(press(*run, window, "client.download_all"));
  const std::string resumed = lead(look_word("client.resumed_from"));
  auto resuming = run->wait_frame([&](const nlohmann::json& f) { return has_text(f, resumed); }, 90s);
  ASSERT_TRUE(resuming.has_value()) << "no word of what was already here\n" << frame_texts(*run);
  std::cout << "resumed line: " << text_of(*resuming, "line") << "\n";
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(run->screenshot("finish_resumed" + look_suffix()).has_value());
  // The Save-to field is edited while the file comes.
  const nlohmann::json shown = run->frames().back();
  const auto* field = item_of(shown, "field", "out_dir");
  ASSERT_NE(field, nullptr) << frame_texts(*run);
  ASSERT_TRUE(click_item(display(), window, *field));
  ASSERT_TRUE(press_keys(display(), window, {"End", "slash", "o", "t", "h", "e", "r"}));
  auto done = run->wait_frame([&](const nlohmann::json& f) {
    return text_of(f, "outcome").starts_with(lead(look_word("client.receive_done")));
  }, 90s);
  ASSERT_TRUE(done.has_value()) << frame_texts(*run) << send->err();
  EXPECT_TRUE(text_of(*done, "outcome").ends_with(" " + out)) << text_of(*done, "outcome");
  EXPECT_TRUE(slurp(home_.path() / "gui-out" / "again.bin") == data);
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(partial_told(run->frames().back())) << "the saved file is still told as partly received";
  EXPECT_TRUE(run->screenshot("finish_resumed_done" + look_suffix()).has_value());
  EXPECT_EQ(run->terminate(), 0) << run->child().err();
}

// A folder of 400 files received from `nilvo send` (1 Mbit/s): Pause all stops the whole folder
// (nothing more is saved while it is paused) and Download all takes it up again; Disconnect mid-
// folder says how many files are left and that what came stays; the window started again with
// "Automatically resume transfers when the app starts" offers the receive the user stopped, and
// its Resume (the sender sending again) finishes the folder, every file once.
TEST_F(GuiFinish, AFolderPausedAsAWholeDisconnectedAndResumedAfterARestart) {
  const fs::path folder = home_.path() / "album";
  make_folder(folder, 400);
  settings("simple", 0, {{"resume_on_start", true}});
  const std::string code = "GUIFOLDERABCDEFGHJKLMNPQRSTUVW";
  // A quarter of a megabit per second: the folder's later files (nearly all of its 3 MB) take
  // over a minute, so a Disconnect that a slow machine answers late still finds files left.
  auto send = serve(folder, code, 0.25);
  ASSERT_TRUE(send);
  std::string window;
  auto run = open_window({"nilvo://receive/" + code}, window);
  ASSERT_TRUE(run);
  size_window(display(), window);
  ASSERT_TRUE(press(*run, window, "lan.receive"));
  ASSERT_TRUE(press(*run, window, "client.download_all")) << frame_texts(*run) << send->err();
  // The files saved so far, from the list's overall line ("12 of 400 files · …").
  const auto saved = [&](const nlohmann::json& f) { return saved_of(f, 400); };
  const auto saved_now = [&] { return saved(run->frames().back()).value_or(-1); };
  ASSERT_TRUE(run->wait_frame([&](const nlohmann::json& f) { return saved(f).value_or(0) >= 20; }, 90s)) << frame_texts(*run);

  // Pause all: the folder stops as a whole.
  ASSERT_TRUE(press(*run, window, "client.pause_all")) << frame_texts(*run);
  std::this_thread::sleep_for(3s);
  const int paused_at = saved_now();
  std::this_thread::sleep_for(4s);
  EXPECT_LE(saved_now() - paused_at, 1) << "files still saved while the folder is paused";
  EXPECT_FALSE(has_item(run->frames().back(), "button", look_word("client.pause"))) << frame_texts(*run);
  (void)run->screenshot("folder_paused" + look_suffix());
  // Download all takes it up again.
  ASSERT_TRUE(press(*run, window, "client.download_all")) << frame_texts(*run);
  ASSERT_TRUE(run->wait_frame([&](const nlohmann::json& f) { return saved(f).value_or(0) >= paused_at + 20; }, 90s))
      << frame_texts(*run);

  // Disconnect mid-folder: the files left are told, with where the received ones stay.
  ASSERT_TRUE(press(*run, window, "client.disconnect"));
  ASSERT_TRUE(answer(*run, window, "activity.stop_title", "activity.stop_confirm"));
  const std::string left_lead = lead(look_word("client.files_left"));
  const auto told = run->wait_frame([&](const nlohmann::json& f) {
    for (const auto& item : f["items"]) {
      const std::string t = item["text"].get<std::string>();
      if (t.find(" 400 ") != std::string::npos && t.find((home_.path() / "gui-out").string()) != std::string::npos &&
          t.find(look_word("client.download_all")) != std::string::npos) {
        return true;
      }
    }
    return false;
  }, 10s);
  EXPECT_TRUE(told.has_value()) << left_lead << "\n" << frame_texts(*run);
  std::this_thread::sleep_for(300ms);
  (void)run->screenshot("folder_disconnected" + look_suffix());
  ASSERT_EQ(run->terminate(), 0) << run->child().err();
  send->kill(SIGTERM);
  (void)send->wait(30s);

  // Started again: the receive the user stopped is offered; the sender sends again, Resume.
  send = serve(folder, code, 0);
  ASSERT_TRUE(send);
  auto again = open_again(window);
  ASSERT_TRUE(again);
  const std::string offer_lead = lead(look_word("client.resume_offer"));
  ASSERT_TRUE(again->wait_frame([&](const nlohmann::json& f) { return has_text(f, offer_lead) && has_text(f, code); }, 30s))
      << frame_texts(*again);
  std::this_thread::sleep_for(300ms);
  (void)again->screenshot("folder_resume_offer" + look_suffix());
  ASSERT_TRUE(press(*again, window, "client.resume_offer_go")) << frame_texts(*again);
  const fs::path got = home_.path() / "gui-out" / "album";
  EXPECT_TRUE(testkit::eventually([&] { return tree_of(got) == tree_of(folder); }, 120s))
      << frame_texts(*again) << send->err();
  // It ends by itself as a receive started by hand does: the page says it is complete, with all
  // 400 files counted, and the sender reads what was delivered and ends.
  EXPECT_TRUE(ends_complete(*again, 400, 60s)) << frame_texts(*again) << send->err();
  const auto sent = send->wait(60s);
  EXPECT_TRUE(sent.has_value()) << "the sender still waits for the resumed receive to end\n" << send->err();
  EXPECT_EQ(sent.value_or(-1), 0) << send->err();
  EXPECT_EQ(again->terminate(), 0) << again->child().err();
  if (!sent) {
    send->kill(SIGTERM);
    (void)send->wait(30s);
  }
}

// A folder received from `nilvo send` is cut off by closing the window ("Stop and quit"); started
// again with "Automatically resume transfers when the app starts", the window receives it again by
// itself, says so, and ends as a receive started by hand does: every file saved once, "Receive
// complete" with the whole folder counted, the sender ended with what was delivered, and the
// notice that it resumes gone. Before that, in the first window, a Disconnect's notice of the files
// left goes once the same code, received again into the same folder, has every file.
TEST_F(GuiFinish, AReceiveTheClosingCutOffResumesAtStartAndEndsByItself) {
  const fs::path folder = home_.path() / "album";
  make_folder(folder, 300);
  const fs::path folder2 = home_.path() / "album2";
  make_folder(folder2, 320);
  settings("simple", 0, {{"resume_on_start", true}});
  const std::string code = "GUICUTABCDEFGHJKLMNPQRSTUVWXY2";
  std::string window;
  auto run = open_window({"nilvo://receive/" + code}, window);
  ASSERT_TRUE(run);
  size_window(display(), window);

  // Disconnect mid-folder: the files left are told; the same code received again into the same
  // folder with Download all: once every file is here, that notice goes.
  auto send = serve(folder, code, 0.25);
  ASSERT_TRUE(send);
  ASSERT_TRUE(press(*run, window, "lan.receive"));
  ASSERT_TRUE(press(*run, window, "client.download_all")) << frame_texts(*run) << send->err();
  ASSERT_TRUE(run->wait_frame([&](const nlohmann::json& f) { return saved_of(f, 300).value_or(0) >= 10; }, 90s))
      << frame_texts(*run);
  ASSERT_TRUE(press(*run, window, "client.disconnect"));
  ASSERT_TRUE(answer(*run, window, "activity.stop_title", "activity.stop_confirm"));
  const std::string left_told = longest_piece(look_word("client.files_left"));
  ASSERT_TRUE(run->wait_frame([&](const nlohmann::json& f) { return has_text(f, left_told); }, 10s)) << frame_texts(*run);
  (void)send->wait(30s);
  send = serve(folder, code, 0);
  ASSERT_TRUE(send);
  ASSERT_TRUE(press(*run, window, "lan.receive"));
  ASSERT_TRUE(press(*run, window, "client.download_all")) << frame_texts(*run) << send->err();
  EXPECT_TRUE(ends_complete(*run, 300, 120s)) << frame_texts(*run) << send->err();
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(has_text(run->frames().back(), left_told)) << "the files left are told after they all came\n"
                                                          << frame_texts(*run);
  (void)run->screenshot("finish_files_left_gone" + look_suffix());
  EXPECT_EQ(send->wait(60s).value_or(-1), 0) << send->err();

  // Another folder on the same code, cut off by the window's closing.
  send = serve(folder2, code, 0.25);
  ASSERT_TRUE(send);
  ASSERT_TRUE(press(*run, window, "lan.receive"));
  ASSERT_TRUE(press(*run, window, "client.download_all")) << frame_texts(*run) << send->err();
  ASSERT_TRUE(run->wait_frame([&](const nlohmann::json& f) { return saved_of(f, 320).value_or(0) >= 10; }, 90s))
      << frame_texts(*run);
  ASSERT_TRUE(request_window_close(display(), window));
  // "Stop and quit", clicked until the window is gone.
  std::optional<int> closed;
  for (int i = 0; i < 10 && !closed; ++i) {
    auto asked = run->wait_frame([&](const nlohmann::json& f) {
      return fitted(f) && item_of(f, "button", look_word("activity.stop_and_quit")) != nullptr;
    }, 10s);
    ASSERT_TRUE(asked.has_value()) << frame_texts(*run);
    ASSERT_TRUE(click_item(display(), window, *item_of(*asked, "button", look_word("activity.stop_and_quit"))));
    if (const auto ended = run->child().wait(3s)) closed = *ended;
  }
  ASSERT_TRUE(closed.has_value()) << "Stop and quit left the window open";
  EXPECT_EQ(*closed, 0) << run->child().err();
  (void)send->wait(30s);

  // Started again, the sender sending again: received again by itself, to the end.
  send = serve(folder2, code, 0);
  ASSERT_TRUE(send);
  auto again = open_again(window);
  ASSERT_TRUE(again);
  const std::string resuming = longest_piece(look_word("client.resuming"));
  ASSERT_TRUE(again->wait_frame([&](const nlohmann::json& f) { return has_text(f, resuming); }, 30s)) << frame_texts(*again);
  std::this_thread::sleep_for(300ms);
  (void)again->screenshot("finish_resuming_at_start" + look_suffix());
  EXPECT_TRUE(ends_complete(*again, 320, 120s)) << frame_texts(*again) << send->err();
  const fs::path got = home_.path() / "gui-out" / "album2";
  EXPECT_TRUE(tree_of(got) == tree_of(folder2)) << "the copy differs";
  const auto sent = send->wait(60s);
  EXPECT_TRUE(sent.has_value()) << "the sender still waits for the resumed receive to end\n" << send->err();
  EXPECT_EQ(sent.value_or(-1), 0) << send->err();
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(has_text(again->frames().back(), resuming)) << "it still says it resumes\n" << frame_texts(*again);
  (void)again->screenshot("finish_resumed_at_start_done" + look_suffix());
  EXPECT_EQ(again->terminate(), 0) << again->child().err();
  if (!sent) {
    send->kill(SIGTERM);
    (void)send->wait(30s);
  }
}

}  // namespace
}  // namespace nilvo::gui::testing

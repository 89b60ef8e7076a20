// What the window says at the ends of a session, against command-line peers: a send tells what
// each receiver took and then waits for the next one (a receiver killed mid-file is told apart);
// a code nobody hosts says so within seconds, with the time left; the host refusing the code
// says it was its own refusal, and the receiver reads that the sender refused it.
#include "gui/main/tests/transfer_fixture.hpp"

#include <csignal>

namespace nilvo::gui::testing {
namespace {

// A send from the window: after `nilvo recv` took the file, the page says what was delivered and
// how fast, and that it waits for the next receiver (the status bar too); a second receiver
// killed mid-file, and a third killed while the window asks to compare its code, are told as
// receivers that vanished, never as "reconnecting" or as a refused code.
TEST_F(GuiTransfer, TheSenderIsToldOfEachReceiversEnd) {
  const fs::path file = source_file("told.bin", random_bytes(kFileBytes, 31));
  gui_settings("paranoid", 80);
  std::string window;
  auto run = open_window({file.string()}, window);
  ASSERT_TRUE(run);
  auto recv = hosted_to(*run, window, out_);
  ASSERT_TRUE(recv);
  ASSERT_EQ(recv->wait(180s), 0) << recv->err();
  auto told = run->wait_frame([](const nlohmann::json& f) {
    return text_of(f, "outcome").starts_with("Delivered 1 file(s) \xC2\xB7 67.1 MB \xC2\xB7 avg ") &&
           text_of(f, "waiting") == "waiting for the next receiver";
  }, 30s);
  ASSERT_TRUE(told.has_value()) << run->frames().back().dump().substr(0, 4000);
  EXPECT_TRUE(item_of(*told, "status", "waiting for receivers\xE2\x80\xA6")) << told->dump().substr(0, 4000);
  EXPECT_EQ(first_of(*told, "reconnecting"), nullptr);
  EXPECT_TRUE(run->screenshot("ends_send_delivered").has_value());

  // The next receiver is killed a few seconds into the file: gone without a word.
  auto second = fetch(run->frames().back()["code"], home_.path() / "second");
  ASSERT_TRUE(second);
  ASSERT_TRUE(accept_sas(*run, window).has_value()) << run->child().err() << second->err();
  ASSERT_TRUE(progress_passes(*run, 0.05));
  second->kill(SIGKILL);
  auto vanished = run->wait_frame([](const nlohmann::json& f) {
    return text_of(f, "outcome").starts_with("The receiver went silent and is gone");
  }, 30s);
  EXPECT_TRUE(vanished.has_value()) << "outcome: " << text_of(run->frames().back(), "outcome") << "\n"
                                    << run->frames().back().dump().substr(0, 4000);
  EXPECT_TRUE(run->screenshot("ends_send_vanished").has_value());

  // A third receiver is killed while the window still asks to compare its code: gone as well,
  // never told as this side's refusal of the code.
  auto third = fetch(run->frames().back()["code"], home_.path() / "third");
  ASSERT_TRUE(third);
  auto asking = sas_dialog(*run);
  ASSERT_TRUE(asking.has_value()) << third->err();
  third->kill(SIGKILL);
  const std::size_t asked = (*asking)["frame"].get<std::size_t>();
  auto ended = run->wait_frame([&](const nlohmann::json& f) {
    // The link's arrival cleared the second receiver's outcome: this one is the third's.
    return f["frame"].get<std::size_t>() > asked && !has_dialog(f, "Verify the security code") &&
           text_of(f, "outcome").starts_with("The receiver went silent and is gone");
  }, 60s);
  EXPECT_TRUE(ended.has_value()) << "outcome: " << text_of(run->frames().back(), "outcome") << "\n"
                                 << run->frames().back().dump().substr(0, 4000);
  EXPECT_TRUE(run->screenshot("ends_send_vanished_asking").has_value());
  for (const auto& f : run->frames()) {
    if (f["frame"].get<std::size_t>() > asked) {
      EXPECT_FALSE(text_of(f, "outcome").starts_with("You refused the security code")) << f["frame"];
    }
  }
  EXPECT_EQ(run->terminate(), 0) << run->child().err();
}

// A code nobody hosts: a few seconds in, the window says that no sender is there yet, what to
// check and how long it still waits; the counter goes down; no frame says it is connected or
// waits for the host's list.
TEST_F(GuiTransfer, ACodeNobodyHostsIsSaidWithinSeconds) {
  gui_settings("standard", 0);
  const std::string code = "GUINOBODYABCDEFGHJKLMNPQRSTUVW";
  std::string window;
  auto run = window_receive(code, window);
  ASSERT_TRUE(run);
  const auto started = std::chrono::steady_clock::now();
  auto said = run->wait_frame([](const nlohmann::json& f) {
    return text_of(f, "waiting").starts_with("No sender in this room yet");
  }, 15s);
  ASSERT_TRUE(said.has_value()) << run->frames().back().dump().substr(0, 4000);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  const std::string first = text_of(*said, "waiting");
  auto later = run->wait_frame([&](const nlohmann::json& f) {
    const auto t = text_of(f, "waiting");
    return !t.empty() && t != first;
  }, 5s);
  EXPECT_TRUE(later.has_value()) << "the time left moves: " << first;
  EXPECT_TRUE(run->screenshot("ends_no_sender").has_value());
  for (const auto& f : run->frames()) {
    EXPECT_FALSE(item_of(f, "label", "Connected \xE2\x80\x94 waiting for the host's file list\xE2\x80\xA6")) << f["frame"];
    EXPECT_FALSE(item_of(f, "status", "Connected")) << f["frame"];
  }
  EXPECT_EQ(run->terminate(), 0) << run->child().err();
}

// A code whose receiver role another receiver holds (a `nilvo recv` waiting on it): the window
// says at once what the hub said, never that no sender is there yet.
TEST_F(GuiTransfer, ACodeAnotherReceiverHoldsIsSaidAtOnce) {
  gui_settings("standard", 0);
  const std::string code = "GUIHELDCODEABCDEFGHJKLMNPQRSTU";
  auto holder = fetch(code, home_.path() / "holder");
  ASSERT_TRUE(holder);
  std::this_thread::sleep_for(2s);  // its join reaches the hub
  std::string window;
  auto run = window_receive(code, window);
  ASSERT_TRUE(run);
  auto said = run->wait_frame([](const nlohmann::json& f) {
    return text_of(f, "reconnecting") == look_word("status.code_in_use");
  }, 10s);
  ASSERT_TRUE(said.has_value()) << run->frames().back().dump().substr(0, 4000);
  EXPECT_TRUE(run->screenshot("ends_code_in_use").has_value());
  for (const auto& f : run->frames()) {
    EXPECT_FALSE(text_of(f, "waiting").starts_with("No sender in this room yet")) << f["frame"];
  }
  EXPECT_EQ(run->terminate(), 0) << run->child().err();
  holder->kill(SIGKILL);
}

// The window hosts and says the codes differ: it says that it refused (and waits for the right
// receiver); the command line's receive reads that the sender refused the code and ends.
TEST_F(GuiTransfer, TheHostRefusingTheCodeIsToldOnBothSides) {
  const fs::path file = source_file("host-refused.bin", random_bytes(1 << 20, 33));
  gui_settings("paranoid", 0);
  std::string window;
  auto run = open_window({file.string()}, window);
  ASSERT_TRUE(run);
  auto recv = fetch_hosted(*run, window, out_);
  ASSERT_TRUE(recv);
  ASSERT_TRUE(answer_sas(*run, window, "Codes differ \xE2\x80\x94 cancel").has_value()) << run->child().err();
  auto told = run->wait_frame([](const nlohmann::json& f) {
    return text_of(f, "outcome").starts_with("You refused the security code");
  }, 30s);
  EXPECT_TRUE(told.has_value()) << run->frames().back().dump().substr(0, 4000);
  EXPECT_TRUE(run->screenshot("ends_host_refused").has_value());
  ASSERT_EQ(recv->wait(60s), 1) << recv->err();
  EXPECT_NE(recv->err().find("nilvo: error: the sender refused the security code"), std::string::npos) << recv->err();
  EXPECT_EQ(run->terminate(), 0) << run->child().err();
}

}  // namespace
}  // namespace nilvo::gui::testing

// Transfers through the real window under Xvfb: `nilvod --embed-signal` on loopback is the hub,
// nilvo_gui runs with a configuration root and keychain folder of its own, and `nilvo` is the
// peer (--json, its own profile). The window is driven at the rectangles of its frame trace:
// the SAS question is answered by a click on "Codes match — continue", the receiver's list by
// "Download all"; files are compared byte for byte.
#include "gui/main/tests/transfer_fixture.hpp"

namespace nilvo::gui::testing {
namespace {

// The window sends a 64 MiB file given on its command line; `nilvo recv` takes it byte for
// byte after the SAS question is answered in the window; the code the window showed is the one
// the command line printed; mid-transfer the progress bar is partly filled.
TEST_F(GuiTransfer, WindowSendsCommandLineReceives) {
  const std::string data = random_bytes(kFileBytes, 7);
  const fs::path file = source_file("big.bin", data);
  gui_settings("paranoid", 200);
  std::string window;
  auto run = open_window({file.string()}, window);
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->wait_frame([](const nlohmann::json& f) { return f["page"] == "send"; }).has_value());
  const std::string code = window_send(*run, window);
  ASSERT_FALSE(code.empty()) << run->child().err();
  ASSERT_EQ(code.size(), 30u);

  auto recv = fetch(code, out_);
  ASSERT_TRUE(recv);
  const auto shown = accept_sas(*run, window);
  ASSERT_TRUE(shown.has_value()) << run->child().err() << recv->err();
  EXPECT_NE(recv->err().find(*shown), std::string::npos) << "window: " << *shown << "\ncli:\n" << recv->err();

  auto mid = run->wait_frame([](const nlohmann::json& f) {
    const auto p = progress_of(f);
    return p && *p > 0 && *p < 1;
  }, 60s);
  EXPECT_TRUE(mid.has_value()) << "no frame with the bar partly filled\n"
                               << run->frames().back().dump().substr(0, 4000) << "\n" << run->child().err();
  if (mid) {
    EXPECT_TRUE(run->screenshot("transfer_send_mid").has_value());
  }

  const auto status = recv->wait(180s);
  ASSERT_EQ(status, 0) << recv->out() << recv->err();
  EXPECT_TRUE(slurp(out_ / "big.bin") == data) << "received bytes differ";
  EXPECT_TRUE(run->screenshot("transfer_send_done").has_value());
  EXPECT_EQ(run->terminate(), 0) << run->child().err();
}

// `nilvo send` serves a 64 MiB file; the window, opened on the receive page with the code (a
// nilvo://receive link), receives it after the SAS click and "Download all", byte for byte.
// Then a sender killed mid-file is noticed: the window's state leaves "Connected".
TEST_F(GuiTransfer, CommandLineSendsWindowReceives) {
  const std::string data = random_bytes(kFileBytes, 11);
  const fs::path file = source_file("served.bin", data);
  gui_settings("paranoid", 0);
  const std::string code = "GUIRECVABCDEFGHJKLMNPQRSTUVWXY";
  std::unique_ptr<testkit::Child> send;
  std::string window;
  auto run = open_to_receive(file, code, 100, send, window);
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->wait_frame([&](const nlohmann::json& f) { return f["page"] == "receive" && f["code"] == code; })
                  .has_value());
  ASSERT_TRUE(click_when_drawn(*run, window, "button", "Receive"));
  const auto shown = accept_sas(*run, window);
  ASSERT_TRUE(shown.has_value()) << run->child().err() << send->err();
  EXPECT_NE(send->err().find(*shown), std::string::npos) << "window: " << *shown << "\ncli:\n" << send->err();
  ASSERT_TRUE(click_when_drawn(*run, window, "button", "Download all")) << run->child().err();
  // Mid-file the receive page's bar is partly filled and the status bar's download rate moves.
  auto mid = run->wait_frame([](const nlohmann::json& f) {
    const auto p = progress_of(f);
    const auto* rates = first_of(f, "rates");
    return p && *p > 0 && *p < 1 && rates && (*rates)["text"].get<std::string>().find("\u2193 0 Mbps") == std::string::npos;
  }, 60s);
  EXPECT_TRUE(mid.has_value()) << "no frame with the bar partly filled and a rate\n"
                               << run->frames().back().dump().substr(0, 4000);
  if (mid) {
    EXPECT_TRUE(run->screenshot("transfer_receive_mid").has_value());
  }
  const fs::path got = home_.path() / "gui-out" / "served.bin";
  EXPECT_TRUE(testkit::eventually([&] { return fs::exists(got) && fs::file_size(got) == kFileBytes && slurp(got) == data; },
                                  180s))
      << run->child().err() << send->err();
  EXPECT_TRUE(run->screenshot("transfer_receive_done").has_value());
  EXPECT_EQ(run->terminate(), 0) << run->child().err();
}

// A sender killed mid-file is noticed: the window's session leaves "Connected" for the
// reconnecting state, in the status bar and on the page, and the file is not reported saved.
TEST_F(GuiTransfer, APeerKilledMidTransferIsShown) {
  const fs::path file = source_file("cut.bin", random_bytes(kFileBytes, 13));
  gui_settings("paranoid", 0);
  std::unique_ptr<testkit::Child> send;
  std::string window;
  auto run = open_to_receive(file, "GUICUTABCDEFGHJKLMNPQRSTUVWXYZ", 40, send, window);
  ASSERT_TRUE(run);
  ASSERT_TRUE(click_when_drawn(*run, window, "button", "Receive"));
  ASSERT_TRUE(accept_sas(*run, window).has_value()) << run->child().err() << send->err();
  ASSERT_TRUE(click_when_drawn(*run, window, "button", "Download all"));
  // At 5 MB/s the file takes about 13 s: three seconds in, the sender is cut off.
  ASSERT_TRUE(run->wait_frame([](const nlohmann::json& f) { return item_of(f, "status", "Connected") != nullptr; }));
  std::this_thread::sleep_for(3s);
  const auto killed_at = run->frames().size();
  send->kill(SIGKILL);
  (void)send->wait(10s);
  // Both the status bar and the page say so; the page keeps the file's row and its counts.
  EXPECT_TRUE(run->wait_frame([&](const nlohmann::json& f) {
    return f["frame"].get<std::size_t>() > killed_at && item_of(f, "status", "Connecting") &&
           first_of(f, "reconnecting") != nullptr && progress_of(f).has_value();
  }, 120s).has_value()) << run->frames().back().dump().substr(0, 4000) << run->child().err();
  EXPECT_TRUE(run->screenshot("transfer_peer_lost").has_value());
  const fs::path got = home_.path() / "gui-out" / "cut.bin";
  EXPECT_FALSE(fs::exists(got) && fs::file_size(got) == kFileBytes) << "a cut transfer is not complete";
  EXPECT_EQ(run->terminate(), 0) << run->child().err();
}

}  // namespace
}  // namespace nilvo::gui::testing

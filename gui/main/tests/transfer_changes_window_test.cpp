// What the window does when the world changes under a transfer, end to end under Xvfb with
// `nilvod --embed-signal` on loopback as the hub and `nilvo` peers: files changed or deleted
// after they were added to a send, a sender that comes back as another program.
// NILVO_TEST_LOOK ("uk:light:800x600") runs them in another language, theme and size for their
// screenshots.
#include "gui/main/tests/transfer_fixture.hpp"

#include <csignal>

namespace nilvo::gui::testing {
namespace {

// Three files added to the window's send, then, while it hosts, one written over at its size, one
// grown and one deleted: the receiver gets the first two as they are now and the third as it was
// added, and the window says which file changed and what it sent.
TEST_F(GuiTransfer, FilesChangedOrDeletedAfterTheyWereAddedAreSentAsTheWindowSays) {
  const std::string before_same = random_bytes(3u << 20, 21), after_same = random_bytes(3u << 20, 22);
  const std::string before_grown = random_bytes(1u << 20, 23), grown_tail = random_bytes(300u << 10, 24);
  const std::string deleted = random_bytes(512u << 10, 25);
  const fs::path same = source_file("same-size.bin", before_same);
  const fs::path grown = source_file("grown.bin", before_grown);
  const fs::path gone = source_file("deleted.bin", deleted);
  gui_settings("paranoid", 0);
  std::string window;
  auto run = open_window({same.string(), grown.string(), gone.string()}, window);
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->wait_frame([](const nlohmann::json& f) { return f["page"] == "send"; }).has_value());
  const std::string code = window_send(*run, window);
  ASSERT_FALSE(code.empty()) << run->child().err();

  // Written over in place (the same file, other bytes), grown at its end, and deleted.
  std::ofstream(same, std::ios::binary | std::ios::in | std::ios::out) << after_same;
  std::ofstream(grown, std::ios::binary | std::ios::app) << grown_tail;
  fs::remove(gone);

  auto recv = fetch(code, out_);
  ASSERT_TRUE(recv);
  ASSERT_TRUE(accept_sas(*run, window).has_value()) << run->child().err() << recv->err();
  const auto status = recv->wait(120s);
  ASSERT_EQ(status, 0) << recv->out() << recv->err();
  EXPECT_TRUE(slurp(out_ / "same-size.bin") == after_same) << "the file as it is now";
  EXPECT_TRUE(slurp(out_ / "grown.bin") == before_grown + grown_tail) << "the grown file whole";
  EXPECT_TRUE(slurp(out_ / "deleted.bin") == deleted) << "the copy read when it was added: "
                                                      << slurp(out_ / "deleted.bin").size() << " bytes\n" << recv->err();

  const auto told = run->wait_frame([](const nlohmann::json& f) {
    return has_text(f, look_said("host.source_rehashed", {{"name", "same-size.bin"}})) &&
           has_text(f, look_said("host.source_rehashed", {{"name", "grown.bin"}})) &&
           has_text(f, look_said("host.source_deleted", {{"name", "deleted.bin"}}));
  }, 20s);
  EXPECT_TRUE(told.has_value()) << frame_texts(*run);
  (void)run->screenshot("transfer_send_changed_sources" + look_suffix());
  EXPECT_EQ(run->terminate(), 0) << run->child().err();
}

// The window receives from `nilvo send`, which is killed a third of the way in and started
// again on the code: the window says in words that the sender came back as another program and
// that receiving the code again goes on; Receive joins anew (the security code compared again)
// and the file is finished from what had arrived, byte for byte.
TEST_F(GuiTransfer, ASenderThatComesBackIsMetAsANewJoinThatResumes) {
  const std::string data = random_bytes(kFileBytes, 31);
  const fs::path file = source_file("back.bin", data);
  gui_settings("paranoid", 0);
  const std::string code = "GUIBACKABCDEFGHJKLMNPQRSTUVWXY";
  std::unique_ptr<testkit::Child> send;
  std::string window;
  auto run = open_to_receive(file, code, 40, send, window);
  ASSERT_TRUE(run);
  ASSERT_TRUE(click_when_drawn(*run, window, "button", "Receive"));
  ASSERT_TRUE(accept_sas(*run, window).has_value()) << run->child().err() << send->err();
  ASSERT_TRUE(click_when_drawn(*run, window, "button", "Download all"));
  ASSERT_TRUE(progress_passes(*run, 0.3)) << frame_texts(*run);
  send->kill(SIGKILL);
  (void)send->wait(10s);
  ASSERT_TRUE(run->wait_frame([](const nlohmann::json& f) { return has_text(f, lead(look_word("client.sender_gone"))); }, 60s))
      << frame_texts(*run);

  // The same send started again: another program, with a security identity of its own (capped,
  // so that the rest takes seconds and the page says while it goes how much was already here).
  send = serve(file, code, 80);
  ASSERT_TRUE(send);
  const std::string came_back = look_word("web.err_sender_identity_changed");
  auto told = run->wait_frame([&](const nlohmann::json& f) { return has_text(f, came_back); }, 90s);
  ASSERT_TRUE(told.has_value()) << frame_texts(*run) << send->err();
  EXPECT_FALSE(has_text(*told, "fingerprint")) << frame_texts(*run);
  (void)run->screenshot("transfer_sender_came_back" + look_suffix());

  // Receive again: a new join, the code compared anew, the file resumed from what arrived.
  ASSERT_TRUE(click_when_drawn(*run, window, "button", "Receive")) << frame_texts(*run);
  ASSERT_TRUE(accept_sas(*run, window).has_value()) << frame_texts(*run) << send->err();
  (void)run->screenshot("transfer_sender_back_joined" + look_suffix());
  ASSERT_TRUE(click_when_drawn(*run, window, "button", "Download all")) << frame_texts(*run);
  const fs::path got = home_.path() / "gui-out" / "back.bin";
  const bool whole = testkit::eventually([&] { return fs::exists(got) && fs::file_size(got) == kFileBytes; }, 120s);
  ASSERT_TRUE(whole) << frame_texts(*run) << send->err();
  EXPECT_TRUE(slurp(got) == data) << "the resumed file differs";
  const std::string resumed = look_word("client.resumed_from");
  EXPECT_TRUE(run->wait_frame([&](const nlohmann::json& f) { return has_text(f, resumed.substr(resumed.rfind('}') + 1)); }, 20s))
      << "the receive resumed\n" << frame_texts(*run);
  EXPECT_EQ(run->terminate(), 0) << run->child().err();
}

}  // namespace
}  // namespace nilvo::gui::testing

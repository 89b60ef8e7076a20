// The window's transfers beyond one file, end to end under Xvfb with `nilvod --embed-signal` on
// loopback as the hub and `nilvo` peers (--json): a folder of 300 files both ways, the refusals
// (codes that differ, a stop through the confirmation, a link cut and resumed, another sender
// on the code), a fan-out to three receivers, pause and resume of a file, and bad input.
#include "gui/main/tests/transfer_fixture.hpp"
#include "s3/tests/support/s3rver.hpp"

#include <csignal>
#include <set>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sched.h>
#include <unistd.h>


namespace nilvo::gui::testing {
namespace {

constexpr std::string_view kRefusedSas = "the security code (SAS) was not confirmed";

// The last line of a --json output.
nlohmann::json last_json(const std::string& out) {
  nlohmann::json last;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) last = std::move(j);
  }
  return last;
}

// --- a folder of 300 files, both ways ---------------------------------------------------------

class GuiFolder : public GuiTransfer, public ::testing::WithParamInterface<bool> {};

// 300 files in nested folders with names outside ASCII and an empty subfolder: the tree that
// arrives equals the one sent, every name, empty folder and byte.
TEST_P(GuiFolder, Of300FilesArrivesWhole) {
  const bool window_sends = GetParam();
  const fs::path folder = home_.path() / "tree";
  make_folder(folder, 300);
  const auto sent = tree_of(folder);
  ASSERT_EQ(std::count_if(sent.begin(), sent.end(), [](const auto& e) { return e.first.back() != '/'; }), 300);
  gui_settings("paranoid", 0);
  if (window_sends) {
    std::string window;
    auto run = open_window({folder.string()}, window);
    ASSERT_TRUE(run);
    auto recv = hosted_to(*run, window, out_);
    ASSERT_TRUE(recv);
    ASSERT_EQ(recv->wait(240s), 0) << recv->out() << recv->err();
    EXPECT_TRUE(tree_of(out_ / "tree") == sent) << "the tree the command line received differs";
    EXPECT_TRUE(run->screenshot("transfer_folder_sent").has_value());
    EXPECT_EQ(run->terminate(), 0) << run->child().err();
    return;
  }
  const std::string code = "GUIFOLDERABCDEFGHJKLMNPQRSTUVW";
  auto send = serve(folder, code, 0);
  ASSERT_TRUE(send);
  std::string window;
  auto run = receive_all(code, window, *send);
  ASSERT_TRUE(run);
  const fs::path got = home_.path() / "gui-out" / "tree";
  // A partial file renamed into place while the tree is read makes the walk throw: look again.
  const auto arrived = [&] {
    try {
      return fs::exists(got) && tree_of(got) == sent;
    } catch (const fs::filesystem_error&) {
      return false;
    }
  };
  EXPECT_TRUE(testkit::eventually(arrived, 240s))
      << "the tree the window received differs: " << (fs::exists(got) ? tree_of(got).size() : 0) << " entries of "
      << sent.size();
  // The received list shot at the window's size, then at 800 x 600.
  const auto shoot = [&](GuiRun& shown, const std::string& name) {
    EXPECT_TRUE(shown.screenshot(name).has_value());
    (void)on_display(display(), {"xdotool", "windowsize", "--sync", window, "800", "600"});
    EXPECT_TRUE(shown.wait_frame([](const nlohmann::json& f) { return f["window"] == nlohmann::json{800.0, 600.0}; })
                    .has_value());
    EXPECT_TRUE(shown.screenshot(name + "-800").has_value());
  };
  shoot(*run, "transfer_folder_received");
  EXPECT_EQ(run->terminate(), 0) << run->child().err();

  // The same list in the other looks (the theme, the language), each at both sizes.
  struct Look {
    const char* name;
    const char* theme;
    const char* language;
    const char* code;
    const char* receive;
    const char* download_all;
  };
  const char* const uk_receive = "\u041e\u0442\u0440\u0438\u043c\u0430\u0442\u0438";
  const char* const uk_download_all =
      "\u0417\u0430\u0432\u0430\u043d\u0442\u0430\u0436\u0438\u0442\u0438 \u0432\u0441\u0435";
  const Look looks[] = {
      {"light-uk", "light", "uk", "GUIFOLDERLIGHTUKABCDEFGHJKLMNP", uk_receive, uk_download_all},
      {"uk", "dark", "uk", "GUIFOLDERDARKUKABCDEFGHJKLMNPQ", uk_receive, uk_download_all},
      {"light", "light", "en", "GUIFOLDERLIGHTENABCDEFGHJKLMNP", "Receive", "Download all"},
  };
  for (const auto& look : looks) {
    SCOPED_TRACE(look.name);
    // The first look receives the folder again into the folder that holds it already, as a
    // receive begun again does: every file there is the saved file, kept with no copy beside
    // it. The other looks start from an empty folder.
    const bool again = &look == &looks[0];
    if (!again) fs::remove_all(home_.path() / "gui-out");
    gui_settings("simple", 0, {{"theme", look.theme}, {"language", look.language}});
    auto look_send = serve(folder, look.code, 0, std::string("cli-") + look.name);
    ASSERT_TRUE(look_send);
    auto shown = open_window({std::string("nilvo://receive/") + look.code}, window);
    ASSERT_TRUE(shown);
    ASSERT_TRUE(click_when_drawn(*shown, window, "button", look.receive)) << shown->child().err();
    ASSERT_TRUE(click_when_drawn(*shown, window, "button", look.download_all)) << shown->child().err() << look_send->err();
    EXPECT_TRUE(testkit::eventually(arrived, 240s)) << "the tree differs";
    if (again) {
      // Once the sender has its last answer, the folder still holds each file once.
      EXPECT_EQ(look_send->wait(120s), 0) << look_send->err();
      EXPECT_TRUE(arrived()) << "the folder received again holds " << tree_of(got).size() << " entries, not "
                             << sent.size();
    }
    const bool dark = std::string_view(look.theme) == "dark";
    EXPECT_TRUE(shown->wait_frame([&](const nlohmann::json& f) { return f["dark"] == dark; }).has_value());
    shoot(*shown, std::string("transfer_folder_received-") + look.name);
    EXPECT_EQ(shown->terminate(), 0) << shown->child().err();
  }
}

INSTANTIATE_TEST_SUITE_P(BothWays, GuiFolder, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WindowSends" : "WindowReceives"; });

// --- refusals ---------------------------------------------------------------------------------

// "Codes differ — cancel" in the window's SAS dialog: the window shows the refusal, the sender
// ends with it too (status 1), and nothing is written.
TEST_F(GuiTransfer, CodesDifferEndsBothSides) {
  const fs::path file = home_.path() / "refused.bin";
  std::ofstream(file, std::ios::binary) << random_bytes(1 << 20, 21);
  gui_settings("paranoid", 0);
  const std::string code = "GUIREFUSEABCDEFGHJKLMNPQRSTUVW";
  auto send = serve(file, code, 0);
  ASSERT_TRUE(send);
  std::string window;
  auto run = window_receive(code, window);
  ASSERT_TRUE(run);
  ASSERT_TRUE(answer_sas(*run, window, "Codes differ — cancel").has_value()) << run->child().err();
  auto refused = run->wait_frame([](const nlohmann::json& f) {
    const auto* e = first_of(f, "error");
    return e && (*e)["text"].get<std::string>().find(kRefusedSas) != std::string::npos;
  }, 60s);
  EXPECT_TRUE(refused.has_value()) << run->frames().back().dump().substr(0, 4000);
  EXPECT_TRUE(run->screenshot("transfer_sas_refused").has_value());
  const auto status = send->wait(60s);
  EXPECT_EQ(status, 1) << send->err();
  EXPECT_NE(send->err().find("the receiver refused the security code"), std::string::npos) << send->err();
  EXPECT_EQ(last_json(send->out())["event"], "error") << send->out();
  EXPECT_FALSE(fs::exists(home_.path() / "gui-out" / "refused.bin"));
  EXPECT_TRUE(fs::is_empty(home_.path() / "gui-out")) << "nothing is written";
  EXPECT_EQ(run->terminate(), 0) << run->child().err();
}

// Stop hosting, confirmed in the stop dialog, mid-file: the window's session ends at once, and
// the command line's receive ends by itself with the sender's words instead of waiting for it.
TEST_F(GuiTransfer, StopThroughTheConfirmation) {
  const fs::path file = home_.path() / "stopped.bin";
  std::ofstream(file, std::ios::binary) << random_bytes(kFileBytes, 23);
  gui_settings("paranoid", 40);
  std::string window;
  auto win = open_window({file.string()}, window);
  ASSERT_TRUE(win);
  GuiRun& run = *win;
  auto recv = hosted_to(run, window, out_);
  ASSERT_TRUE(recv);
  ASSERT_TRUE(progress_passes(run, 0)) << run.child().err();
  ASSERT_TRUE(click_when_drawn(run, window, "button", "Stop hosting"));
  ASSERT_TRUE(run.wait_frame([](const nlohmann::json& f) { return has_dialog(f, "Stop current transfer?"); }).has_value())
      << run.frames().back().dump().substr(0, 3000);
  EXPECT_TRUE(run.screenshot("transfer_stop_confirm").has_value());
  ASSERT_TRUE(click_when_drawn(run, window, "button", "Stop transfer"));
  EXPECT_TRUE(run.wait_frame([](const nlohmann::json& f) {
    return !has_dialog(f, "Stop current transfer?") && item_of(f, "button", "Send") != nullptr;
  }).has_value()) << "the session did not end";
  const auto status = recv->wait(60s);
  ASSERT_TRUE(status.has_value()) << "the receiver did not end: " << recv->err();
  EXPECT_NE(*status, 0);
  EXPECT_NE(recv->err().find("stopped by the sender"), std::string::npos) << recv->err();
  EXPECT_EQ(last_json(recv->out())["event"], "error") << recv->out();
  EXPECT_FALSE(fs::exists(out_ / "stopped.bin")) << "no incomplete file under its final name";
  EXPECT_EQ(run.terminate(), 0) << run.child().err();
}

// A loopback port that nothing listens on (bound once, then let go).
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

// A send whose hub refuses it reconnects, and the status bar says it is connecting: its code is
// of no use to a receiver until the room is there.
TEST_F(GuiTransfer, ASendTheHubRefusesIsConnectingNotHosting) {
  const fs::path file = source_file("unhosted.bin", random_bytes(4096, 31));
  const int port = closed_port();
  ASSERT_NE(port, 0);
  gui_settings("paranoid", 0, {{"signal", "ws://127.0.0.1:" + std::to_string(port) + "/ws"}});
  std::string window;
  auto run = open_window({file.string()}, window);
  ASSERT_TRUE(run);
  ASSERT_FALSE(window_send(*run, window).empty()) << run->child().err();
  const auto refused = [](const nlohmann::json& f) { return has_text(f, "Connection refused"); };
  auto seen = run->wait_frame([&](const nlohmann::json& f) { return refused(f) && item_of(f, "status", "Connecting"); }, 30s);
  ASSERT_TRUE(seen.has_value()) << run->frames().back().dump().substr(0, 4000);
  EXPECT_FALSE(run->wait_frame([&](const nlohmann::json& f) {
    return refused(f) && item_of(f, "status", "Hosting — share the code");
  }, 3s).has_value()) << "the bar invites sharing a code the hub refused";
  EXPECT_TRUE(run->screenshot("transfer_send_hub_refused").has_value());
  EXPECT_EQ(run->terminate(), 0) << run->child().err();
}

// One namespace with loopback only, so that the link between the window and its peer can be cut
// there without touching anyone else's traffic.
class GuiTransferCut : public GuiTransferInNamespace {
 protected:
  void SetUp() override {
    if (auto why = testkit::netns_unavailable()) GTEST_SKIP() << *why;
    auto ns = topo_.add_namespace("cut");
    ASSERT_TRUE(ns.has_value()) << ns.error();
    ns_ = *ns;
    enter_then_set_up(ns_);
  }

  // Every packet but the hub's signalling is dropped (one nft run: the cut lands at one moment),
  // or passes again.
  void cut_link(bool cut) {
    if (!cut) {
      ASSERT_TRUE(topo_.exec(ns_, {"nft", "delete", "table", "inet", "nilvo_cut"}).has_value());
      return;
    }
    const auto port = testkit::regex_group(hub_url_, R"(:(\d+)(/|$))");
    ASSERT_TRUE(port.has_value()) << hub_url_;
    const auto made = topo_.exec(ns_, {"nft", "add table inet nilvo_cut; "
                                              "add chain inet nilvo_cut out { type filter hook output priority -10 ; }; "
                                              "add rule inet nilvo_cut out tcp dport " + *port + " accept; "
                                              "add rule inet nilvo_cut out tcp sport " + *port + " accept; "
                                              "add rule inet nilvo_cut out drop"});
    ASSERT_TRUE(made.has_value()) << made.error();
  }

  testkit::Topology topo_;
  std::string ns_;
};

// The link drops mid-file for some seconds (longer than both sides' chunk time-out): the window
// says it reconnects, finds the same sender again (which says it resumes) and finishes byte for
// byte.
TEST_F(GuiTransferCut, ACutLinkReconnectsAndResumes) {
  constexpr std::uint64_t kChunk = 4u << 20;
  constexpr std::uint64_t kInFlight = 2;
  const fs::path file = home_.path() / "resumed.bin";
  const std::string data = random_bytes(kFileBytes, 25);
  std::ofstream(file, std::ios::binary) << data;
  // While the link is cut only the hub answers, and the transfer comes back through its relay:
  // the code is asked for by the enforced check, since the paranoid level stays off relays.
  gui_settings("standard", 0, {{"enforce_verification", true}});
  const std::string code = "GUIRESUMEABCDEFGHJKLMNPQRSTUVW";
  const testkit::EnvList quick{{"NILVO_CHUNK_TIMEOUT_SECS", "4"}};
  auto send = serve(file, code, 40, "cli", quick);
  ASSERT_TRUE(send);
  std::string window;
  auto win = receive_all(code, window, *send, quick);
  ASSERT_TRUE(win);
  GuiRun& run = *win;
  // Six chunks in (of sixteen, 5 MB/s), the link drops for some seconds.
  ASSERT_TRUE(progress_passes(run, 6.0 / 16, 90s)) << run.child().err();
  cut_link(true);
  const double held = progress_of(run.frames().back()).value_or(0);
  EXPECT_TRUE(run.wait_frame([](const nlohmann::json& f) { return first_of(f, "reconnecting") != nullptr; }, 60s))
      << "the window did not notice the cut\n" << run.frames().back().dump().substr(0, 3000);
  EXPECT_TRUE(run.screenshot("transfer_reconnecting").has_value());
  std::this_thread::sleep_for(4s);
  cut_link(false);
  const fs::path got = home_.path() / "gui-out" / "resumed.bin";
  EXPECT_TRUE(testkit::eventually([&] { return fs::exists(got) && fs::file_size(got) == kFileBytes && slurp(got) == data; },
                                  180s))
      << run.child().err() << send->err() << run.frames().back().dump().substr(0, 5000);
  EXPECT_TRUE(run.screenshot("transfer_resumed").has_value());
  // One copy, under its own name: no later link took the file up afresh under a numbered name.
  std::vector<std::string> saved;
  for (const auto& e : fs::directory_iterator(home_.path() / "gui-out")) saved.push_back(e.path().filename().string());
  EXPECT_EQ(saved, std::vector<std::string>{"resumed.bin"});
  EXPECT_NE(send->err().find("resuming"), std::string::npos) << "the sender took the same receiver up again\n"
                                                              << send->err();
  const std::uint64_t held_chunks = static_cast<std::uint64_t>(held * static_cast<double>(kFileBytes)) / kChunk;
  EXPECT_GE(held_chunks, 6u);
  EXPECT_EQ(run.terminate(), 0) << run.child().err();
  // The sender's count of the bytes the receiver acknowledged, over all its links: each later
  // link asks only for the chunks the receiver lacks, so the file is counted once, plus at most
  // the chunks that were on the way when a link went (stored and acknowledged as the receiver
  // was letting the link go); less when an Ack was lost with its link.
  (void)send->wait(30s);
  const auto end = last_json(send->out());
  if (end["event"] == "done") {
    const auto bytes = end["bytes"].get<std::uint64_t>();
    RecordProperty("sent_bytes", std::to_string(bytes));
    RecordProperty("held_bytes_at_cut", std::to_string(held_chunks * kChunk));
    EXPECT_LE(bytes, kFileBytes + kInFlight * kChunk) << "chunks the receiver held were sent again\n"
                                                      << end.dump() << send->err();
  } else {
    ADD_FAILURE() << "the sender did not end with its count\n" << send->out() << send->err();
  }
}

// LAN only: the window's LAN switch on, `nilvo send --lan` in the other namespace; the file comes
// byte for byte over the segment, with no hub between them.
TEST_F(GuiTransferLan, LanOnlyWithoutTheHub) {
  const fs::path file = home_.path() / "lan.bin";
  const std::string data = random_bytes(8u << 20, 41);
  std::ofstream(file, std::ios::binary) << data;
  gui_settings("paranoid", 0);
  const std::string code = "GUILANONLYABCDEFGHJKLMNPQRSTU";
  auto* send = cli_across("cli", {"--json", "send", file.string(), "--lan", "--code", code, "--wait", "120"});
  ASSERT_TRUE(send);
  std::string window;
  auto run = open_window({"nilvo://receive/" + code}, window);
  ASSERT_TRUE(run);
  ASSERT_TRUE(click_when_drawn(*run, window, "link", "LAN"));
  ASSERT_TRUE(run->wait_frame([](const nlohmann::json& f) { return f["page"] == "receive"; }).has_value());
  ASSERT_TRUE(click_when_drawn(*run, window, "button", "Receive"));
  ASSERT_TRUE(accept_sas(*run, window).has_value()) << run->child().err() << send->err();
  ASSERT_TRUE(click_when_drawn(*run, window, "button", "Download all"));
  const fs::path got = home_.path() / "gui-out" / "lan.bin";
  EXPECT_TRUE(testkit::eventually([&] { return fs::exists(got) && slurp(got) == data; }, 120s))
      << run->child().err() << send->err();
  EXPECT_TRUE(run->wait_frame([](const nlohmann::json& f) { return has_item(f, "status", "LAN \u00b7 QUIC"); }))
      << run->frames().back().dump().substr(0, 3000);
  EXPECT_TRUE(run->screenshot("transfer_lan_only").has_value());
  EXPECT_EQ(send->err().find("relay"), std::string::npos) << send->err();
  EXPECT_EQ(run->terminate(), 0) << run->child().err();
}

// The other way: the window sends with its LAN switch on, `nilvo recv --lan` takes it.
TEST_F(GuiTransferLan, LanOnlyTheWindowSends) {
  const fs::path file = home_.path() / "lan-out.bin";
  const std::string data = random_bytes(8u << 20, 43);
  std::ofstream(file, std::ios::binary) << data;
  gui_settings("paranoid", 0);
  std::string window;
  auto run = open_window({file.string()}, window);
  ASSERT_TRUE(run);
  ASSERT_TRUE(click_when_drawn(*run, window, "link", "LAN"));
  const std::string code = window_send(*run, window);
  ASSERT_FALSE(code.empty()) << run->child().err();
  auto* recv = cli_across("cli", {"--json", "recv", "--out", out_.string(), "--lan", "--code", code, "--wait", "120"});
  ASSERT_TRUE(recv);
  ASSERT_TRUE(accept_sas(*run, window).has_value()) << run->child().err() << recv->err();
  ASSERT_EQ(recv->wait(120s), 0) << recv->out() << recv->err();
  EXPECT_TRUE(slurp(out_ / "lan-out.bin") == data);
  EXPECT_EQ(recv->err().find("relay"), std::string::npos) << recv->err();
  EXPECT_EQ(run->terminate(), 0) << run->child().err();
}

// After the sender is lost, another one (another identity) takes the code: the window refuses
// it, saying that the sender came back as another program, asks no new SAS question, and writes
// nothing of it.
TEST_F(GuiTransfer, AnotherSenderOnTheCodeIsRefused) {
  const fs::path file = home_.path() / "first.bin";
  std::ofstream(file, std::ios::binary) << random_bytes(kFileBytes, 27);
  const fs::path other = home_.path() / "other" / "first.bin";
  fs::create_directories(other.parent_path());
  std::ofstream(other, std::ios::binary) << random_bytes(kFileBytes, 28);
  gui_settings("paranoid", 0);
  const std::string code = "GUIOTHERABCDEFGHJKLMNPQRSTUVWX";
  auto send = serve(file, code, 40);
  ASSERT_TRUE(send);
  std::string window;
  auto run = receive_all(code, window, *send);
  ASSERT_TRUE(run);
  ASSERT_TRUE(progress_passes(*run, 0));
  send->kill(SIGKILL);
  (void)send->wait(10s);
  const std::size_t lost_at = run->frames().back()["frame"];
  ASSERT_TRUE(run->wait_frame([](const nlohmann::json& f) { return first_of(f, "reconnecting") != nullptr; }, 60s));
  auto intruder = serve(other, code, 0, "intruder");
  ASSERT_TRUE(intruder);
  auto refused = run->wait_frame([](const nlohmann::json& f) {
    const auto* e = first_of(f, "error");
    return e && (*e)["text"].get<std::string>().find("the sender came back as another program") != std::string::npos;
  }, 120s);
  EXPECT_TRUE(refused.has_value()) << run->frames().back().dump().substr(0, 3000) << intruder->err();
  for (const auto& f : run->frames()) {
    if (f["frame"].get<std::size_t>() > lost_at) {
      EXPECT_FALSE(has_dialog(f, "Verify the security code")) << "no new question";
    }
  }
  EXPECT_TRUE(run->screenshot("transfer_other_sender_refused").has_value());
  const fs::path got = home_.path() / "gui-out" / "first.bin";
  EXPECT_FALSE(fs::exists(got) && slurp(got) == slurp(other)) << "nothing of the other sender is kept";
  EXPECT_EQ(run->terminate(), 0) << run->child().err();
  intruder->kill(SIGTERM);
  (void)intruder->wait(30s);
}

// --- fan-out, pause and resume ----------------------------------------------------------------

// One send from the window, three `nilvo recv` in the lobby at once: three receiver rows, each
// with its SAS answered in the window, and every copy byte for byte.
TEST_F(GuiTransfer, FanOutToThreeReceivers) {
  const fs::path file = home_.path() / "many.bin";
  const std::string data = random_bytes(16u << 20, 31);
  std::ofstream(file, std::ios::binary) << data;
  gui_settings("paranoid", 80);
  {
    nlohmann::json s = nlohmann::json::parse(slurp(home_.path() / "gui-config" / "gui_settings.json"));
    s["allow_fanout"] = true;
    std::ofstream(home_.path() / "gui-config" / "gui_settings.json") << s.dump();
  }
  GuiRun run(display(), home_.path(), {file.string()});
  ASSERT_TRUE(run.started());
  const auto ids = nilvo_windows(display(), 10s);
  ASSERT_EQ(ids.size(), 1u) << run.child().err();
  const std::string code = window_send(run, ids[0]);
  ASSERT_FALSE(code.empty()) << run.child().err();
  std::vector<std::unique_ptr<testkit::Child>> receivers;
  for (int i = 0; i < 3; ++i) {
    const fs::path out = home_.path() / ("fan-out-" + std::to_string(i));
    fs::create_directories(out);
    receivers.push_back(fetch(code, out, "r" + std::to_string(i)));
    ASSERT_TRUE(receivers.back());
  }
  // The three questions come one after another in the same dialog: each is answered as it shows,
  // until the three receivers' rows move.
  const auto three_moving = [](const nlohmann::json& f) {
    int moving = 0;
    for (const auto& item : f["items"]) {
      if (item["kind"] == "receiver" && item["text"].get<std::string>().find(" idle") == std::string::npos) ++moving;
    }
    return moving == 3;
  };
  int answered = 0;
  std::optional<nlohmann::json> rows;
  for (auto until = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < until;) {
    const auto latest = run.frames().back();
    if (three_moving(latest)) {
      rows = latest;
      break;
    }
    if (const auto* accept = item_of(latest, "button", "Codes match — continue"); accept && fitted(latest)) {
      ASSERT_TRUE(click_item(display(), ids[0], *accept));
      ++answered;
      std::this_thread::sleep_for(700ms);
      continue;
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(answered, 3) << "a question for each receiver";
  EXPECT_TRUE(rows.has_value()) << run.frames().back().dump().substr(0, 4000);
  if (rows) {
    EXPECT_TRUE(run.screenshot("transfer_fan_out").has_value());
    // Each row is named by its own receiver, not by the code the three share.
    std::set<std::string> names;
    for (const auto& item : (*rows)["items"]) {
      if (item["kind"] != "receiver") continue;
      const std::string text = item["text"].get<std::string>();
      names.insert(text.substr(0, text.find(' ')));
    }
    EXPECT_EQ(names.size(), 3u) << rows->dump().substr(0, 4000);
    EXPECT_FALSE(names.contains("#" + code)) << "a row named by the code";
  }
  for (int i = 0; i < 3; ++i) {
    const auto status = receivers[static_cast<std::size_t>(i)]->wait(180s);
    EXPECT_EQ(status, 0) << receivers[static_cast<std::size_t>(i)]->err();
    EXPECT_TRUE(slurp(home_.path() / ("fan-out-" + std::to_string(i)) / "many.bin") == data) << "copy " << i;
  }
  EXPECT_EQ(run.terminate(), 0) << run.child().err();
}

// --- web seeds --------------------------------------------------------------------------------

// A send with a web-seed integration named in the settings copies every file of the send list
// into the bucket before the room is joined, the files of a chosen folder as well; the receiver
// gets the folder whole.
TEST_F(GuiTransfer, AWebSeedMirrorCopiesTheFilesOfAChosenFolder) {
  auto server = s3::testing::S3rver::start();
  if (!server) NILVO_SKIP_UNLESS_CI() << server.error();
  gui_settings("paranoid", 0, {{"web_seed_s3", "box"}});
  const testkit::EnvList env{{"NILVO_CONFIG_ROOT", (home_.path() / "gui-config").string()},
                             {"NILVO_KEYCHAIN_DIR", (home_.path() / "gui-keychain").string()},
                             {"NILVO_S3_SECRET", s3::testing::kS3rverKey},
                             {"HOME", home_.path().string()}};
  const auto cli = [&](std::vector<std::string> args) {
    args.insert(args.begin(), NILVO_CLI_PATH);
    auto r = testkit::run_command(args, env);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : testkit::CommandOutput{};
  };
  const auto added = cli({"s3", "add", "--name", "box", "--provider", "minio", "--bucket", "gui-seeds", "--endpoint",
                          (*server)->endpoint(), "--access-key", s3::testing::kS3rverKey, "--path-style", "--allow-http"});
  ASSERT_EQ(added.status, 0) << added.err;
  ASSERT_EQ(cli({"s3", "create-bucket", "box"}).status, 0);
  const fs::path album = home_.path() / "album";
  const std::string a = random_bytes(5u << 20, 41), b = random_bytes(300 * 1024, 42);
  fs::create_directories(album / "deep");
  std::ofstream(album / "a.bin", std::ios::binary) << a;
  std::ofstream(album / "deep" / "b.bin", std::ios::binary) << b;

  std::string window;
  auto run = open_window({album.string()}, window);
  ASSERT_TRUE(run);
  const std::string code = window_send(*run, window);
  ASSERT_FALSE(code.empty()) << run->child().err();
  auto recv = cli_as("cli", {"--json", "recv", "--out", out_.string(), "--code", code, "--signal", hub_url_, "--wait", "120"},
                     {{"NILVO_WEBSEED_ALLOW_LOCAL", "1"}});
  ASSERT_TRUE(recv);
  ASSERT_TRUE(accept_sas(*run, window).has_value()) << run->child().err() << recv->err();
  const auto status = recv->wait(180s);
  if (!status) recv->kill(SIGKILL);
  ASSERT_EQ(status, 0) << recv->err();
  EXPECT_TRUE(slurp(out_ / "album" / "a.bin") == a);
  EXPECT_TRUE(slurp(out_ / "album" / "deep" / "b.bin") == b);
  // Both files of the folder are in the bucket, under their names.
  const auto listed = cli({"s3", "list", "box"});
  EXPECT_NE(listed.out.find("  a.bin\n"), std::string::npos) << listed.out << listed.err;
  EXPECT_NE(listed.out.find("  b.bin\n"), std::string::npos) << listed.out << listed.err;
  EXPECT_EQ(run->terminate(), 0) << run->child().err();
}

// Pause one file mid-way: its row reads paused and nothing more comes; Resume takes it up and
// it arrives byte for byte.
TEST_F(GuiTransfer, PauseAndResumeOneFile) {
  const fs::path file = home_.path() / "paused.bin";
  const std::string data = random_bytes(kFileBytes, 33);
  std::ofstream(file, std::ios::binary) << data;
  gui_settings("paranoid", 0);
  const std::string code = "GUIPAUSEABCDEFGHJKLMNPQRSTUVWX";
  auto send = serve(file, code, 60);
  ASSERT_TRUE(send);
  std::string window;
  auto run = receive_all(code, window, *send);
  ASSERT_TRUE(run);
  ASSERT_TRUE(progress_passes(*run, 0.1));
  ASSERT_TRUE(click_when_drawn(*run, window, "button", "Pause"));
  ASSERT_TRUE(run->wait_frame([](const nlohmann::json& f) { return item_of(f, "button", "Resume") != nullptr; }))
      << run->frames().back().dump().substr(0, 3000);
  // Nothing comes while paused: the status bar's receive rate falls to nothing within seconds.
  const auto still = run->wait_frame([](const nlohmann::json& f) {
    const auto* rates = first_of(f, "rates");
    return rates && (*rates)["text"].get<std::string>().ends_with("\u2193 0 Mbps");
  }, 10s);
  EXPECT_TRUE(still.has_value()) << "the rate stays while paused: " << frame_texts(*run);
  EXPECT_TRUE(run->screenshot("transfer_paused").has_value());
  const fs::path got = home_.path() / "gui-out" / "paused.bin";
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(fs::exists(got)) << "a paused file is not saved";
  ASSERT_TRUE(click_when_drawn(*run, window, "button", "Resume"));
  EXPECT_TRUE(testkit::eventually([&] { return fs::exists(got) && fs::file_size(got) == kFileBytes && slurp(got) == data; },
                                  180s))
      << run->child().err() << send->err();
  EXPECT_TRUE(run->screenshot("transfer_resumed_file").has_value());
  EXPECT_EQ(run->terminate(), 0) << run->child().err();
}

// --- bad input --------------------------------------------------------------------------------

// A typed code loses its white space; 25 characters show the hint and Receive starts nothing;
// a code of characters no room code has is refused with the form's words and starts nothing.
TEST_F(GuiTransfer, BadCodesStartNothing) {
  gui_settings("paranoid", 0);
  GuiRun run(display(), home_.path());
  ASSERT_TRUE(run.started());
  const auto ids = nilvo_windows(display(), 10s);
  ASSERT_EQ(ids.size(), 1u) << run.child().err();
  ASSERT_TRUE(run.wait_frame([](const nlohmann::json& f) { return fitted(f) && f["page"] == "send"; }).has_value());
  ASSERT_TRUE(press_keys(display(), ids[0], {"ctrl+2"}));
  auto field = run.wait_frame([](const nlohmann::json& f) {
    return fitted(f) && f["page"] == "receive" && item_of(f, "field", "code") != nullptr;
  });
  ASSERT_TRUE(field.has_value());
  ASSERT_TRUE(click_item(display(), ids[0], *item_of(*field, "field", "code")));
  // 25 characters with spaces between them.
  std::vector<std::string> keys;
  const std::string typed = "ABCDE FGHJK LMNPQ RSTUV WXYZ2";
  for (char c : typed) keys.push_back(c == ' ' ? "space" : std::string(1, c));
  ASSERT_TRUE(press_keys(display(), ids[0], keys));
  auto short_code = run.wait_frame([](const nlohmann::json& f) { return f["code"] == "ABCDEFGHJKLMNPQRSTUVWXYZ2"; });
  ASSERT_TRUE(short_code.has_value()) << run.frames().back()["code"];
  EXPECT_TRUE(run.wait_frame([](const nlohmann::json& f) {
    for (const auto& item : f["items"]) {
      if (item["text"].get<std::string>().find("26") != std::string::npos) return true;
    }
    return false;
  }).has_value()) << "no hint for a short code";
  EXPECT_TRUE(run.screenshot("transfer_code_short").has_value());
  const auto latest = run.frames().back();
  if (const auto* receive = item_of(latest, "button", "Receive")) {
    ASSERT_TRUE(click_item(display(), ids[0], *receive));
  }
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(run.wait_frame([](const nlohmann::json& f) { return item_of(f, "status", "Connecting") != nullptr; },
                              500ms)
                   .has_value())
      << "a short code starts nothing";
  // Long enough, but with characters no room code has: Receive says so and starts nothing.
  // The hint moved the field down: its rectangle of now.
  const auto hinted = run.frames().back();
  ASSERT_NE(item_of(hinted, "field", "code"), nullptr);
  ASSERT_TRUE(click_item(display(), ids[0], *item_of(hinted, "field", "code")));
  ASSERT_TRUE(press_keys(display(), ids[0], {"End", "period", "plus"}));
  auto garbage = run.wait_frame([](const nlohmann::json& f) {
    return f["code"] == "ABCDEFGHJKLMNPQRSTUVWXYZ2.+" && item_of(f, "button", "Receive") != nullptr;
  });
  ASSERT_TRUE(garbage.has_value()) << run.frames().back()["code"];
  ASSERT_TRUE(click_item(display(), ids[0], *item_of(*garbage, "button", "Receive")));
  EXPECT_TRUE(run.wait_frame([](const nlohmann::json& f) {
    for (const auto& item : f["items"]) {
      const auto text = item["text"].get<std::string>();
      if (text.find("The code may only contain letters, digits, \u201c-\u201d and \u201c_\u201d.") != std::string::npos) {
        return true;
      }
    }
    return false;
  }).has_value()) << run.frames().back().dump().substr(0, 3000);
  EXPECT_TRUE(run.screenshot("transfer_code_garbage").has_value());
  EXPECT_FALSE(run.wait_frame([](const nlohmann::json& f) { return item_of(f, "status", "Connecting") != nullptr; },
                              1s)
                   .has_value())
      << "a code of bad characters starts nothing";
  EXPECT_EQ(run.terminate(), 0) << run.child().err();
}

// A file missing from the command line gives its notice; the file beside it is still sent, byte
// for byte.
TEST_F(GuiTransfer, AMissingFileOnTheCommandLineLosesNothingElse) {
  const fs::path file = home_.path() / "kept.bin";
  const std::string data = random_bytes(1 << 20, 35);
  std::ofstream(file, std::ios::binary) << data;
  gui_settings("paranoid", 0);
  const fs::path missing = home_.path() / "no-such-file.bin";
  std::string window;
  auto win = open_window({missing.string(), file.string()}, window);
  ASSERT_TRUE(win);
  GuiRun& run = *win;
  auto notice = run.wait_frame([](const nlohmann::json& f) {
    for (const auto& item : f["items"]) {
      if (item["text"].get<std::string>().find("no-such-file.bin") != std::string::npos) return true;
    }
    return false;
  }, 30s);
  EXPECT_TRUE(notice.has_value()) << run.frames().back().dump().substr(0, 3000);
  EXPECT_TRUE(run.screenshot("transfer_missing_file").has_value());
  auto recv = hosted_to(run, window, out_);
  ASSERT_TRUE(recv);
  ASSERT_EQ(recv->wait(120s), 0) << recv->err();
  EXPECT_TRUE(slurp(out_ / "kept.bin") == data);
  EXPECT_EQ(last_json(recv->out())["files"], nlohmann::json::array({"kept.bin"})) << recv->out();
  EXPECT_EQ(run.terminate(), 0) << run.child().err();
}

// A save folder that cannot be one (a file stands in its place): Receive gives the reason in a
// notice and starts nothing; the file in its place is untouched.
TEST_F(GuiTransfer, AnUnusableSaveFolderStartsNothing) {
  gui_settings("paranoid", 0);
  const fs::path blocker = home_.path() / "gui-out-file";
  std::ofstream(blocker) << "keep me";
  {
    nlohmann::json s = nlohmann::json::parse(slurp(home_.path() / "gui-config" / "gui_settings.json"));
    s["out_dir"] = blocker.string();
    std::ofstream(home_.path() / "gui-config" / "gui_settings.json") << s.dump();
  }
  const std::string code = "GUIBLOCKABCDEFGHJKLMNPQRSTUVWX";
  // The folder dialog's stand-in answers a folder that can take the files.
  const fs::path usable = home_.path() / "gui-out-usable";
  const fs::path picker = home_.path() / "picker.sh";
  std::ofstream(picker) << "#!/bin/sh\necho '" << usable.string() << "'\n";
  fs::permissions(picker, fs::perms::owner_all);
  std::string window;
  auto run = window_receive(code, window, {{"NILVO_PICKER_CMD", picker.string()}});
  ASSERT_TRUE(run);
  const auto refused = [](const nlohmann::json& f) {
    for (const auto& item : f["items"]) {
      if (item["text"].get<std::string>().find("Not a directory") != std::string::npos) return true;
    }
    return false;
  };
  auto notice = run->wait_frame(refused, 30s);
  EXPECT_TRUE(notice.has_value()) << run->frames().back().dump().substr(0, 3000);
  EXPECT_TRUE(run->screenshot("transfer_unusable_folder").has_value());
  EXPECT_FALSE(run->wait_frame([](const nlohmann::json& f) { return item_of(f, "status", "Connecting") != nullptr; },
                               1s)
                   .has_value())
      << "nothing starts";
  EXPECT_EQ(slurp(blocker), "keep me");

  // Another folder chosen, the receive goes into it: the refusal of the first no longer holds.
  const fs::path file = source_file("elsewhere.bin", random_bytes(1u << 20, 61));
  auto send = serve(file, code, 0);
  ASSERT_TRUE(send);
  // The dialog's answer is the save folder once the settings file has it (the first clicks after
  // the window was fitted can miss the button).
  const auto chosen = [&] { return slurp(home_.path() / "gui-config" / "gui_settings.json").find(usable.string()) != std::string::npos; };
  for (int i = 0; i < 5 && !chosen(); ++i) {
    ASSERT_TRUE(click_when_drawn(*run, window, "button", "out_dir.choose"));
    (void)testkit::eventually(chosen, 4s);
  }
  ASSERT_TRUE(chosen()) << frame_texts(*run);
  ASSERT_TRUE(click_when_drawn(*run, window, "button", "Receive"));
  ASSERT_TRUE(accept_sas(*run, window).has_value()) << frame_texts(*run) << send->err();
  ASSERT_TRUE(click_when_drawn(*run, window, "button", "Download all", 90s)) << frame_texts(*run) << send->err();
  EXPECT_TRUE(testkit::eventually([&] { return fs::exists(usable / "elsewhere.bin"); }, 60s)) << send->err();
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(refused(run->frames().back())) << "the refusal is still told\n" << frame_texts(*run);
  EXPECT_EQ(send->wait(60s).value_or(-1), 0) << send->err();
  EXPECT_EQ(run->terminate(), 0) << run->child().err();
}

}  // namespace
}  // namespace nilvo::gui::testing

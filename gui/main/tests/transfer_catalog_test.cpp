// A sender whose list grows while it hosts, end to end under Xvfb with two windows on one hub:
// the sending window gets a file dropped on it after the receiving window has saved the first of
// two, and another while the second is coming. The receiving window's rows (the trace's
// "receive_rows") keep what they were: a saved file stays saved and is not offered again, a file
// on its way stays on its way, only the new files are listed; every file arrives once, byte for
// byte, and once all are saved the receive ends by itself with its rows.
#include "gui/main/tests/transfer_fixture.hpp"

#include <algorithm>
#include <set>

namespace nilvo::gui::testing {
namespace {

// The state of the receive row of `path` in `frame` ("listed", "downloading", "paused",
// "saved"; "pending" while the sender hashes it); empty when the frame has no such row.
std::string row_state(const nlohmann::json& frame, const std::string& path) {
  if (!frame.contains("receive_rows")) return {};
  for (const auto& row : frame["receive_rows"]) {
    if (row["path"] == path) return row["pending"].get<bool>() ? "pending" : row["state"].get<std::string>();
  }
  return {};
}

// "path: state" of every receive row of `frame` (for a failure's message).
std::string rows_text(const nlohmann::json& frame) {
  std::string out;
  for (const auto& row : frame.value("receive_rows", nlohmann::json::array())) {
    out += row["path"].get<std::string>() + ": " + row["state"].get<std::string>() +
           (row["pending"].get<bool>() ? " (pending)" : "") + "\n";
  }
  return out;
}

class GuiCatalogue : public GuiTransfer {
 protected:
  // The settings of the window `name` (GuiRun's folders of that name): this hub, no start page,
  // the security level "simple" (no SAS question), its own download folder and a rate cap.
  void window_settings(const std::string& name, int mbps) {
    const fs::path config = home_.path() / (name + "-config");
    fs::create_directories(config);
    fs::create_directories(home_.path() / (name + "-out"));
    nlohmann::json s = {{"show_start_page", false}, {"security_profile", "simple"}, {"signal", hub_url_},
                        {"out_dir", (home_.path() / (name + "-out")).string()}, {"bandwidth_mbps", mbps}};
    std::ofstream(config / "gui_settings.json") << s.dump();
  }

  // The one window id of `ids` that is not in `known`; empty when there is not exactly one.
  static std::string new_window(const std::vector<std::string>& ids, const std::vector<std::string>& known) {
    std::vector<std::string> fresh;
    for (const auto& id : ids) {
      if (std::find(known.begin(), known.end(), id) == known.end()) fresh.push_back(id);
    }
    return fresh.size() == 1 ? fresh[0] : std::string();
  }
};

// Every frame from index `from` on in which the row of `path` is drawn in another state than
// one of `allowed`: "frame <n>: <state>" each.
std::vector<std::string> left_states(const std::vector<nlohmann::json>& frames, std::size_t from,
                                     const std::string& path, const std::set<std::string>& allowed) {
  std::vector<std::string> out;
  for (std::size_t i = from; i < frames.size(); ++i) {
    const std::string state = row_state(frames[i], path);
    if (!allowed.contains(state)) out.push_back("frame " + frames[i]["frame"].dump() + ": " + state);
  }
  return out;
}

TEST_F(GuiCatalogue, FilesAddedWhileHostingKeepTheSavedRowsSaved) {
  const std::string one = random_bytes(1u << 20, 41), two = random_bytes(24u << 20, 42), three = "three",
                    four = "four";
  std::ofstream(home_.path() / "one.bin", std::ios::binary) << one;
  std::ofstream(home_.path() / "two.bin", std::ios::binary) << two;
  std::ofstream(home_.path() / "three.txt", std::ios::binary) << three;
  std::ofstream(home_.path() / "four.txt", std::ios::binary) << four;
  // At 40 Mbps the second file takes about five seconds: the fourth is added while it comes.
  window_settings("sender", 40);
  window_settings("gui", 0);

  GuiRun sender(display(), home_.path(), {(home_.path() / "one.bin").string(), (home_.path() / "two.bin").string()},
                "sender");
  ASSERT_TRUE(sender.started());
  const auto first_ids = nilvo_windows(display(), 10s);
  ASSERT_EQ(first_ids.size(), 1u) << sender.child().err();
  const std::string sending = first_ids[0];
  ASSERT_TRUE(sender.wait_frame([](const nlohmann::json& f) { return f["page"] == "send"; }).has_value());
  const std::string code = window_send(sender, sending);
  ASSERT_FALSE(code.empty()) << sender.child().err();

  GuiRun run(display(), home_.path(), {"nilvo://receive/" + code}, "gui");
  ASSERT_TRUE(run.started());
  std::string window;
  ASSERT_TRUE(testkit::eventually([&] {
    window = new_window(nilvo_windows(display(), 10s), first_ids);
    return !window.empty();
  }, 20s));
  ASSERT_TRUE(run.wait_frame([&](const nlohmann::json& f) { return f["page"] == "receive" && f["code"] == code; })
                  .has_value());
  ASSERT_TRUE(click_when_drawn(run, window, "button", "Receive"));
  const fs::path got = home_.path() / "gui-out";

  // The first file alone, saved (the first row's Download).
  ASSERT_TRUE(run.wait_frame([](const nlohmann::json& f) {
    return row_state(f, "one.bin") == "listed" && row_state(f, "two.bin") == "listed";
  }, 90s)) << rows_text(run.frames().back()) << run.child().err() << sender.child().err();
  ASSERT_TRUE(click_when_drawn(run, window, "button", "Download"));
  ASSERT_TRUE(run.wait_frame([](const nlohmann::json& f) { return row_state(f, "one.bin") == "saved"; }, 60s))
      << rows_text(run.frames().back()) << run.child().err();
  ASSERT_TRUE(testkit::eventually([&] { return fs::exists(got / "one.bin") && slurp(got / "one.bin") == one; }, 20s));
  const std::size_t saved_at = run.frames().size();

  // The third file dropped on the sending window: listed beside the saved one.
  sender.drop({(home_.path() / "three.txt").string()});
  auto listed = run.wait_frame([](const nlohmann::json& f) { return row_state(f, "three.txt") == "listed"; }, 60s);
  ASSERT_TRUE(listed.has_value()) << rows_text(run.frames().back()) << sender.child().err();
  EXPECT_EQ(row_state(*listed, "one.bin"), "saved") << rows_text(*listed);
  EXPECT_EQ(row_state(*listed, "two.bin"), "listed") << rows_text(*listed);
  EXPECT_TRUE(run.screenshot("transfer_catalogue_grown").has_value());
  // The first Download button is the second file's: the saved one has none.
  ASSERT_TRUE(click_when_drawn(run, window, "button", "Download"));
  ASSERT_TRUE(run.wait_frame([](const nlohmann::json& f) { return row_state(f, "two.bin") == "downloading"; }, 20s))
      << rows_text(run.frames().back());
  const std::size_t downloading_at = run.frames().size();

  // The fourth dropped while the second comes: the second stays on its way.
  ASSERT_TRUE(progress_passes(run, 0.05, 60s)) << rows_text(run.frames().back());
  sender.drop({(home_.path() / "four.txt").string()});
  auto fourth = run.wait_frame([](const nlohmann::json& f) { return row_state(f, "four.txt") == "listed"; }, 60s);
  ASSERT_TRUE(fourth.has_value()) << rows_text(run.frames().back()) << sender.child().err();
  EXPECT_EQ(row_state(*fourth, "one.bin"), "saved") << rows_text(*fourth);
  EXPECT_TRUE(row_state(*fourth, "two.bin") == "downloading" || row_state(*fourth, "two.bin") == "saved")
      << rows_text(*fourth);
  EXPECT_TRUE(run.screenshot("transfer_catalogue_mid").has_value());
  ASSERT_TRUE(click_when_drawn(run, window, "button", "Download all"));
  ASSERT_TRUE(run.wait_frame([](const nlohmann::json& f) {
    return row_state(f, "two.bin") == "saved" && row_state(f, "three.txt") == "saved" &&
           row_state(f, "four.txt") == "saved";
  }, 120s)) << rows_text(run.frames().back()) << run.child().err() << sender.child().err();
  // Everything the sender offers is saved: the receive ends by itself and its rows stay.
  auto ended = run.wait_frame([](const nlohmann::json& f) {
    return item_of(f, "status", "Idle") != nullptr && row_state(f, "four.txt") == "saved";
  }, 30s);
  EXPECT_TRUE(ended.has_value()) << rows_text(run.frames().back());
  EXPECT_TRUE(run.screenshot("transfer_catalogue_saved").has_value());

  // No frame after its save drew the first file as anything but saved, nor the second as listed
  // again once it was asked for.
  const auto frames = run.frames();
  EXPECT_EQ(left_states(frames, saved_at, "one.bin", {"saved"}), std::vector<std::string>{});
  EXPECT_EQ(left_states(frames, downloading_at, "two.bin", {"downloading", "saved"}), std::vector<std::string>{});
  // Each file arrived once: no second copy beside it, every byte as sent.
  ASSERT_TRUE(testkit::eventually([&] { return tree_of(got).size() == 4; }, 20s));
  const std::map<std::string, std::string> want = {
      {"one.bin", one}, {"two.bin", two}, {"three.txt", three}, {"four.txt", four}};
  EXPECT_TRUE(tree_of(got) == want) << [&] {
    std::string names;
    for (const auto& [name, bytes] : tree_of(got)) names += name + " (" + std::to_string(bytes.size()) + " bytes)\n";
    return names;
  }();
  EXPECT_EQ(run.terminate(), 0) << run.child().err();
  EXPECT_EQ(sender.terminate(), 0) << sender.child().err();
}

}  // namespace
}  // namespace nilvo::gui::testing

// The activity page's storage card in a real window: an upload to an S3 server (s3rver, reached
// through a relay that holds the upload's data) runs on while the user looks at the activity
// page, which shows it as the storage tab does (arrow, label and integration, bar, speed and
// remaining time) with its Cancel; Cancel there stops it, and the card goes.
#include "gui/main/tests/window_fixture.hpp"

#include "s3/tests/support/s3rver.hpp"
#include "tests/e2e/holding_proxy.hpp"
#include "tests/testkit/eventually.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace nilvo::gui::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

class ActivityWindow : public XvfbTest {
 protected:
  // As a fixture member it outlives the GuiRun local to the test body, so the window is gone
  // before its config and files are.
  testkit::ScratchDir home_{"nilvo-gui-activity"};
};

// Searching from the right passes over the colon of the scheme: an endpoint ending in host:9000
// gives 9000. Without a colon, rfind's npos plus one wraps to 0 and stoi gets the whole text,
// throwing unless it starts with a number.
int port_of(const std::string& endpoint) { return std::stoi(endpoint.substr(endpoint.rfind(':') + 1)); }

TEST_F(ActivityWindow, AStorageUploadOnTheActivityPageAndItsCancel) {
  auto server = s3::testing::S3rver::start();
  if (!server) GTEST_SKIP() << server.error();
  e2e::HoldingProxy relay(port_of((*server)->endpoint()));
  const fs::path config = home_.path() / "act-config";
  fs::create_directories(config);
  // With the start page off, the first page drawn is "send", which the wait after the launch
  // relies on.
  std::ofstream(config / "gui_settings.json") << R"({"show_start_page": false, "security_profile": "standard"})";
  const fs::path local = home_.path() / "up" / "blob.bin";
  fs::create_directories(local.parent_path());
  std::ofstream(local, std::ios::binary) << std::string(3 * 1024 * 1024, 'b');
  const fs::path picker = home_.path() / "picker.sh";
  // The temporary stream closes at the end of the statement, so the script is complete before
  // anything runs it. The single quotes keep a path with spaces in one piece.
  std::ofstream(picker) << "#!/bin/sh\necho '" << local.string() << "'\n";
  fs::permissions(picker, fs::perms::owner_all);
  // The "act" prefix matches the name given to GuiRun below: the storage added by the command line
  // must be the one the window finds.
  const testkit::EnvList env{{"NILVO_CONFIG_ROOT", config.string()},
                             {"NILVO_KEYCHAIN_DIR", (home_.path() / "act-keychain").string()},
                             {"HOME", home_.path().string()}};
  auto added = testkit::run_command({NILVO_CLI_PATH, "s3", "add", "--name", "box", "--provider", "minio", "--endpoint",
                                     "http://127.0.0.1:" + std::to_string(relay.port()), "--allow-http", "--path-style",
                                     "--access-key", s3::testing::kS3rverKey, "--secret", s3::testing::kS3rverKey,
                                     "--bucket", "act-bucket"},
                                    env);
  ASSERT_TRUE(added && added->status == 0) << (added ? added->err : added.error());

  GuiRun run(display(), home_.path(), {}, "act", {{"NILVO_PICKER_CMD", picker.string()}});
  const auto ids = nilvo_windows(display(), 5s);
  ASSERT_EQ(ids.size(), 1u) << run.child().err();
  ASSERT_TRUE(run.wait_frame([](const json& f) { return f["page"] == "send"; })) << run.child().err();
  // Waits until the item is drawn, lets the layout settle, then looks it up again in the newest
  // frame, since its place may have changed. `item` points into `frames`, so that copy has to live
  // until the click.
  const auto click = [&](const std::string& kind, const std::string& text) {
    auto frame = run.wait_frame([&](const json& f) { return item_of(f, kind, text) != nullptr; });
    if (!frame) return false;
    std::this_thread::sleep_for(300ms);
    const auto frames = run.frames();
    const json* item = item_of(frames.back(), kind, text);
    return item != nullptr && click_item(display(), ids[0], *item);
  };
  ASSERT_TRUE(press_keys(display(), ids[0], {"ctrl+4"}));
  ASSERT_TRUE(click("button", "Connect")) << run.child().err();
  // The literal is split because "a" and "c" are hex digits and would otherwise be read as part of
  // the \x9C escape.
  ASSERT_TRUE(click("button", "Create \xE2\x80\x9C" "act-bucket\xE2\x80\x9D")) << run.child().err();

  // The upload's data waits at the relay (a single PUT or the multipart start).
  const std::string put = "PUT /act-bucket/blob.bin", multipart = "POST /act-bucket/blob.bin?uploads";
  // Both holds are set before the click, or the request could slip through first.
  relay.hold(put);
  relay.hold(multipart);
  ASSERT_TRUE(click("button", "\xE2\xAC\x86 Upload file\xE2\x80\xA6"));
  // Either form of upload satisfies this: 1 + 0 or 0 + 1.
  ASSERT_TRUE(testkit::eventually([&] { return relay.waiting(put) + relay.waiting(multipart) == 1; }, 20s));
  ASSERT_TRUE(click("nav", "Activity"));
  const std::string heading = "\xE2\xAC\x86 Uploading blob.bin \xC2\xB7 box";
  auto frame = run.wait_frame([&](const json& f) {
    return item_of(f, "label", "Storages") != nullptr && item_of(f, "label", heading) != nullptr;
  });
  ASSERT_TRUE(frame) << run.child().err();
  EXPECT_EQ(item_of(*frame, "label", "No transfer activity"), nullptr);
  (void)run.screenshot("activity-storage-upload");

  // The data is still held here, so the card can't vanish because the upload finished.
  ASSERT_TRUE(click("button", "Cancel"));
  frame = run.wait_frame([&](const json& f) { return item_of(f, "label", "No transfer activity") != nullptr; });
  ASSERT_TRUE(frame) << run.child().err();
  EXPECT_EQ(item_of(*frame, "label", heading), nullptr);
  (void)run.screenshot("activity-storage-cancelled");
  // Released only after the checks; the upload used just one of the two.
  relay.release(put);
  relay.release(multipart);
  EXPECT_EQ(run.terminate(), 0) << run.child().err();
}

}  // namespace
}  // namespace nilvo::gui::testing

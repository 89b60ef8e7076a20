// The storage page in a real window under Xvfb against the other stores and against servers
// that misbehave: Azurite (Azure Blob Storage), the GCS fake and the fake Drive server, each
// integration saved by the command line, a file uploaded through the file dialog and read back
// with `nilvo s3 down`, downloaded byte for byte and renamed in the window; Cancel all on two
// running downloads; a body cut mid-way, an error reply, an unreachable endpoint and a full
// download folder (a small tmpfs in a user and mount namespace of the program's own), each a
// clear text on the page with nothing left under a final name and nothing existing lost; and two
// integrations in one list, the second chosen with a double click.
#include "gui/main/tests/window_fixture.hpp"

#include "gui/main/tests/storage_rows.hpp"

#include "drive/tests/support/drive_fake.hpp"
#include "s3/azure_store.hpp"
#include "s3/tests/support/azurite.hpp"
#include "s3/tests/support/fake_s3.hpp"
#include "s3/tests/support/gcs_fake.hpp"
#include "tests/testkit/ci_skip.hpp"
#include "tests/testkit/eventually.hpp"
#include "tests/testkit/text_file.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <random>
#include <thread>

namespace nilvo::gui::testing {
namespace {

namespace fs = std::filesystem;
using testkit::read_text;
using testkit::write_text_making_folders;
using namespace std::chrono_literals;
using Json = nlohmann::json;

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// The names in a folder (hidden partial files included).
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The `n`-th item (from 0) of `kind` with `text`.
const Json* nth_item(const Json& frame, const std::string& kind, const std::string& text, int n) {
  for (const auto& item : frame["items"])
    if (item["kind"] == kind && item["text"] == text && n-- == 0) return &item;
  return nullptr;
}

// The page's error notice (the red line "✕ " and its text, before its "dismiss" button) when it
// holds `part`: its text; empty when none.
std::string label_with(const Json& frame, const std::string& part) {
  const std::string mark = "\xE2\x9C\x95 ";
  for (const auto& item : frame["items"]) {
    if (item["kind"] != "label") continue;
    const std::string text = item["text"];
    if (!text.starts_with(mark)) continue;
    const std::string notice = text.substr(mark.size());
    return notice.find(part) != std::string::npos ? notice : std::string();
  }
  return {};
}

// xdotool key names for a plain ASCII name.
std::vector<std::string> keys_for(const std::string& text) {
  std::vector<std::string> keys;
  for (const char c : text) {
    if (c == '.') keys.emplace_back("period");
    else if (c == '-') keys.emplace_back("minus");
    else if (c == '_') keys.emplace_back("underscore");
    else keys.emplace_back(1, c);
  }
  return keys;
}

// A frame drawn once the window has its size (the rectangles of earlier ones are elsewhere).
bool fitted(const Json& frame) { return frame["window"][0] == 1280 && frame["window"][1] == 940; }

class StoresWindow : public XvfbTest {
 protected:
  // The folders of one run called `name`: the command line shares the program's configuration.
  testkit::EnvList cli_env(const std::string& name, testkit::EnvList extra = {}) const {
    testkit::EnvList env{{"NILVO_CONFIG_ROOT", (home_.path() / (name + "-config")).string()},
                         {"NILVO_KEYCHAIN_DIR", (home_.path() / (name + "-keychain")).string()},
                         {"HOME", home_.path().string()}};
    for (auto& e : extra) env.push_back(std::move(e));
    return env;
  }
  fs::path downloads(const std::string& name) const { return home_.path() / (name + "-downloads"); }
  // The settings the page starts with, and the file dialog's answer (the file `pick` names).
  testkit::EnvList prepare(const std::string& name) {
    const fs::path config = home_.path() / (name + "-config");
    fs::create_directories(config);
    fs::create_directories(downloads(name));
    std::ofstream(config / "gui_settings.json") << R"({"show_start_page": false, "security_profile": "standard", )"
                                                << R"("s3_dest_dir": ")" << downloads(name).string() << R"("})";
    const fs::path picker = home_.path() / (name + "-picker.sh");
    std::ofstream(picker) << "#!/bin/sh\ncat '" << pick_file(name).string() << "'\n";
    fs::permissions(picker, fs::perms::owner_all);
    return {{"NILVO_PICKER_CMD", picker.string()}};
  }
  fs::path pick_file(const std::string& name) const { return home_.path() / (name + "-pick.txt"); }
  void pick(const std::string& name, const fs::path& path) const { std::ofstream(pick_file(name)) << path.string() << "\n"; }

  void cli(const testkit::EnvList& env, std::vector<std::string> args) {
    args.insert(args.begin(), NILVO_CLI_PATH);
    auto r = testkit::run_command(args, env);
    ASSERT_TRUE(r && r->status == 0) << args[1] << " " << args[2] << ": " << (r ? r->err : r.error());
    last_out_ = r->out;
  }

  // The storage page of the window, after the send page came up.
  void open_page(GuiRun& run) {
    const auto ids = nilvo_windows(display(), 5s);
    ASSERT_EQ(ids.size(), 1u) << run.child().err();
    window_ = ids[0];
    ASSERT_TRUE(run.wait_frame([](const Json& f) { return fitted(f) && f["page"] == "send"; })) << run.child().err();
    ASSERT_TRUE(press_keys(display(), window_, {"ctrl+4"}));
  }
  // Waits for the item, then clicks it where a later frame drew it (a dialog's first frame has
  // no size yet); the frame it was clicked in.
  std::optional<Json> click(GuiRun& run, const std::string& kind, const std::string& text, int n = 0,
                            std::chrono::milliseconds within = 20s, const std::function<bool(const Json&)>& also = {}) {
    const auto pred = [&](const Json& f) {
      return fitted(f) && nth_item(f, kind, text, n) != nullptr && (!also || also(f));
    };
    if (!run.wait_frame(pred, within)) return std::nullopt;
    auto frame = run.wait_frame(pred);
    if (!frame || !click_item(display(), window_, *nth_item(*frame, kind, text, n))) return std::nullopt;
    return frame;
  }
  std::optional<Json> wait_label(GuiRun& run, const std::string& text, std::chrono::milliseconds within = 30s) {
    return run.wait_frame([&](const Json& f) { return item_of(f, "label", text) != nullptr; }, within);
  }
  // A red notice holding `part`, or the texts of the page when none came.
  std::string wait_error(GuiRun& run, const std::string& part, std::chrono::milliseconds within = 60s) {
    auto frame = run.wait_frame([&](const Json& f) { return !label_with(f, part).empty(); }, within);
    return frame ? label_with(*frame, part) : std::string();
  }
  // The texts of the last frame's labels and buttons, for a failure's message.
  static std::string shown(GuiRun& run) {
    const auto frames = run.frames();
    if (frames.empty()) return "no frame";
    std::string out;
    for (const auto& item : frames.back()["items"])
      if (item["kind"] != "nav" && item["kind"] != "status") out += std::string(item["kind"]) + ":" + std::string(item["text"]) + item["rect"].dump() + " | ";
    return out;
  }
  // A frame whose connection row is the integration `name`'s (its name, then its Connect).
  static bool selected(const Json& f, const std::string& name) {
    bool named = false;
    for (const auto& item : f["items"]) {
      if (item["kind"] == "label" && item["text"] == name) named = true;
      if (item["kind"] == "button" && item["text"] == "Connect") return fitted(f) && named;
    }
    return false;
  }
  // Selects the integration `name` in the list and clicks Connect in its connection row.
  bool connect(GuiRun& run, const std::string& name) {
    const auto selected = [&](const Json& f) { return StoresWindow::selected(f, name); };
    bool chosen = false;
    for (int attempt = 0; attempt < 3 && !chosen; ++attempt) {
      chosen = run.wait_frame(selected, attempt == 0 ? 1s : 3s).has_value();
      if (!chosen && !click(run, "choice", name)) return false;
    }
    if (!chosen && !run.wait_frame(selected, 3s)) return false;
    std::this_thread::sleep_for(300ms);  // past a double click's time on the choice
    return click(run, "button", "Connect", 0, 20s, selected).has_value();
  }
  // A dialog's button: clicked again while the dialog still shows it (a click may land on a
  // frame drawn before the dialog took its place).
  bool click_dialog(GuiRun& run, const std::string& text) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (!click(run, "button", text)) return false;
      std::this_thread::sleep_for(300ms);
      if (testkit::eventually([&] { return item_of(run.frames().back(), "button", text) == nullptr; }, 3s)) return true;
    }
    return false;
  }
  // The entry `entry` of the row `name`'s menu, clicked.
  bool row_entry(GuiRun& run, const std::string& name, const std::string& entry) {
    return click_row_entry(run, display(), window_, name, entry);
  }
  // The row's rename field filled with `name` and confirmed with Enter. Rename is clicked again
  // when its field does not come (a listing that lands just after the click redraws the rows),
  // and the keys go once the field holds the keyboard (those of the frame it becomes active in
  // would be dropped).
  void rename_row(GuiRun& run, const std::string& row_name, const std::string& name) {
    bool open = false;
    for (int attempt = 0; attempt < 3 && !open; ++attempt) {
      ASSERT_TRUE(wait_label(run, "□ " + row_name)) << run.child().err();
      ASSERT_TRUE(row_entry(run, row_name, "Rename")) << run.frames().back()["items"].dump();
      open = run.wait_frame([](const Json& f) { return item_of(f, "field-active", "##rename") != nullptr; }, 5s)
                 .has_value();
    }
    ASSERT_TRUE(open) << shown(run);
    std::vector<std::string> keys{"ctrl+a", "BackSpace"};
    for (auto& k : keys_for(name)) keys.push_back(std::move(k));
    keys.emplace_back("Return");
    ASSERT_TRUE(press_keys(display(), window_, keys));
  }

  // A file up through the dialog, read back by the command line, down through the page, and
  // renamed in the window; `integration` is the name the command line saved.
  void round_trip(GuiRun& run, const std::string& name, const testkit::EnvList& env, const std::string& integration) {
    const fs::path local = home_.path() / (name + "-up") / "report.bin";
    const std::string bytes = random_bytes(3 * 1024 * 1024 + 17, 7);
    write_text_making_folders(local, bytes);
    pick(name, local);
    ASSERT_TRUE(click(run, "button", "Connect")) << run.child().err();
    ASSERT_TRUE(click(run, "button", "⬆ Upload file…")) << run.child().err();
    auto listed = wait_label(run, "□ report.bin", 60s);
    ASSERT_TRUE(listed) << run.child().err();
    (void)run.screenshot("storage-" + name + "-uploaded");
    const fs::path cli_out = home_.path() / (name + "-cli-report.bin");
    cli(env, {"s3", "down", integration, "report.bin", cli_out.string()});
    EXPECT_EQ(read_text(cli_out), bytes);
    ASSERT_TRUE(row_entry(run, "report.bin", "⬇ Download"));
    EXPECT_TRUE(testkit::eventually([&] { return read_text(downloads(name) / "report.bin") == bytes; }, 60s));
    EXPECT_EQ(names_in(downloads(name)), std::vector<std::string>{"report.bin"});
    rename_row(run, "report.bin", "final.bin");
    ASSERT_TRUE(wait_label(run, "□ final.bin")) << run.child().err();
    EXPECT_TRUE(wait_label(run, "Renamed to final.bin"));
    (void)run.screenshot("storage-" + name + "-renamed");
    cli(env, {"s3", "list", integration});
    EXPECT_NE(last_out_.find("final.bin"), std::string::npos) << last_out_;
    EXPECT_EQ(last_out_.find("report.bin"), std::string::npos) << last_out_;
    const fs::path renamed = home_.path() / (name + "-cli-final.bin");
    cli(env, {"s3", "down", integration, "final.bin", renamed.string()});
    EXPECT_EQ(read_text(renamed), bytes);
  }

  testkit::ScratchDir home_{"nilvo-gui-stores"};
  std::string window_;
  std::string last_out_;
};

TEST_F(StoresWindow, AzuriteUploadDownloadAndRename) {
  auto server = s3::testing::Azurite::start();
  if (!server) NILVO_SKIP_UNLESS_CI() << server.error();
  const testkit::EnvList store_env{{"NILVO_AZURE_EMULATOR_URL", (*server)->endpoint()}};
  ::setenv("NILVO_AZURE_EMULATOR_URL", (*server)->endpoint().c_str(), 1);
  auto opened = s3::connect_profile((*server)->profile("gui"), "");
  ::unsetenv("NILVO_AZURE_EMULATOR_URL");
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(dynamic_cast<s3::AzureStore&>(*opened->store).create_container());
  auto gui_env = prepare("azure");
  const auto env = cli_env("azure", store_env);
  cli(env, {"s3", "add", "--name", "blob", "--provider", "azure-blob", "--bucket", "gui", "--allow-http", "--secret", ""});
  for (const auto& e : store_env) gui_env.push_back(e);
  GuiRun run(display(), home_.path(), {}, "azure", gui_env);
  open_page(run);
  round_trip(run, "azure", env, "blob");
  EXPECT_EQ(run.terminate(), 0) << run.child().err();
}

TEST_F(StoresWindow, GcsFakeUploadDownloadAndRename) {
  auto server = s3::testing::GcsFake::start("gui");
  ASSERT_TRUE(server) << server.error();
  const testkit::EnvList store_env{{"NILVO_GCS_TOKEN_URL", (*server)->token_url()}};
  auto gui_env = prepare("gcs");
  const auto env = cli_env("gcs", store_env);
  cli(env, {"s3", "add", "--name", "gcs", "--provider", "google-cloud", "--bucket", "gui", "--endpoint",
            (*server)->base_url(), "--allow-http", "--secret", (*server)->service_account_json()});
  for (const auto& e : store_env) gui_env.push_back(e);
  GuiRun run(display(), home_.path(), {}, "gcs", gui_env);
  open_page(run);
  round_trip(run, "gcs", env, "gcs");
  EXPECT_EQ(run.terminate(), 0) << run.child().err();
}

// Two integrations: a double click on the second one's name only chooses it (the rows keep their
// places, so the second click does not land on a Connect or Edit that slid under the pointer),
// and its Connect opens that one, not the first.
TEST_F(StoresWindow, TwoIntegrationsTheSecondChosenByADoubleClickThenConnected) {
  auto gui_env = prepare("pair");
  const auto env = cli_env("pair");
  for (const char* name : {"alpha", "beta"}) {
    const fs::path folder = home_.path() / (std::string("pair-") + name);
    write_text_making_folders(folder / (std::string(name) + ".bin"), name);
    cli(env, {"s3", "add", "--name", name, "--provider", "local-mount", "--bucket", folder.string(), "--secret", ""});
  }
  GuiRun run(display(), home_.path(), {}, "pair", gui_env);
  open_page(run);
  ASSERT_TRUE(run.wait_frame([](const Json& f) { return selected(f, "alpha"); })) << shown(run);
  auto frame = run.wait_frame([](const Json& f) { return fitted(f) && nth_item(f, "choice", "beta", 0) != nullptr; });
  ASSERT_TRUE(frame) << shown(run);
  const auto& r = (*nth_item(*frame, "choice", "beta", 0))["rect"];
  const int x = static_cast<int>((r[0].get<double>() + r[2].get<double>()) / 2);
  const int y = static_cast<int>((r[1].get<double>() + r[3].get<double>()) / 2);
  auto clicked = testkit::run_command({"xdotool", "mousemove", "--window", window_, std::to_string(x), std::to_string(y),
                                       "click", "--repeat", "2", "--delay", "90", "1"},
                                      {{"DISPLAY", display()}});
  ASSERT_TRUE(clicked && clicked->status == 0);
  ASSERT_TRUE(run.wait_frame([](const Json& f) { return selected(f, "beta"); })) << shown(run);
  std::this_thread::sleep_for(1500ms);  // what a second click set off would show by now
  const Json after = run.frames().back();
  EXPECT_EQ(item_of(after, "field", "##name"), nullptr) << "the editor opened";
  EXPECT_NE(item_of(after, "choice", "alpha"), nullptr) << "the list collapsed";
  EXPECT_EQ(item_of(after, "button", "Disconnect"), nullptr) << "connected without Connect";
  (void)run.screenshot("storage-two-integrations-chosen");
  ASSERT_TRUE(connect(run, "beta")) << shown(run);
  ASSERT_TRUE(wait_label(run, "\xE2\x96\xA1 beta.bin")) << shown(run);
  EXPECT_EQ(item_of(run.frames().back(), "label", "\xE2\x96\xA1 alpha.bin"), nullptr);
  (void)run.screenshot("storage-two-integrations-connected");
  EXPECT_EQ(run.terminate(), 0) << run.child().err();
}

// Four files picked in one dialog all go up, each byte for byte; then a new integration saved
// in the editor is the one the page shows: its own Connect, no listing of the connected one and
// none of its Upload or Refresh.
TEST_F(StoresWindow, EveryPickedFileUploadsAndASavedIntegrationIsTheOneShown) {
  auto gui_env = prepare("many");
  const auto env = cli_env("many");
  const fs::path folder = home_.path() / "many-folder";
  write_text_making_folders(folder / "kept.bin", "kept");
  cli(env, {"s3", "add", "--name", "nas", "--provider", "local-mount", "--bucket", folder.string(), "--secret", ""});
  std::vector<std::pair<std::string, std::string>> files;
  std::string lines;
  for (int i = 0; i < 4; ++i) {
    const std::string name = "picked" + std::to_string(i) + ".bin";
    files.emplace_back(name, random_bytes(static_cast<std::size_t>(i) * 40000, static_cast<unsigned>(20 + i)));
    write_text_making_folders(home_.path() / "many-src" / name, files.back().second);
    lines += (home_.path() / "many-src" / name).string() + "\n";
  }
  std::ofstream(pick_file("many")) << lines;
  GuiRun run(display(), home_.path(), {}, "many", gui_env);
  open_page(run);
  ASSERT_TRUE(connect(run, "nas")) << shown(run);
  ASSERT_TRUE(wait_label(run, "\xE2\x96\xA1 kept.bin")) << shown(run);
  ASSERT_TRUE(click(run, "button", "\xE2\xAC\x86 Upload file\xE2\x80\xA6")) << shown(run);
  for (const auto& [name, bytes] : files) {
    EXPECT_TRUE(testkit::eventually([&] { return fs::exists(folder / name) && read_text(folder / name) == bytes; }, 30s))
        << name << ": " << ::testing::PrintToString(names_in(folder));
    EXPECT_TRUE(wait_label(run, "\xE2\x96\xA1 " + name)) << name << ": " << shown(run);
  }
  (void)run.screenshot("storage-four-picked-uploaded");

  ASSERT_TRUE(click(run, "button", "+ New integration")) << shown(run);
  ASSERT_TRUE(run.wait_frame([](const Json& f) { return item_of(f, "field", "##name") != nullptr; })) << shown(run);
  std::this_thread::sleep_for(300ms);  // the name field takes the keyboard on the editor's first frames
  auto keys = keys_for("other");
  ASSERT_TRUE(press_keys(display(), window_, keys));
  for (const auto& [field, text] : std::vector<std::pair<std::string, std::string>>{
           {"##bucket", "bkt"}, {"##access_key", "AKID"}, {"##secret", "secret"}}) {
    ASSERT_TRUE(click(run, "field", field)) << field << ": " << shown(run);
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(press_keys(display(), window_, keys_for(text)));
  }
  ASSERT_TRUE(click(run, "button", "Save")) << shown(run);
  const auto other = run.wait_frame([](const Json& f) { return StoresWindow::selected(f, "other"); }, 20s);
  ASSERT_TRUE(other) << shown(run);
  std::this_thread::sleep_for(1s);
  const Json after = run.frames().back();
  EXPECT_TRUE(StoresWindow::selected(after, "other")) << shown(run);
  EXPECT_EQ(item_of(after, "label", "\xE2\x96\xA1 kept.bin"), nullptr) << "the connected one's listing stayed";
  EXPECT_EQ(item_of(after, "button", "\xE2\xAC\x86 Upload file\xE2\x80\xA6"), nullptr) << shown(run);
  EXPECT_EQ(item_of(after, "field", "##name"), nullptr) << "the editor stayed open";
  (void)run.screenshot("storage-new-integration-saved");
  EXPECT_EQ(run.terminate(), 0) << run.child().err();
}

// The fake Drive: the round trip and the rename; a download whose body is cut every time ends
// in a text and no file; Cancel all on two slow downloads places neither of them.
TEST_F(StoresWindow, FakeDriveRoundTripCutBodyAndCancelAll) {
  auto fake = drive::testing::DriveFake::start();
  if (!fake) NILVO_SKIP_UNLESS_CI() << fake.error();
  auto gui_env = prepare("drive");
  testkit::EnvList store_env = (*fake)->env();
  const auto env = cli_env(
      "drive", {{"NILVO_BROWSER_CMD", (drive::testing::source_root() / "tests/tools/drive-fake/open-url.sh").string()}});
  auto with_fake = env;
  for (const auto& e : store_env) with_fake.push_back(e);
  cli(with_fake, {"s3", "add", "--name", "gd", "--provider", "google-drive", "--bucket", "ignored", "--access-key",
                  "ignored"});
  const std::string one = random_bytes(700 * 1024, 11);
  const std::string two = random_bytes(900 * 1024, 12);
  write_text_making_folders(home_.path() / "drive-seed" / "one.bin", one);
  write_text_making_folders(home_.path() / "drive-seed" / "two.bin", two);
  cli(with_fake, {"s3", "up", "gd", (home_.path() / "drive-seed" / "one.bin").string()});
  cli(with_fake, {"s3", "up", "gd", (home_.path() / "drive-seed" / "two.bin").string()});
  for (const auto& e : store_env) gui_env.push_back(e);
  GuiRun run(display(), home_.path(), {}, "drive", gui_env);
  open_page(run);
  round_trip(run, "drive", with_fake, "gd");

  // Rows in name order: final.bin, one.bin, two.bin. Every read of one.bin is cut halfway.
  std::error_code ec;
  fs::remove(downloads("drive") / "report.bin", ec);
  (*fake)->control("dropDownload=20");
  ASSERT_TRUE(row_entry(run, "one.bin", "⬇ Download"));
  const std::string cut = wait_error(run, "transfer closed with");
  EXPECT_TRUE(cut.starts_with("one.bin: download: ")) << cut << shown(run);
  (void)run.screenshot("storage-drive-cut-body");
  (*fake)->control("dropDownload=0");
  EXPECT_TRUE(names_in(downloads("drive")).empty()) << ::testing::PrintToString(names_in(downloads("drive")));

  // Two downloads whose last bytes the server holds (a timed slow reply ran out on a loaded
  // machine before the click), then Cancel all, then the bytes released: nothing is placed, no
  // partial file stays, no notice of either download follows.
  ASSERT_TRUE(click(run, "button", "Dismiss"));
  (*fake)->control("holdDownload=2");
  ASSERT_TRUE(row_entry(run, "one.bin", "⬇ Download"));
  ASSERT_TRUE(row_entry(run, "two.bin", "⬇ Download"));
  ASSERT_TRUE(run.wait_frame([](const Json& f) { return item_of(f, "label", "Transfers (2)") != nullptr; }))
      << run.child().err();
  ASSERT_TRUE(testkit::eventually([&] { return (*fake)->stats()["held"].get<int>() == 2; }, 30s));
  (void)run.screenshot("storage-drive-two-running");
  for (int attempt = 0; attempt < 3 && !wait_label(run, "All transfers canceled", 1s); ++attempt)
    ASSERT_TRUE(click(run, "button", "Cancel all")) << shown(run);
  EXPECT_TRUE(wait_label(run, "All transfers canceled")) << shown(run);
  (*fake)->control("release=1");
  EXPECT_TRUE(testkit::eventually([&] { return (*fake)->stats()["heldEnded"].get<int>() == 2; }, 30s));
  EXPECT_TRUE(testkit::eventually([&] { return names_in(downloads("drive")).empty(); }, 10s))
      << ::testing::PrintToString(names_in(downloads("drive")));
  std::this_thread::sleep_for(1s);  // room for a late placement or notice
  EXPECT_TRUE(names_in(downloads("drive")).empty()) << ::testing::PrintToString(names_in(downloads("drive")));
  EXPECT_FALSE(run.frames().back().dump().find("Transfers (") != std::string::npos);
  EXPECT_TRUE(label_with(run.frames().back(), "").empty()) << shown(run);
  EXPECT_EQ(run.terminate(), 0) << run.child().err();
}

// An S3 server that cuts one object's body and answers another with an error, and an endpoint
// nobody listens on: texts on the page, nothing in the download folder.
TEST_F(StoresWindow, ACutBodyAnErrorReplyAndAnUnreachableEndpoint) {
  const std::string body = random_bytes(200 * 1024, 5);
  s3::testing::FakeS3 server([&](const s3::testing::FakeRequest& r) {
    if (r.target.find("list-type=2") != std::string::npos)
      return s3::testing::FakeS3::reply(
          200, "<ListBucketResult><Contents><Key>cut.bin</Key><Size>" + std::to_string(body.size()) +
                   "</Size></Contents><Contents><Key>fail.bin</Key><Size>10</Size></Contents></ListBucketResult>");
    if (r.target.find("fail.bin") != std::string::npos && r.method == "GET")
      return s3::testing::FakeS3::reply(500, "<Error><Code>InternalError</Code><Message>disk on fire</Message></Error>");
    if (r.target.find("cut.bin") != std::string::npos && r.method == "GET") {
      const auto range = r.headers.find("range");
      if (range != r.headers.end()) {
        const std::string v = range->second;  // bytes=a-b
        const auto dash = v.find('-');
        const std::size_t a = std::stoull(v.substr(6, dash - 6));
        const std::size_t b = std::stoull(v.substr(dash + 1));
        return s3::testing::FakeS3::reply(
            206, body.substr(a, (b - a + 1) / 2),
            {{"Content-Length", std::to_string(b - a + 1)},
             {"Content-Range", "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" + std::to_string(body.size())}});
      }
      return s3::testing::FakeS3::reply(200, body.substr(0, body.size() / 2),
                                        {{"Content-Length", std::to_string(body.size())}});
    }
    if (r.method == "HEAD")
      return s3::testing::FakeS3::reply(200, "", {{"Content-Length", std::to_string(body.size())}});
    return s3::testing::FakeS3::reply(200, "");
  });
  {  // One program with the unreachable integration alone (the list's first is the one selected).
    auto gui_env = prepare("gone");
    cli(cli_env("gone"), {"s3", "add", "--name", "nowhere", "--provider", "minio", "--endpoint", "http://127.0.0.1:9",
                          "--allow-http", "--path-style", "--access-key", "AK", "--secret", "secret", "--bucket", "bucket"});
    GuiRun run(display(), home_.path(), {}, "gone", gui_env);
    open_page(run);
    ASSERT_TRUE(connect(run, "nowhere")) << shown(run);
    const std::string unreachable = wait_error(run, "Failed to connect to 127.0.0.1 port 9");
    EXPECT_FALSE(unreachable.empty()) << shown(run);
    (void)run.screenshot("storage-unreachable");
    EXPECT_FALSE(run.frames().back().dump().find("⬆ Upload file…") != std::string::npos);
    EXPECT_EQ(run.terminate(), 0) << run.child().err();
  }
  auto gui_env = prepare("bad");
  cli(cli_env("bad"), {"s3", "add", "--name", "cutter", "--provider", "minio", "--endpoint", server.endpoint(),
                       "--allow-http", "--path-style", "--access-key", "AK", "--secret", "secret", "--bucket", "bucket"});
  write_text_making_folders(downloads("bad") / "fail.bin", "kept");
  GuiRun run(display(), home_.path(), {}, "bad", gui_env);
  open_page(run);
  ASSERT_TRUE(connect(run, "cutter")) << shown(run);
  ASSERT_TRUE(wait_label(run, "□ cut.bin")) << shown(run);
  ASSERT_TRUE(row_entry(run, "cut.bin", "⬇ Download"));
  const std::string cut = wait_error(run, "cut.bin");  // names the object
  EXPECT_FALSE(cut.empty()) << shown(run);
  (void)run.screenshot("storage-cut-body");
  ASSERT_TRUE(click(run, "button", "Dismiss"));
  // The error reply, into a name a local file has: Replace keeps the file when the data fails.
  // The refused range is told by its bytes and status (the reply's body is not read).
  ASSERT_TRUE(row_entry(run, "fail.bin", "⬇ Download"));
  ASSERT_TRUE(click_dialog(run, "Replace")) << shown(run);
  const std::string failed = wait_error(run, "fail.bin: get range 0-9: 500 Internal Server Error");
  EXPECT_FALSE(failed.empty()) << shown(run);
  (void)run.screenshot("storage-error-reply");
  EXPECT_EQ(names_in(downloads("bad")), std::vector<std::string>{"fail.bin"});
  EXPECT_EQ(read_text(downloads("bad") / "fail.bin"), "kept");
  EXPECT_EQ(run.terminate(), 0) << run.child().err();
}

// The download folder on a 1 MiB tmpfs of the program's own namespace, holding a file of the
// object's name: Replace with a 3 MiB object fails with the system's text and keeps that file;
// Keep both fails the same way and leaves no copy and no partial file.
TEST_F(StoresWindow, AFullDownloadFolder) {
  auto probe = testkit::run_command({"/usr/bin/unshare", "-rm", "/bin/true"}, {});
  if (!probe || probe->status != 0) GTEST_SKIP() << "no unprivileged user and mount namespaces here";
  const fs::path bucket = home_.path() / "full-bucket";
  write_text_making_folders(bucket / "big.bin", random_bytes(3 * 1024 * 1024, 3));
  auto gui_env = prepare("full");
  const auto env = cli_env("full");
  cli(env, {"s3", "add", "--name", "nas", "--provider", "local-mount", "--bucket", bucket.string(), "--secret", ""});
  const fs::path dir = downloads("full");
  GuiRun run(display(), home_.path(), {}, "full", gui_env,
             {"/usr/bin/unshare", "-rm", "/bin/sh", "-c",
              "mount -t tmpfs -o size=1m tmpfs \"$0\" && printf 'mine' > \"$0/big.bin\" && exec \"$@\"", dir.string()});
  open_page(run);
  // The folder as the program sees it.
  const fs::path seen = fs::path("/proc") / std::to_string(run.pid()) / "root" / dir.relative_path();
  ASSERT_TRUE(click(run, "button", "Connect")) << run.child().err();
  ASSERT_TRUE(wait_label(run, "□ big.bin")) << run.child().err();
  ASSERT_TRUE(testkit::eventually([&] { return read_text(seen / "big.bin") == "mine"; }, 5s));
  for (const char* answer : {"Replace", "Keep both"}) {
    ASSERT_TRUE(row_entry(run, "big.bin", "⬇ Download")) << answer;
    ASSERT_TRUE(click_dialog(run, answer)) << answer << shown(run);
    const std::string full = wait_error(run, "No space left on device");
    EXPECT_FALSE(full.empty()) << answer << shown(run);
    (void)run.screenshot(std::string("storage-full-disk-") + (answer[0] == 'R' ? "replace" : "keep-both"));
    EXPECT_EQ(read_text(seen / "big.bin"), "mine") << answer;
    EXPECT_EQ(names_in(seen), std::vector<std::string>{"big.bin"}) << answer;
    ASSERT_TRUE(click(run, "button", "Dismiss"));
    ASSERT_TRUE(run.wait_frame([](const Json& f) { return label_with(f, "No space left").empty(); }));
  }
  EXPECT_EQ(run.terminate(), 0) << run.child().err();
}

}  // namespace
}  // namespace nilvo::gui::testing

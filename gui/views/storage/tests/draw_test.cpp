// The storage page's draw in a headless context: what the dialogs and the editor record, with
// Escape winning over a click in the same frame and Ctrl+Enter only on a valid draft; the
// integrations list keeps its rows in place when another is chosen.

#include "gui/views/storage/storage_page.hpp"

#include "gui/views/storage/storage_draw.hpp"

#include "gui/toolkit/tests/support/headless.hpp"

#include <gtest/gtest.h>

#include <imgui.h>

#include <algorithm>
#include <cmath>

namespace nilvo::gui::views::storage {
namespace {

using toolkit::Key;
using toolkit::KeyEvent;
using toolkit::testing::FrameFeed;
using toolkit::testing::HeadlessUi;

class StorageDrawTest : public ::testing::Test {
 protected:
  // One frame of the page; the action it recorded.
  std::optional<StorageAction> frame(const FrameFeed& feed = {}) {
    std::optional<StorageAction> action;
    ui_.tk().tracing = true;
    ui_.frame(
        [&] {
          ImGui::SetNextWindowPos(ImVec2(0, 0));
          ImGui::SetNextWindowSize(ImVec2(1280, 900));
          ImGui::Begin("page");
          action = draw_storage_page(tab_, env_);
          ImGui::End();
        },
        feed);
    return action;
  }
  const toolkit::TraceItem* traced(std::string_view kind, std::string_view text) {
    for (const auto& item : ui_.tk().trace)
      if (item.kind == kind && item.text == text) return &item;
    return nullptr;
  }
  // A press on the traced item (with `keys` in the press frame), then the release frame: the
  // action of the release frame (ImGui's click) or of the press frame.
  std::optional<StorageAction> click(std::string_view kind, std::string_view text, std::vector<KeyEvent> keys = {}) {
    frame();
    frame();  // a window that just opened has its place from the second frame on
    const auto* item = traced(kind, text);
    EXPECT_NE(item, nullptr) << text;
    if (item == nullptr) return std::nullopt;
    const ImVec2 at((item->min.x + item->max.x) / 2, (item->min.y + item->max.y) / 2);
    frame(FrameFeed::at(at));
    auto press = FrameFeed::at(at, true);
    auto pressed = frame(press);
    auto release = FrameFeed::at(at, false);
    release.keys = std::move(keys);
    auto released = frame(release);
    return released ? released : pressed;
  }

  // A press and a release at the middle of the traced item.
  std::optional<StorageAction> press(const toolkit::TraceItem& item) {
    const ImVec2 at((item.min.x + item.max.x) / 2, (item.min.y + item.max.y) / 2);
    frame(FrameFeed::at(at));
    auto pressed = frame(FrameFeed::at(at, true));
    auto released = frame(FrameFeed::at(at, false));
    return released ? released : pressed;
  }
  // The pointer resting on the traced item for a few frames (hover texts show).
  void rest_on(std::string_view kind, std::string_view text) {
    const auto* item = traced(kind, text);
    ASSERT_NE(item, nullptr) << text;
    const ImVec2 at((item->min.x + item->max.x) / 2, (item->min.y + item->max.y) / 2);
    for (int i = 0; i < 4; ++i) {
      auto feed = FrameFeed::at(at);
      feed.dt = 0.5;
      frame(feed);
    }
  }
  void add_profile(std::string id, std::string name, std::string provider, std::string bucket) {
    s3::Profile p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.provider_id = std::move(provider);
    p.bucket = std::move(bucket);
    tab_.profiles.push_back(std::move(p));
  }
  // The selected integration connected (a connection value: the draw reads no store).
  void connected(const std::string& id) {
    tab_.selected_id = tab_.connected_id = id;
    tab_.connection = StorageConnection{};
  }

  HeadlessUi ui_;
  StorageTab tab_;
  StorageEnv env_;
};

TEST_F(StorageDrawTest, DialogsRecordTheirAnswersAndEscapeWins) {
  tab_.entries.push_back(StorageEntry{std::nullopt, "k/x.txt", "x.txt", 3, false});
  tab_.delete_confirm = 0;
  auto confirmed = click("button", "Delete");
  ASSERT_TRUE(confirmed);
  EXPECT_EQ(confirmed->kind, ActionKind::ConfirmDelete);
  auto escaped = click("button", "Delete", {KeyEvent{Key::Escape, toolkit::KeyAction::Press, 0}});
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->kind, ActionKind::CancelDelete);

  tab_.delete_confirm.reset();
  tab_.pending_upload = UploadRequest{"/tmp/x.txt", false, "x.txt", ""};
  auto keep = click("button", "Keep both");
  ASSERT_TRUE(keep);
  EXPECT_EQ(keep->kind, ActionKind::KeepBothRemote);
  // A removal asked for an integration that is gone: no window, Escape still cancels.
  tab_.pending_upload.reset();
  tab_.remove_confirm_id = "gone";
  FrameFeed esc;
  esc.keys = {KeyEvent{Key::Escape, toolkit::KeyAction::Press, 0}};
  auto cancelled = frame(esc);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->kind, ActionKind::CancelRemoveIntegration);
}

// A name of 255 bytes in a conflict or delete dialog wraps inside the dialog's column: the dialog
// stays about as wide as its column, never as wide as the name.
TEST_F(StorageDrawTest, ALongNameWrapsInsideItsDialog) {
  std::string name;
  for (int i = 0; i < 83; ++i) name += "\xE6\x97\xA5";
  name += "ab.txt";
  ASSERT_EQ(name.size(), 255u);
  const auto widest_dialog = [&] {
    float w = 0;
    for (const auto& it : ui_.tk().trace) {
      if (it.kind == "dialog") w = std::max(w, it.max.x - it.min.x);
    }
    return w;
  };
  tab_.pending_upload = UploadRequest{"/tmp/" + name, false, name, ""};
  frame();
  frame();
  EXPECT_GT(widest_dialog(), 0.0f);
  EXPECT_LT(widest_dialog(), 520.0f) << "the upload conflict spans the name";
  tab_.pending_upload.reset();
  tab_.entries.push_back(StorageEntry{std::nullopt, "k/" + name, name, 3, false});
  tab_.delete_confirm = 0;
  frame();
  frame();
  EXPECT_LT(widest_dialog(), 520.0f) << "the delete dialog spans the name";
}

TEST_F(StorageDrawTest, EditorKeys) {
  tab_.editor = new_draft(false);
  tab_.editor->focus_name = false;
  FrameFeed save;
  save.keys = {KeyEvent{Key::Enter, toolkit::KeyAction::Press, toolkit::ModControl}};
  EXPECT_FALSE(frame(save));  // the new draft has no name yet
  tab_.editor->name = "n";
  tab_.editor->bucket = "b";
  tab_.editor->access_key = "AK";
  tab_.editor->secret = "S";
  tab_.editor->secret_touched = true;
  auto saved = frame(save);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->kind, ActionKind::SaveEditor);
  FrameFeed both = save;
  both.keys.push_back(KeyEvent{Key::Escape, toolkit::KeyAction::Press, 0});
  auto cancelled = frame(both);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->kind, ActionKind::CancelEditor);
}

// The editor is a grid: every label in one column, every input 360 points wide in the next, each
// row's two on one line. Allow http:// adds the warning in its amber-tinted box (for any
// provider); Google Drive shows its hint under the grid, no other provider does.
TEST_F(StorageDrawTest, TheEditorsGridItsHttpWarningAndTheDriveHint) {
  const std::string warning =
      "Unencrypted HTTP can expose credentials and file contents. Use it only for a trusted local endpoint.";
  const std::string drive_hint =
      "nilvo sees only the files it uploaded to your Drive (plus files you explicitly open to it) \u2014 never the "
      "rest of your Drive.";
  const ImU32 tint = IM_COL32(220, 160, 60, 40);
  const auto tinted = [&] {
    const auto colours = ui_.vertex_colors();
    return std::find(colours.begin(), colours.end(), tint) != colours.end();
  };
  tab_.editor = new_draft(false);
  tab_.editor->focus_name = false;
  frame();
  frame();
  const struct {
    const char* label;
    const char* field;
  } rows[] = {{"Name *", "##name"},         {"Endpoint", "##endpoint"},      {"Region", "##region"},
              {"Bucket *", "##bucket"},     {"Prefix", "##prefix"},          {"Access key *", "##access_key"},
              {"Secret key *", "##secret"}};
  const auto* first_label = traced("label", rows[0].label);
  const auto* first_field = traced("field", rows[0].field);
  ASSERT_TRUE(first_label && first_field);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    const auto* l = traced("label", r.label);
    const auto* f = traced("field", r.field);
    ASSERT_TRUE(l && f);
    EXPECT_EQ(l->min.x, first_label->min.x);
    EXPECT_EQ(f->min.x, first_field->min.x);
    EXPECT_LT(l->max.x, f->min.x);
    EXPECT_FLOAT_EQ(f->max.x - f->min.x, 360.0f);
    EXPECT_LT(std::fabs((l->min.y + l->max.y) / 2 - (f->min.y + f->max.y) / 2), 4.0f) << "one line";
  }
  EXPECT_EQ(traced("label", warning), nullptr);
  EXPECT_FALSE(tinted());
  EXPECT_EQ(traced("label", drive_hint), nullptr);

  tab_.editor->endpoint = "https://s3.example.test";
  tab_.editor->allow_http = true;
  frame();
  EXPECT_NE(traced("label", warning), nullptr);
  EXPECT_TRUE(tinted());

  tab_.editor->provider_id = "google-drive";
  frame();
  EXPECT_NE(traced("label", drive_hint), nullptr);
  EXPECT_NE(traced("label", warning), nullptr) << "whatever the provider";
  tab_.editor->allow_http = false;
  frame();
  EXPECT_EQ(traced("label", warning), nullptr);
  EXPECT_FALSE(tinted());
}

// Two integrations: choosing the second moves no row of the list (the rows were of different
// heights, so a double click on a name landed its second click on the Connect or Edit that slid
// under the pointer), and the connection row's Connect connects the one chosen.
TEST_F(StorageDrawTest, ChoosingAnIntegrationMovesNoRowAndADoubleClickOnlyChoosesIt) {
  for (const char* name : {"first", "second"}) {
    s3::Profile p;
    p.id = std::string("id-") + name;
    p.name = name;
    p.provider_id = "local-mount";
    p.bucket = std::string("/srv/") + name;
    tab_.profiles.push_back(p);
  }
  tab_.selected_id = "id-first";
  const auto rects = [&] {
    frame();
    std::vector<std::pair<ImVec2, ImVec2>> out;
    for (const auto& item : ui_.tk().trace)
      if (item.kind == "choice") out.emplace_back(item.min, item.max);
    return out;
  };
  const auto before = rects();
  ASSERT_EQ(before.size(), 2u);

  // The second name, clicked twice as a double click does: the selection is applied between.
  auto chosen = click("choice", "second");
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->kind, ActionKind::SelectIntegration);
  EXPECT_EQ(chosen->index, 1u);
  run_storage_action(tab_, env_, *chosen);
  ASSERT_EQ(tab_.selected_id, "id-second");
  const auto after = rects();
  ASSERT_EQ(after.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(after[i].first.y, before[i].first.y) << i;
    EXPECT_EQ(after[i].second.y, before[i].second.y) << i;
  }
  const ImVec2 at((after[1].first.x + after[1].second.x) / 2, (after[1].first.y + after[1].second.y) / 2);
  frame(FrameFeed::at(at, true));
  auto again = frame(FrameFeed::at(at, false));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->kind, ActionKind::SelectIntegration);
  EXPECT_FALSE(tab_.editor);

  // The connection row names the chosen one; its Connect is for it.
  EXPECT_NE(traced("label", "second"), nullptr);
  EXPECT_EQ(traced("label", "first"), nullptr);
  auto connect = click("button", "Connect");
  ASSERT_TRUE(connect);
  EXPECT_EQ(connect->kind, ActionKind::Connect);
  EXPECT_EQ(connect->index, 1u);
}

// The More actions menu: Edit and Remove only while nothing runs, greyed with the reason on hover
// while a transfer is listed; Disconnect waits for a folder operation, not for a transfer.
TEST_F(StorageDrawTest, EditAndRemoveWaitForIdleAndSayWhy) {
  add_profile("id-a", "alpha", "minio", "bkt");
  connected("id-a");
  tab_.transfers.emplace_back();
  frame();
  frame();
  ASSERT_NE(traced("more-actions", "alpha"), nullptr);
  EXPECT_EQ(traced("disabled", "Disconnect"), nullptr) << "a transfer runs on its own copy";
  press(*traced("more-actions", "alpha"));
  frame();
  ASSERT_NE(traced("button", "Edit"), nullptr);
  EXPECT_NE(traced("disabled", "Edit"), nullptr);
  EXPECT_NE(traced("disabled", "Remove"), nullptr);
  EXPECT_FALSE(press(*traced("button", "Edit")));
  rest_on("button", "Remove");
  EXPECT_NE(traced("tooltip", "Finish or cancel active transfers before changing this integration."), nullptr);
  // The handler refuses as well.
  run_storage_action(tab_, env_, StorageAction{ActionKind::EditIntegration, 0, {}});
  EXPECT_FALSE(tab_.editor);

  // A folder operation greys Disconnect.
  tab_.transfers.clear();
  tab_.op_running = true;
  frame();
  EXPECT_NE(traced("disabled", "Disconnect"), nullptr);
  tab_.op_running = false;
  frame();
  frame();
  EXPECT_EQ(traced("disabled", "Disconnect"), nullptr);
  if (traced("button", "Edit") == nullptr) press(*traced("more-actions", "alpha"));
  frame();
  ASSERT_EQ(traced("disabled", "Edit"), nullptr);
  auto edit = press(*traced("button", "Edit"));
  ASSERT_TRUE(edit);
  EXPECT_EQ(edit->kind, ActionKind::EditIntegration);
}

// The removal dialog names the integration, says what goes and what stays, and confirms with its
// own button.
TEST_F(StorageDrawTest, TheRemoveDialogSaysWhatIsRemoved) {
  add_profile("id-a", "alpha", "nope", "bkt");
  tab_.selected_id = "id-a";
  tab_.remove_confirm_id = "id-a";
  frame();
  frame();
  EXPECT_NE(traced("label", "S3 \xC2\xB7 bkt"), nullptr) << "an unknown provider reads S3";
  EXPECT_NE(traced("label", "Files in the storage will not be deleted. The saved connection and its stored secret "
                            "will be removed from this device."),
            nullptr);
  auto confirmed = click("button", "Remove integration");
  ASSERT_TRUE(confirmed);
  EXPECT_EQ(confirmed->kind, ActionKind::ConfirmRemoveIntegration);
}

// Each row has its provider's badge, with a dot while connecting (amber) or connected (green);
// while the editor is open the rows and New integration take no click.
TEST_F(StorageDrawTest, BadgesAndTheEditorLock) {
  add_profile("id-a", "alpha", "amazon-s3", "a");
  add_profile("id-b", "beta", "google-drive", "Google Drive");
  add_profile("id-c", "gamma", "not-a-provider", "c");
  tab_.selected_id = "id-a";
  tab_.connecting_id = "id-a";
  frame();
  EXPECT_NE(traced("badge-connecting", "alpha"), nullptr);
  EXPECT_NE(traced("badge", "beta"), nullptr);
  EXPECT_NE(traced("badge", "gamma"), nullptr);
  tab_.connecting_id.reset();
  connected("id-a");
  frame();
  EXPECT_NE(traced("badge-connected", "alpha"), nullptr);
  EXPECT_EQ(draw::provider_colour("ff9900"), draw::provider_colour("#ff9900"));
  EXPECT_EQ(draw::provider_colour("#ff9900"), (toolkit::Rgba{255, 153, 0, 255}));
  EXPECT_EQ(draw::provider_colour("#zz9900"), (toolkit::Rgba{107, 114, 128, 255}));
  EXPECT_EQ(draw::provider_colour("#ff99"), (toolkit::Rgba{107, 114, 128, 255}));

  tab_.editor = new_draft(false);
  tab_.editor->focus_name = false;
  frame();
  EXPECT_NE(traced("disabled", "+ New integration"), nullptr);
  EXPECT_FALSE(click("choice", "beta"));
}

// The body follows the selection: the placeholder, the "Not connected" card with the details
// that are set, the opening card whose Cancel disconnects.
TEST_F(StorageDrawTest, BodiesFollowTheConnectionState) {
  frame();
  EXPECT_NE(traced("label", "Select an integration"), nullptr);
  add_profile("id-a", "alpha", "azure-blob", "box");
  tab_.profiles[0].endpoint = "  http://127.0.0.1:10000  ";
  tab_.selected_id = "id-a";
  frame();
  EXPECT_NE(traced("label", "Not connected"), nullptr);
  EXPECT_NE(traced("label", "Container"), nullptr);
  EXPECT_NE(traced("label", "http://127.0.0.1:10000"), nullptr);
  EXPECT_EQ(traced("label", "Region"), nullptr) << "an empty value has no row";
  tab_.connecting_id = "id-a";
  tab_.connecting = true;
  frame();
  EXPECT_NE(traced("label", "Opening this storage connection…"), nullptr);
  const auto* cancel = traced("button", "Cancel");
  ASSERT_NE(cancel, nullptr);
  std::optional<StorageAction> last;
  for (const auto& item : ui_.tk().trace)
    if (item.kind == "button" && item.text == "Cancel") cancel = &item;  // the card's, below the row's
  const auto copy = *cancel;
  last = press(copy);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->kind, ActionKind::Disconnect);
}

// The breadcrumb: the root crumb greyed at the root, the folders above as buttons carrying their
// path, the folder shown as text; Up and Refresh at the right.
TEST_F(StorageDrawTest, TheBreadcrumbAndItsNavigation) {
  add_profile("id-a", "alpha", "minio", "bkt");
  connected("id-a");
  frame();
  EXPECT_NE(traced("disabled", "bkt"), nullptr);
  EXPECT_EQ(traced("button", "\xE2\xAC\x86 Up"), nullptr);
  tab_.prefix = "a/b";
  frame();
  EXPECT_EQ(traced("disabled", "bkt"), nullptr);
  EXPECT_EQ(traced("button", "b"), nullptr);
  EXPECT_NE(traced("label", "b"), nullptr);
  auto crumb = click("button", "a");
  ASSERT_TRUE(crumb);
  EXPECT_EQ(crumb->kind, ActionKind::Navigate);
  EXPECT_EQ(crumb->text, "a/");
  auto root = click("button", "bkt");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->text, "");
  auto up = click("button", "\xE2\xAC\x86 Up");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->kind, ActionKind::FolderUp);
  const auto* refresh = traced("button", "\xE2\x9F\xB3");
  ASSERT_NE(refresh, nullptr);
  EXPECT_GT(refresh->min.x, traced("button", "\xE2\xAC\x86 Up")->max.x) << "Up stands left of Refresh";
}

// Search and sort: the Name and Size controls flip and switch as the user clicks them, Ctrl+F
// gives the search field the keyboard, the rows carry their actions in a menu (a folder has no
// Rename; with a transfer listed, Rename and Delete say why they wait), and "…" asks for the
// download folder.
TEST_F(StorageDrawTest, SortSearchRowMenusAndTheDownloadFolder) {
  add_profile("id-a", "alpha", "minio", "bkt");
  connected("id-a");
  tab_.entries = {StorageEntry{std::nullopt, "docs", "docs", 0, true}, StorageEntry{100, "a.txt", "a.txt", 3, false},
                  StorageEntry{100, "big.bin", "big.bin", 900, false}};
  frame();
  auto size = click("choice", "Size");
  EXPECT_FALSE(size);  // bound to the tab's fields, no action
  EXPECT_EQ(tab_.sort_key, 1);
  EXPECT_FALSE(tab_.sort_ascending);
  EXPECT_EQ(visible_entries(tab_), (std::vector<std::size_t>{0, 2, 1}));
  click("choice", "Size \xE2\x96\xBC");
  EXPECT_TRUE(tab_.sort_ascending);
  click("choice", "Name");
  EXPECT_EQ(tab_.sort_key, 0);
  EXPECT_TRUE(tab_.sort_ascending);

  FrameFeed find;
  find.keys = {KeyEvent{Key::F, toolkit::KeyAction::Press, toolkit::ModControl}};
  frame(find);
  frame();
  EXPECT_NE(traced("field-active", "##search"), nullptr) << "Ctrl+F gives the search field the keyboard";

  tab_.transfers.emplace_back();
  frame();
  ASSERT_NE(traced("row-menu", "docs"), nullptr);
  press(*traced("row-menu", "docs"));
  frame();
  EXPECT_NE(traced("button", "\xE2\xAC\x87 Folder"), nullptr);
  EXPECT_EQ(traced("button", "Rename"), nullptr);
  EXPECT_NE(traced("disabled", "Delete"), nullptr);
  auto download = press(*traced("button", "\xE2\xAC\x87 Folder"));
  ASSERT_TRUE(download);
  EXPECT_EQ(download->kind, ActionKind::DownloadFolder);
  frame();
  press(*traced("row-menu", "a.txt"));
  frame();
  EXPECT_NE(traced("disabled", "Rename"), nullptr);
  rest_on("button", "Rename");
  EXPECT_NE(traced("tooltip", "Finish or cancel active transfers before changing stored items."), nullptr);

  (void)click("button", "download_dir.choose");  // the click outside closes the open menu
  auto choose = click("button", "download_dir.choose");
  ASSERT_TRUE(choose);
  EXPECT_EQ(choose->kind, ActionKind::ChooseDownloadDir);
}

}  // namespace
}  // namespace nilvo::gui::views::storage

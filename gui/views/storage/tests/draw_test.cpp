// The storage page's draw in a headless context: what the dialogs and the editor record, with
// Escape winning over a click in the same frame and Ctrl+Enter only on a valid draft; the
// integrations list keeps its rows in place when another is chosen.

#include "gui/views/storage/storage_page.hpp"

#include "gui/toolkit/tests/support/headless.hpp"

#include <gtest/gtest.h>

#include <imgui.h>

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

}  // namespace
}  // namespace nilvo::gui::views::storage

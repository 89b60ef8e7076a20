// The storage page's draw in a headless context: what the dialogs and the editor record, with
// Escape winning over a click in the same frame and Ctrl+Enter only on a valid draft.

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

}  // namespace
}  // namespace nilvo::gui::views::storage

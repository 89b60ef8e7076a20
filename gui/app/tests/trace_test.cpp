// The trace's receive rows: what a row's kept JSON says follows the row (its state, pending, the
// path that a new catalog put at its place), rows gone from the session leave the trace, and a
// name that is not valid UTF-8 is written replaced, never as a line that cannot be read.
#include "gui/app/trace.hpp"

#include "gui/app/tests/support/app_fixture.hpp"
#include "gui/app/transfer_shared.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace nilvo::gui {
namespace {

using agent::ReceiveRowState;

TEST(ReceiveRowsTrace, FollowsTheRowsFromFrameToFrame) {
  testing::HeadlessApp h;
  GuiApp& app = *h.app;
  ReceiveRowsTrace trace;
  auto& view = *app.transfer_shared->value.files;
  EXPECT_EQ(trace.json(app), "[]");

  view.rows = {{"a.bin", "", 1, 0, 0, true, ReceiveRowState::Listed},
               {"b.bin", "dir/b.bin", 1, 0, 0, false, ReceiveRowState::Listed},
               {"c\"\\.bin", "", 1, 0, 0, false, ReceiveRowState::Listed}};
  auto rows = nlohmann::json::parse(trace.json(app));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (nlohmann::json{{"path", "a.bin"}, {"state", "listed"}, {"pending", true}}));
  EXPECT_EQ(rows[1]["path"], "dir/b.bin") << "the relative path before the name";
  EXPECT_EQ(rows[2]["path"], "c\"\\.bin");

  view.rows[0].pending = false;
  view.rows[1].state = ReceiveRowState::Saved;
  view.rows[2] = {"d.bin", "", 1, 0, 0, false, ReceiveRowState::Downloading};
  rows = nlohmann::json::parse(trace.json(app));
  EXPECT_EQ(rows[0]["pending"], false);
  EXPECT_EQ(rows[1]["state"], "saved");
  EXPECT_EQ(rows[2], (nlohmann::json{{"path", "d.bin"}, {"state", "downloading"}, {"pending", false}}));

  view.rows.resize(1);
  view.rows[0].name = std::string("bad\xff", 4);
  rows = nlohmann::json::parse(trace.json(app));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["path"], "bad\xef\xbf\xbd");

  app.transfer_shared->value.files.reset();
  EXPECT_EQ(trace.json(app), "[]");
}

}  // namespace
}  // namespace nilvo::gui

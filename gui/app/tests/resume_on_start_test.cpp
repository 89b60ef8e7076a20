// The receive kept for the window's next start: its record, and what the start does with it as
// the setting says (offered when the user stopped it, received again when the closing cut it
// off, let go when the setting is off), the resumed receive asking for its files as the sender
// lists them.
#include "gui/app/resume_on_start.hpp"

#include "core/sealed.hpp"
#include "core/userdirs.hpp"
#include "gui/app/record.hpp"
#include "gui/app/tests/support/app_fixture.hpp"
#include "gui/app/tests/support/fake_sessions.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace nilvo::gui {
namespace {

using testing::FakeSessions;
using testing::HeadlessApp;

TEST(InterruptedReceive, ItsRecordGivesBackWhatItHoldsAndRefusesTheRest) {
  const InterruptedReceive r{"CODEABCDEFGHJKLMNPQRSTUVWXYZ2", "/home/u/Downloads", {"album/a.txt", "b.bin"}, true,
                             {"album/c.txt"}};
  EXPECT_EQ(decode_interrupted_receive(encode_interrupted_receive(r)), r);
  // A record kept before the saved files were: none saved.
  const auto older = decode_interrupted_receive(R"({"code":"C","folder":"/d","files":["a"],"by_user":false})");
  ASSERT_TRUE(older.has_value());
  EXPECT_TRUE(older->saved.empty());
  for (const char* bad : {"", "[]", "{}", R"({"code":"C","folder":"/d","files":[],"by_user":true})",
                          R"({"code":"C","folder":"/d","files":["a",1],"by_user":true})",
                          R"({"code":"C","folder":"/d","files":["a"],"by_user":true,"saved":"a"})",
                          R"({"code":"C","folder":"/d","files":["a"],"by_user":true,"saved":[2]})",
                          R"({"code":"","folder":"/d","files":["a"],"by_user":false})",
                          R"({"code":"C","folder":"/d","files":["a"],"by_user":"yes"})"}) {
    EXPECT_FALSE(decode_interrupted_receive(bad).has_value()) << bad;
  }
}

std::filesystem::path kept_path() { return *core::profile_dir() / "gui_resume.json"; }

void keep(const InterruptedReceive& r) {
  std::filesystem::create_directories(kept_path().parent_path());
  ASSERT_TRUE(core::write_profile_file(kept_path(), encode_interrupted_receive(r)));
}

struct Start {
  const char* name;
  bool setting;
  bool by_user;
  bool offered, started;
};

TEST(InterruptedReceive, TheStartOffersOrResumesAsTheSettingSays) {
  const Start cases[] = {{"stopped by the user", true, true, true, false},
                         {"cut off by the closing", true, false, false, true},
                         {"setting off", false, false, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeadlessApp h;
    auto sessions = std::make_shared<FakeSessions>();
    h.app->sessions = sessions;
    h.app->settings.resume_on_start = c.setting;
    keep({"CODEABCDEFGHJKLMNPQRSTUVWXYZ2", "/srv/in", {"album/a.txt", "album/b.txt"}, c.by_user, {"album/s.txt"}});
    resume_upkeep(*h.app, h.clock.now());
    // A receive resumed by itself says so until it ends.
    EXPECT_EQ(h.app->notice_shown(kResumingTopic), c.started);
    EXPECT_EQ(h.app->transfer_views.resume_offer.has_value(), c.offered);
    ASSERT_EQ(sessions->starts.size(), c.started ? 1u : 0u);
    if (c.offered || c.started) {
      EXPECT_EQ(h.app->selected_tab, Page::Receive);
    }
    EXPECT_EQ(std::filesystem::exists(kept_path()), c.offered) << "kept only while it is offered";
    if (!c.started) continue;
    EXPECT_EQ(sessions->starts[0].code, "CODEABCDEFGHJKLMNPQRSTUVWXYZ2");
    EXPECT_EQ(h.app->settings.out_dir, "/srv/in");
    h.app->session_role = 1;  // as the runner's start sets it
    // The sender's list comes (b still hashed, a saved already): b is asked for once hashed, and
    // s, which the stopped receive had saved, with it (the engine finds it whole where it is), so
    // the resumed receive holds all it had asked for and ends as one started by hand.
    {
      std::lock_guard lock(h.app->transfer_shared->mutex);
      auto& s = h.app->transfer_shared->value;
      s.phase = kPhaseRunning;
      std::lock_guard rows(s.files->mutex);
      s.files->rows = {{"x.txt", "album/x.txt"}, {"b.txt", "album/b.txt"}, {"a.txt", "album/a.txt"}, {"s.txt", "album/s.txt"}};
      s.files->rows[1].pending = true;
      s.files->rows[2].state = agent::ReceiveRowState::Saved;
    }
    resume_upkeep(*h.app, h.clock.now());
    EXPECT_EQ(sessions->requests, (std::vector<std::vector<std::uint64_t>>{{3}})) << "the saved file, while b is hashed";
    {
      std::lock_guard lock(h.app->transfer_shared->mutex);
      std::lock_guard rows(h.app->transfer_shared->value.files->mutex);
      h.app->transfer_shared->value.files->rows[1].pending = false;
      h.app->transfer_shared->value.files->rows[3].state = agent::ReceiveRowState::Downloading;
    }
    resume_upkeep(*h.app, h.clock.now());
    resume_upkeep(*h.app, h.clock.now());
    EXPECT_EQ(sessions->requests, (std::vector<std::vector<std::uint64_t>>{{3}, {1}})) << "each asked for once";
    EXPECT_TRUE(h.app->notice_shown(kResumingTopic)) << "it still resumes";
    // Done: the notice that it resumes goes.
    {
      std::lock_guard lock(h.app->transfer_shared->mutex);
      h.app->transfer_shared->value.phase = kPhaseDone;
    }
    resume_upkeep(*h.app, h.clock.now());
    EXPECT_FALSE(h.app->notice_shown(kResumingTopic));
    EXPECT_TRUE(h.app->notice_list.empty());
  }
}

// What a stopped receive keeps: the files asked for and not saved, and those saved already.
TEST(InterruptedReceive, AStoppedReceiveKeepsItsFilesLeftAndThoseItSaved) {
  HeadlessApp h;
  h.app->session_role = 1;
  h.app->code_field = "CODEABCDEFGHJKLMNPQRSTUVWXYZ2";
  {
    std::lock_guard lock(h.app->transfer_shared->mutex);
    auto& s = h.app->transfer_shared->value;
    s.save_folder = "/srv/in";
    std::lock_guard rows(s.files->mutex);
    s.files->rows = {{"a.txt", "album/a.txt"}, {"b.txt", "album/b.txt"}, {"c.txt", "album/c.txt"}, {"d.txt", "album/d.txt"}};
    s.files->rows[0].state = agent::ReceiveRowState::Saved;
    s.files->rows[1].state = agent::ReceiveRowState::Downloading;
    s.files->rows[2].state = agent::ReceiveRowState::Paused;
  }
  remember_interrupted_receive(*h.app, false);
  const auto kept = core::read_sealed_file(kept_path());
  ASSERT_TRUE(kept && *kept);
  const auto r = decode_interrupted_receive(**kept);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->files, (std::vector<std::string>{"album/b.txt", "album/c.txt"}));
  EXPECT_EQ(r->saved, (std::vector<std::string>{"album/a.txt"}));
  EXPECT_FALSE(r->by_user);
}

}  // namespace
}  // namespace nilvo::gui

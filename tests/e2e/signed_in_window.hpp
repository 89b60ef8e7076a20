#pragma once
// The signed-in hub of signed_in_hub.hpp with an X server for the desktop client: Xvfb for each
// case (skipped outside CI when it is missing), the window's id once it is mapped, and alice's
// window on her own profile folders, signed in against the hub's provider and tag service.
#include "gui/main/tests/look.hpp"
#include "gui/main/tests/window_fixture.hpp"
#include "tests/e2e/signed_in_hub.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace nilvo::e2e {

// Whether a frame draws an item of `kind` with `text` (for GuiRun::wait_frame): the English
// `text` in the language of the look asked (look.hpp).
inline auto has(std::string kind, const std::string& text) {
  return [kind, text = gui::testing::in_look(text)](const nlohmann::json& f) {
    return gui::testing::item_of(f, kind, text) != nullptr;
  };
}

class SignedInWindowHub : public SignedInHub {
 protected:
  void SetUp() override {
    SignedInHub::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto x = gui::testing::Xvfb::start();
    if (!x) NILVO_SKIP_UNLESS_CI() << x.error();
    xvfb_ = std::move(*x);
  }

  // The environment of alice's window: her profile in dir_ / "alice", this hub's provider and
  // tag service, then `extra`.
  testkit::EnvList alice_env(testkit::EnvList extra) const {
    const auto home = dir_ / "alice";
    testkit::EnvList env{{"NILVO_CONFIG_ROOT", (home / "config").string()},
                         {"NILVO_KEYCHAIN_DIR", (home / "keys").string()},
                         {"NILVO_OIDC_ISSUER", issuer_},
                         {"NILVO_TAG_URL", tag_url_}};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  // Alice's window (folders below dir_ / "gui-home"), `extra` added to alice_env.
  gui::testing::GuiRun alice_window(testkit::EnvList extra) {
    return gui::testing::GuiRun(xvfb_->display(), dir_ / "gui-home", {}, "gui", alice_env(std::move(extra)));
  }

  // Sets window_ to the first window named "nilvo" of the started `run` (30 s at most).
  void find_window(gui::testing::GuiRun& run) {
    ASSERT_TRUE(run.started());
    const auto ids = gui::testing::nilvo_windows(xvfb_->display(), std::chrono::seconds(30));
    ASSERT_FALSE(ids.empty()) << run.child().err();
    window_ = ids[0];
  }

  std::unique_ptr<gui::testing::Xvfb> xvfb_;
  std::string window_;
};

}  // namespace nilvo::e2e

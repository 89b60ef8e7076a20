// The self-update through the record: the settings page's model for every status, and the road
// Check -> Available -> Download -> Ready -> Install over a scripted site, with the installer
// started from its checked descriptor and the window asked to close; a tampered file refused.
#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "gui/app/tests/support/app_fixture.hpp"
#include "gui/app/update_required.hpp"
#include "gui/app/update_tasks.hpp"
#include "tests/testkit/eventually.hpp"
#include "tests/testkit/scratch_dir.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>

namespace nilvo::gui {
namespace {

using Phase = UpdateStatus::Phase;

// Answers by exact URL from a map filled by the test. A URL with no entry gives a transport error,
// not an HTTP 404, so a wrong address fails as a dead host would; every URL found answers 200.
class ScriptedSite final : public net::HttpClient {
 public:
  // Guards the lookup in fetch, which background tasks may call. The test fills bodies without it,
  // which holds only because it does so before the runtime starts.
  std::mutex mutex;
  std::map<std::string, std::string> bodies;
  std::expected<net::HttpClientResponse, net::HttpClientError> fetch(const net::HttpClientRequest& request,
                                                                     const net::HttpClientOptions& options) override {
    // Copied out under the lock, so the lock is not held while the caller's sink runs.
    std::string body;
    {
      std::lock_guard lock(mutex);
      auto it = bodies.find(request.url);
      if (it == bodies.end()) return std::unexpected(net::HttpClientError{.text = "Could not resolve host"});
      body = it->second;
    }
    net::HttpClientResponse r;
    r.status = 200;
    // With a sink the whole body goes over in one call and the response's own body stays empty. A
    // sink returning false turns into an error at the Body stage.
    if (options.body_sink) {
      if (!options.body_sink(200, r.headers, body))
        return std::unexpected(net::HttpClientError{.stage = net::HttpClientError::Stage::Body, .text = "stopped"});
    } else {
      r.body = body;
    }
    return r;
  }
};

std::string sha_hex(std::string_view bytes) {
  const auto d = core::sha256(bytes);
  return core::hex_encode(core::ByteView(d.data(), d.size()));
}

// Sets a variable for the enclosing scope. The destructor unsets it and does not bring back an
// earlier value; the name is kept as a bare pointer, so it must outlive the object, as a literal
// does.
struct Env {
  Env(const char* name, std::string value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  ~Env() { ::unsetenv(name_); }
  const char* name_;
};

TEST(UpdateTasks, TheRoadFromCheckToInstall) {
  testkit::ScratchDir dir("nilvo-gui-update");
  Env site_env("NILVO_UPDATE_SITE", "https://nilvo.test");
  Env cache_env("XDG_CACHE_HOME", (dir.path() / "cache").string());
  const auto marker = dir.path() / "installed";
  // The installer is a real shell script that writes the marker, so the marker's existence proves
  // that it was executed.
  const std::string script = "#!/bin/sh\necho ok > '" + marker.string() + "'\n";
  auto site = std::make_shared<ScriptedSite>();
  // The Windows asset stands first to show that the choice goes by platform. Its hash only has the
  // right length, 64 digits, while the Linux one is computed from the very bytes served below.
  site->bodies["https://nilvo.test/api/latest"] =
      R"({"version":"0.28.0","notes_url":"https://nilvo.test/notes","assets":[{"platform":"windows-amd64","kind":"installer","file":"w.exe","url":"https://nilvo.test/w.exe","sha256":")" +
      std::string(64, 'a') +
      R"("},{"platform":"linux-amd64","kind":"installer","file":"nilvo-0.28.0.run","url":"https://nilvo.test/dl/n.run","sha256":")" +
      sha_hex(script) + R"("}]})";
  site->bodies["https://nilvo.test/dl/n.run"] = script;

  testing::HeadlessApp h;
  auto rt = std::make_shared<runtime::Runtime>(runtime::Runtime::Options{2});
  rt->start();
  h.app->services.runtime = rt;
  h.app->services.http = site;
  auto phase = [&] { return h.app->update_status->copy().phase; };

  h.app->hooks.start_update_check(*h.app);
  // Waiting for the phase to leave Checking, rather than for Available, lets a failed check end
  // the wait at once and print its error below.
  ASSERT_TRUE(testkit::eventually([&] { return phase() != Phase::Checking; }));
  const UpdateStatus available = h.app->update_status->copy();
  ASSERT_EQ(available.phase, Phase::Available) << available.error;
  EXPECT_EQ(available.version, "0.28.0");
  EXPECT_EQ(available.asset.file, "nilvo-0.28.0.run");  // the Linux installer, not the first asset

  start_update_download(*h.app, available);
  ASSERT_TRUE(testkit::eventually([&] { return phase() != Phase::Downloading; }));
  UpdateStatus ready = h.app->update_status->copy();
  ASSERT_EQ(ready.phase, Phase::Ready) << ready.error;
  // The staged file lies under the cache directory set above, in a folder named after the version,
  // and its name ends in "-setup.run" instead of repeating the asset's file name.
  EXPECT_EQ(ready.path, (dir.path() / "cache/nilvo/updates/0.28.0/nilvo-0.28.0-setup.run").string());
  ASSERT_TRUE(h.app->staged_installer->copy());

  // Changed after the download: refused with its own text, nothing started, no close.
  std::ofstream(ready.path, std::ios::app) << "# more\n";
  // Ready can be visible before the task's handle reports finished, so the test waits for the
  // handles too before it installs.
  ASSERT_TRUE(testkit::eventually([&] {
    return std::ranges::all_of(h.app->update_tasks, [](const auto& t) { return t.is_finished(); });
  }));
  install_staged_update(*h.app, ready);
  ASSERT_TRUE(testkit::eventually([&] { return phase() == Phase::Failed; }));
  EXPECT_EQ(h.app->update_status->copy().error, "staged installer changed after it was verified");
  // Counts the close requests of one frame, so that a repeated request is told apart from a single
  // one.
  auto closes = [](const FrameOutput& out) {
    return std::ranges::count_if(out.viewport_commands, [](const auto& c) { return std::holds_alternative<CloseWindow>(c); });
  };
  EXPECT_EQ(closes(h.frame()), 0);

  // Downloaded again: started, and the next frame asks the window to close.
  start_update_download(*h.app, available);
  // The phase still stands at Failed from the refused install, so this waits for Ready itself; the
  // candidate found by the first check is reused without asking the site again.
  ASSERT_TRUE(testkit::eventually([&] { return phase() == Phase::Ready; }));
  ASSERT_TRUE(testkit::eventually([&] {
    return std::ranges::all_of(h.app->update_tasks, [](const auto& t) { return t.is_finished(); });
  }));
  ready = h.app->update_status->copy();
  install_staged_update(*h.app, ready);
  // The flag must be set before the next frame runs, since that frame is expected to carry the
  // close request.
  ASSERT_TRUE(testkit::eventually([&] { return h.app->install_started->load(); }));
  EXPECT_EQ(closes(h.frame()), 1);
  EXPECT_EQ(closes(h.frame()), 0);  // asked once
  // The script runs as a process of its own, so its marker may appear some time after the start
  // was reported.
  EXPECT_TRUE(testkit::eventually([&] { return std::filesystem::exists(marker); }, std::chrono::seconds(10)));
  // A started install leaves the phase at Ready; the start shows only in install_started.
  EXPECT_EQ(phase(), Phase::Ready);
  // The task handles are dropped while the runtime still exists; then it is stopped and joined.
  h.app->update_tasks.clear();
  rt->stop();
  rt->join();
}

// The three outcomes of a check: a candidate, a successful answer holding none, and an error whose
// text is carried over unchanged.
TEST(UpdateTasks, CheckOutcomes) {
  update::UpdateCandidate candidate;
  candidate.version = "0.28.0";
  candidate.notes_url = "https://nilvo.test/notes";
  candidate.asset.file = "n.run";
  const auto available = update_check_outcome(std::optional<update::UpdateCandidate>(candidate));
  EXPECT_EQ(available.phase, Phase::Available);
  EXPECT_EQ(available.asset.file, "n.run");
  EXPECT_EQ(update_check_outcome(std::optional<update::UpdateCandidate>{}).phase, Phase::UpToDate);
  const auto failed = update_check_outcome(std::unexpected(std::string("HTTP status 404")));
  EXPECT_EQ(failed.phase, Phase::Failed);
  EXPECT_EQ(failed.error, "HTTP status 404");
}

// The update-required box: the hub's message or the standard text, and the hub's download
// address only when it lies on the update site.
TEST(UpdateRequired, TextAndDownloadAddress) {
  constexpr std::string_view kSite = "https://nilvo.app/";
  struct Case {
    std::string message, url;
    std::string text, opens;
  };
  const std::string standard =
      "The server refused this Nilvo version \xE2\x80\x94 update to the latest version or newer. Open Settings "
      "\xE2\x86\x92 General and scroll to Update.";
  // An empty message selects the standard text, and an empty or foreign address the site's
  // download page. The fourth address merely begins with the site's host name and continues into a
  // longer one, and the last differs in its scheme; neither counts as lying on the site.
  const Case cases[] = {
      {"Please update.", "https://nilvo.app/download/linux", "Please update.", "https://nilvo.app/download/linux"},
      {"", "", standard, "https://nilvo.app/download"},
      {"x", "https://evil.example/nilvo", "x", "https://nilvo.app/download"},
      {"x", "https://nilvo.app.evil.example/", "x", "https://nilvo.app/download"},
      {"x", "http://nilvo.app/download", "x", "https://nilvo.app/download"},
  };
  for (const auto& c : cases) {
    // The version given in the refusal appears in none of the expected texts.
    signal::SignalError refusal{c.message, "upgradeRequired", "0.30.0", c.url};
    EXPECT_EQ(required_box(refusal, kSite), (RequiredBox{c.text, c.opens})) << c.url;
  }
}

}  // namespace
}  // namespace nilvo::gui

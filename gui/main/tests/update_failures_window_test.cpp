// The self-update's refusals in a real window, against a loopback HTTPS site with its own CA (a
// small Python server that can also redirect, stall and answer 404): every case ends in its own
// "Update failed: …" line, starts nothing and leaves nothing under the final name; a staged
// installer changed or deleted after its download is not started.
#include "gui/main/tests/update_ui.hpp"
#include "gui/main/tests/window_fixture.hpp"
#include "tests/testkit/eventually.hpp"
#include "tests/testkit/netns.hpp"
#include "tests/testkit/regex.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>


namespace nilvo::gui::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Only the first 64 characters of sha256sum's output are the hex digest; the file name follows
// them. On failure the text returned is no digest, so a release published with it cannot match the
// installer.
std::string sha_hex(const fs::path& file) {
  auto out = testkit::run_command({"sha256sum", file.string()});
  return out && out->status == 0 ? out->out.substr(0, 64) : std::string("(sha256sum failed)");
}

// The site: files below `root` by path; "/redirect/…" answers 302 to another host, "/stall/…"
// sends its headers and a few bytes and then nothing; anything else missing is a 404.
constexpr const char* kSiteScript = R"PY(
import http.server, os, ssl, sys, time
root, port, cert, key = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
class Site(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        if self.path.startswith('/redirect/'):
            self.send_response(302)
            self.send_header('Location', 'https://127.0.0.2:%d/dl/nilvo.run' % port)
            self.send_header('Content-Length', '0')
            self.end_headers()
            return
        if self.path.startswith('/stall/'):
            self.send_response(200)
            self.send_header('Content-Length', '100000')
            self.end_headers()
            self.wfile.write(b'#!/bin/sh\n')
            self.wfile.flush()
            time.sleep(20)
            return
        p = os.path.join(root, self.path.lstrip('/'))
        if not os.path.isfile(p):
            self.send_response(404)
            self.send_header('Content-Length', '0')
            self.end_headers()
            return
        body = open(p, 'rb').read()
        self.send_response(200)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
s = Server(('127.0.0.1', port), Site)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
s.socket = ctx.wrap_socket(s.socket, server_side=True)
print('serving', flush=True)
s.serve_forever()
)PY";

// Each test gets its own HTTPS site, certificate and home folder. A test calls publish() first,
// because the window reads the release when "Check now" is clicked, then start(), and afterwards
// looks for marker(), the file the served script would create if it ran.
class UpdateFailures : public XvfbTest {
 protected:
  // Declared first and so destroyed last: site_, whose process serves files from this folder, goes
  // before it.
  testkit::ScratchDir home_{"nilvo-gui-update-failures"};
  int port_ = 0;
  fs::path root_;
  std::unique_ptr<testkit::Child> site_;
  std::string script_;

  void SetUp() override {
    XvfbTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so without this
    // check the site would be set up for a test that is not going to run.
    if (IsSkipped() || HasFailure()) return;
    // The port is picked before the server exists because the script takes it as an argument and
    // base() builds every site URL from it.
    port_ = free_loopback_port();
    root_ = home_.path() / "site";
    fs::create_directories(root_ / "api");
    fs::create_directories(root_ / "dl");
    const fs::path d = home_.path() / "pki";
    ASSERT_TRUE(make_site_certificate(d, "IP:127.0.0.1,IP:127.0.0.2"));
    // The temporary stream closes at the end of this statement, so the whole script is on disk
    // before python3 is started on it.
    std::ofstream(home_.path() / "site.py") << kSiteScript;
    auto child = testkit::spawn_child({"python3", (home_.path() / "site.py").string(), root_.string(), std::to_string(port_),
                                       (d / "site.pem").string(), (d / "site.key").string()},
                                      {});
    ASSERT_TRUE(child.has_value()) << child.error();
    site_ = std::move(*child);
    // The script prints "serving" only after its socket is bound and wrapped in TLS, so a window
    // started after this wait finds a listening site.
    ASSERT_TRUE(testkit::eventually([&] { return site_->out().find("serving") != std::string::npos; }, 20s)) << site_->err();
    // The installer's one effect is to create marker(), so that file's absence shows that it was
    // never run.
    script_ = "#!/bin/sh\necho installed > '" + marker().string() + "'\n";
    std::ofstream(root_ / "dl" / "nilvo.run") << script_;
  }
  void TearDown() override {
    // GoogleTest calls TearDown even after a skipped or failed SetUp, when site_ may still be
    // null.
    if (site_) site_->kill(SIGKILL);
  }

  fs::path marker() const { return home_.path() / "installed"; }
  // Ends with a slash, so callers append paths without a leading one: base() + "dl/nilvo.run".
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Lies under the home folder that all runs of a test share, whatever their name, and carries the
  // version that publish() writes. The cases therefore clear it before the next one starts.
  fs::path release_folder() const { return home_.path() / ".cache/nilvo/updates/0.28.0"; }

  // Publishes release 0.28.0 whose Linux installer is at `url` with the script's digest.
  void publish(const std::string& url) {
    // The digest is that of dl/nilvo.run whatever `url` says, so in the oversized case it is
    // correct and the size cap alone is the reason for the refusal.
    const std::string digest = sha_hex(root_ / "dl" / "nilvo.run");
    // Opening the stream truncates the file, so each call replaces the release published before
    // it.
    std::ofstream(root_ / "api" / "latest")
        << R"({"version":"0.28.0","notes_url":")" << base()
        << R"(notes","assets":[{"platform":"linux-amd64","kind":"installer","file":"nilvo-0.28.0-linux.run","url":")" << url
        << R"(","sha256":")" << digest << R"("}]})";
  }

  // The settings go into a folder named after the run, so each case starts from fresh settings,
  // and they are written before GuiRun launches the window. `extra` adds a case's own variables to
  // the two that point the window at the local site and its CA.
  std::unique_ptr<GuiRun> start(const std::string& name, testkit::EnvList extra = {}) {
    fs::create_directories(home_.path() / (name + "-config"));
    std::ofstream(home_.path() / (name + "-config") / "gui_settings.json")
        << R"({"security_profile": "standard", "show_start_page": false})";
    extra.emplace_back("NILVO_UPDATE_SITE", base());
    extra.emplace_back("NILVO_UPDATE_CA_FILE", (home_.path() / "pki" / "ca.pem").string());
    return std::make_unique<GuiRun>(display(), home_.path(), std::vector<std::string>{}, name, std::move(extra));
  }
};

// Each published asset is refused with its own text at the download (an installer on another
// host is not even offered: the check finds no asset on the site); nothing stays in the release
// folder and nothing runs.
TEST_F(UpdateFailures, EachRefusedDownloadSaysWhy) {
  const std::string other_host = "https://127.0.0.2:" + std::to_string(port_) + "/dl/nilvo.run";
  // An empty `error` means that no update is offered at all. The script is longer than the 16-byte
  // cap, as its first line alone takes 10 bytes. The stall limit of 2000 ms gives "2 s" in the
  // message and runs out well before the server's 20 s sleep ends.
  const struct Case {
    std::string name, url;
    testkit::EnvList env;
    std::string error;
  } cases[] = {
      {"other-host", other_host, {}, ""},
      {"redirect", base() + "redirect/nilvo.run", {},
       "the site answered with a redirect (HTTP 302); redirects are not followed"},
      {"missing", base() + "dl/gone.run", {}, "HTTP status 404"},
      {"oversized", base() + "dl/nilvo.run", {{"NILVO_GUI_TEST_UPDATE_CAP", "16"}}, "installer exceeds 16 bytes"},
      {"stalled", base() + "stall/nilvo.run", {{"NILVO_GUI_TEST_UPDATE_STALL_MS", "2000"}}, "no data for 2 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish(c.url);
    auto run = start(c.name, c.env);
    const auto ids = nilvo_windows(display(), 20s);
    ASSERT_FALSE(ids.empty()) << run->child().err();
    UpdateUi ui{*run, display(), ids.back()};
    ASSERT_TRUE(ui.open_update_section()) << run->child().err();
    ASSERT_TRUE(ui.click("button", "Check now"));
    if (c.error.empty()) {
      EXPECT_TRUE(ui.item("label", "You have the latest version.")) << ui.last_texts();
      // The last frame is examined only after the wait for the label above, so it belongs to a
      // finished check and not to the page before it.
      EXPECT_FALSE(has_item(run->frames().back(), "button", "Download update"));
    } else {
      ASSERT_TRUE(ui.item("label", "Nilvo 0.28.0 is available.")) << ui.last_texts();
      ASSERT_TRUE(ui.click("button", "Download update"));
      EXPECT_TRUE(ui.item("label", "Update failed: " + c.error, 30s)) << ui.last_texts();
    }
    (void)run->screenshot("update-failed-" + c.name);
    // The downloaded file has a local name ending in "-setup.run", not the published "-linux.run".
    // The next test asserts that this same path exists after a good download, which gives its
    // absence here a meaning.
    EXPECT_FALSE(fs::exists(release_folder() / "nilvo-0.28.0-setup.run"));
    EXPECT_FALSE(fs::exists(marker()));
    auto ended = run->terminate();
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(*ended, 0);
    std::error_code ec;
    fs::remove_all(release_folder(), ec);
  }
}

// A staged installer that changed or went away between its download and Install is not
// started: the window says so and the program keeps running.
TEST_F(UpdateFailures, AStagedInstallerChangedOrDeletedIsNotStarted) {
  const struct Case {
    std::string name;
    bool remove;
    std::string error;
  } cases[] = {
      {"changed", false, "staged installer changed after it was verified"},
      {"deleted", true, "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish(base() + "dl/nilvo.run");
    auto run = start(c.name);
    const auto ids = nilvo_windows(display(), 20s);
    ASSERT_FALSE(ids.empty()) << run->child().err();
    UpdateUi ui{*run, display(), ids.back()};
    ASSERT_TRUE(ui.open_update_section()) << run->child().err();
    ASSERT_TRUE(ui.click("button", "Check now"));
    ASSERT_TRUE(ui.click("button", "Download update"));
    ASSERT_TRUE(ui.item("label", "Nilvo 0.28.0 is ready to install.")) << ui.last_texts();
    const fs::path staged = release_folder() / "nilvo-0.28.0-setup.run";
    // Makes sure there is a staged file to tamper with; otherwise the "deleted" case would pass
    // without having removed anything.
    ASSERT_TRUE(fs::exists(staged));
    if (c.remove) {
      fs::remove(staged);
    } else {
      // Appending keeps the verified script intact and adds a line that creates "tampered". If the
      // changed file were run, both that file and marker() would appear.
      std::ofstream(staged, std::ios::app) << "touch '" << (home_.path() / "tampered").string() << "'\n";
    }
    ASSERT_TRUE(ui.click("button", "Install and restart"));
    // The expected text is searched for anywhere after the "Update failed: " prefix, since a
    // system error such as "No such file or directory" may come with other words around it.
    const auto failed = run->wait_frame([&](const nlohmann::json& f) {
      for (const auto& i : f["items"]) {
        const std::string text = i["text"];
        if (i["kind"] == "label" && text.starts_with("Update failed: ") && text.find(c.error) != std::string::npos) return true;
      }
      return false;
    }, 30s);
    EXPECT_TRUE(failed) << ui.last_texts();
    (void)run->screenshot("update-install-refused-" + c.name);
    // An installer started by mistake would run as a separate process and could write its files
    // after the failure line is drawn, so it gets a second to show itself.
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_FALSE(fs::exists(home_.path() / "tampered"));
    auto ended = run->terminate();
    // An empty result means the program was no longer there to be terminated, whereas a refused
    // install must leave it running.
    ASSERT_TRUE(ended.has_value()) << "the program ended by itself";
    EXPECT_EQ(*ended, 0);
    std::error_code ec;
    fs::remove_all(release_folder(), ec);
  }
}

// A hub whose version policy refuses this version: the send is refused, the update-required
// box shows the hub's text, and its Download update opens the update site's download page, not
// the hub's off-site updateUrl.
TEST_F(UpdateFailures, AHubRefusingThisVersionAsksForTheUpdate) {
  const fs::path hub_home = home_.path() / "hub";
  fs::create_directories(hub_home);
  std::ofstream(hub_home / "policy.json") << R"({"minApp":"0.28.0","graceUntil":"2020-01-01","updateUrl":"https://elsewhere.example/get"})";
  // Port 0 lets the system choose free ports, so the signaling address is known only from the
  // hub's own log, which is polled below.
  auto hub = testkit::spawn_child({NILVOD_PATH, "--embed-signal", "--no-open", "--addr", "127.0.0.1:0", "--signal-addr",
                                   "127.0.0.1:0"},
                                  {{"NILVO_CONFIG_ROOT", (hub_home / "config").string()},
                                   {"NILVO_KEYCHAIN_DIR", (hub_home / "keys").string()},
                                   {"HOME", hub_home.string()},
                                   {"NILVO_VERSION_POLICY", (hub_home / "policy.json").string()}});
  ASSERT_TRUE(hub.has_value()) << hub.error();
  std::string hub_url;
  ASSERT_TRUE(testkit::eventually([&] {
    if (auto url = testkit::regex_group((*hub)->err(), R"(embedded signaling on (ws://\S+))")) hub_url = *url;
    return !hub_url.empty();
  }, 60s)) << (*hub)->err();

  const fs::path opened = home_.path() / "opened.txt";
  const fs::path browser = home_.path() / "browser.sh";
  std::ofstream(browser) << "#!/bin/sh\necho \"$1\" >> '" << opened.string() << "'\n";
  fs::permissions(browser, fs::perms::owner_all);
  const fs::path file = home_.path() / "hello.txt";
  std::ofstream(file) << "hello\n";
  fs::create_directories(home_.path() / "policy-config");
  // The folder name must match the run name "policy" given to GuiRun, as in start(). The "signal"
  // entry directs the window to this hub.
  std::ofstream(home_.path() / "policy-config" / "gui_settings.json")
      << nlohmann::json{{"security_profile", "standard"}, {"show_start_page", false}, {"signal", hub_url}}.dump();
  // Built directly instead of through start(), because this run needs a file to send, the hub's
  // address in its settings and the browser command.
  GuiRun run(display(), home_.path(), {file.string()}, "policy",
             {{"NILVO_UPDATE_SITE", base()}, {"NILVO_BROWSER_CMD", browser.string()}});
  const auto ids = nilvo_windows(display(), 20s);
  ASSERT_FALSE(ids.empty()) << run.child().err();
  UpdateUi ui{run, display(), ids.back()};
  bool sent = false;
  // A click counts only once a frame without the Send button appears within 3 s; otherwise it is
  // repeated, up to ten times, as an early click may have no effect.
  for (int attempt = 0; attempt < 10 && !sent; ++attempt) {
    ASSERT_TRUE(ui.click("button", "Send")) << ui.last_texts();
    sent = run.wait_frame([](const nlohmann::json& f) { return !has_item(f, "button", "Send"); }, 3s).has_value();
  }
  ASSERT_TRUE(ui.item("label", "Update required", 30s)) << ui.last_texts() << run.child().err() << (*hub)->err();
  (void)run.screenshot("update-required");
  ASSERT_TRUE(ui.click("button", "Download update"));
  EXPECT_TRUE(testkit::eventually([&] { return fs::exists(opened); }, 10s)) << ui.last_texts();
  std::ifstream in(opened);
  std::string line;
  std::getline(in, line);
  // The policy's updateUrl names a different host, so this comparison tells which of the two
  // addresses the button used.
  EXPECT_EQ(line, base() + "download");
  auto ended = run.terminate();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(*ended, 0);
  (*hub)->kill(SIGTERM);
}

}  // namespace
}  // namespace nilvo::gui::testing

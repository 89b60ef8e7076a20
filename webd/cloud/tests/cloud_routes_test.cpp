// The hosted-cloud routes without a hub and without a sign-in: the replies a fresh, signed-out
// daemon gives, every route's body refusals and CSRF refusals (body first), the picker guard of
// downloads, and a signed-out speed test that leaves no scratch folder behind.
#include "webd/cloud/cloud_routes.hpp"

#include "core/atomic_file.hpp"
#include "core/userdirs.hpp"
#include "platform/keychain.hpp"
#include "webd/tests/support/live_daemon.hpp"
#include "webd/cloud/cloud_state.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <unistd.h>

namespace nilvo::webd {
namespace {

namespace fs = std::filesystem;
namespace http = net::http;
using testing::LiveDaemon;

// A new fixture object is built for each test, so the in-memory keychain starts empty every time.
// scoped_ is built from keychain_ and must stay declared after it.
class CloudRoutes : public ::testing::Test {
 protected:
  // Runs before the test body builds its LiveDaemon, so the daemon starts with the private config
  // root already in the environment. A failed ASSERT here makes gtest skip the body.
  void SetUp() override {
    auto made = core::make_private_temp_dir(fs::temp_directory_path(), "webd-cloud-");
    ASSERT_TRUE(made);
    tmp_ = *made;
    ::setenv("NILVO_CONFIG_ROOT", (tmp_ / "root").c_str(), 1);
    ::unsetenv("NILVO_CLOUD_URL");
    core::set_active_account(std::nullopt);
  }
  void TearDown() override {
    ::unsetenv("NILVO_CONFIG_ROOT");
    // The daemon is a local of the test body and is gone by now, so it cannot write into the
    // folder while it is being removed.
    fs::remove_all(tmp_);
  }
  std::shared_ptr<platform::MemoryKeychain> keychain_ = std::make_shared<platform::MemoryKeychain>();
  platform::ScopedKeychainBackend scoped_{keychain_};
  fs::path tmp_;
};

// Throws on a body that is not JSON, which gtest reports as a failure of that test. The plain-text
// refusals are therefore compared as raw strings.
nlohmann::json body_of(const testing::Reply& r) { return nlohmann::json::parse(r.body); }

TEST_F(CloudRoutes, AFreshSignedOutDaemon) {
  LiveDaemon d;
  auto status = d.get("/api/cloud/status");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(status.header("content-type"), "application/json");
  // ok false with signedOut true is what cloud_error_json builds for the NotSignedIn kind. The
  // HTTP status stays 200, so a client has to read the body to see the failure.
  EXPECT_EQ(body_of(status)["ok"], false);
  EXPECT_EQ(body_of(status)["signedOut"], true);
  EXPECT_TRUE(body_of(status)["error"].get<std::string>().starts_with("not signed in: ")) << status.body;

  // Exact text can be compared because nlohmann::json sorts object keys: error comes before ok,
  // whatever order the code sets them in.
  EXPECT_EQ(d.get("/api/cloud/progress").body, R"({"transfers":[]})");
  // A token that was never issued gets the same answer as one that is gone. The expected text
  // needs the j delimiter, since the )" after "expired" would end a plain raw string.
  EXPECT_EQ(d.post("/api/cloud/upload-confirm", R"({"token":"u9"})").body,
            R"j({"error":"nothing to confirm (expired)","ok":false})j");
  // The first job of a daemon would be c1, but none has been registered yet, so the id is unknown.
  EXPECT_EQ(d.post("/api/cloud/cancel", R"({"id":"c1"})").body, R"({"error":"no such transfer","ok":false})");
  EXPECT_EQ(d.post("/api/cloud/cancel-all", "{}").body, R"({"cancelled":0,"ok":true})");
  EXPECT_EQ(d.post("/api/cloud/speedtest-forget", "null").body, R"({"ok":true})");

  // Every route that talks to the storage answers the missing sign-in alike.
  const std::pair<std::string, std::string> signed_out[] = {
      {"/api/cloud/list", "{}"},
      {"/api/cloud/mkdir", R"({"path":"docs"})"},
      {"/api/cloud/rm", R"({"path":"docs","dir":true})"},
      {"/api/cloud/rename", R"({"from":"a","to":"b"})"},
      {"/api/cloud/share", R"({"path":"a"})"},
      {"/api/cloud/share-update", R"({"token":"t"})"},
      {"/api/cloud/share-revoke", R"({"token":"t"})"},
  };
  for (const auto& [route, body] : signed_out) {
    auto r = d.post(route, body);
    EXPECT_EQ(r.status, 200) << route;
    EXPECT_EQ(body_of(r)["signedOut"], true) << route << ": " << r.body;
  }
  EXPECT_EQ(body_of(d.get("/api/cloud/shares"))["signedOut"], true);
}

// Every request that breaks a body rule also lacks the CSRF header. A 415, 400 or 422 in place of
// 403 therefore proves that the body is judged first.
TEST_F(CloudRoutes, BodyRefusalsComeBeforeTheCsrfCheck) {
  LiveDaemon d;
  const std::vector<std::string> routes = {
      "/api/cloud/list",     "/api/cloud/upload",       "/api/cloud/upload-confirm", "/api/cloud/download",
      "/api/cloud/rm",       "/api/cloud/mkdir",        "/api/cloud/rename",         "/api/cloud/share",
      "/api/cloud/share-revoke", "/api/cloud/share-update", "/api/cloud/cancel",     "/api/cloud/cancel-all",
      "/api/cloud/speedtest", "/api/cloud/speedtest-forget"};
  const testing::Headers base{{"x-nilvo-token", d.token()}};
  // An empty type leaves the content-type header out. With csrf true, an empty csrf_value would
  // send the daemon's valid token, so a caller that wants no header must pass csrf false.
  const auto send = [&](const std::string& route, const std::string& type, const std::string& body, bool csrf,
                        const std::string& csrf_value = {}) {
    auto h = base;
    if (!type.empty()) h.emplace_back("content-type", type);
    if (csrf) h.emplace_back("x-nilvo-csrf", csrf_value.empty() ? d.csrf() : csrf_value);
    return d.request(http::verb::post, route, h, body);
  };
  for (const auto& route : routes) {
    auto no_type = send(route, "", "{}", false);
    EXPECT_EQ(no_type.status, 415) << route;
    EXPECT_EQ(no_type.body, "Expected request with `Content-Type: application/json`") << route;
    auto empty = send(route, "application/json", "", false);
    EXPECT_EQ(empty.status, 400) << route;
    EXPECT_TRUE(empty.body.starts_with("Failed to parse the request body as JSON: ")) << route << empty.body;
    const bool free_form = route.ends_with("cancel-all") || route.ends_with("speedtest") ||
                           route.ends_with("speedtest-forget");
    // One body with doubled path, token and id keys serves all the typed routes, so each of those
    // fields is refused when it appears twice. The rename route takes from and to instead and gets
    // 422 here as well.
    if (!free_form) {
      auto twice = send(route, "application/json", R"({"path":"a","path":"b","token":"t","token":"t","id":"i","id":"i","name":"n"})", false);
      EXPECT_EQ(twice.status, 422) << route << ": " << twice.body;
    }
    // The wrong values are a missing header, the token one character short, the token with its
    // first character changed, the token one character longer, and the token followed by the two
    // UTF-8 bytes of a non-ASCII letter. Swapping between 'a' and 'b' guarantees a difference
    // whatever the first character is.
    const std::string csrf_less = d.csrf().substr(0, d.csrf().size() - 1);
    std::string changed = d.csrf();
    changed[0] = changed[0] == 'a' ? 'b' : 'a';
    // Each route needs a body it accepts, or the 422 would hide the 403. The order of the suffix
    // tests matters: "upload-confirm" also ends with "rm", so it has to be matched before the rm
    // case.
    for (const auto& bad : {std::string(), csrf_less, changed, d.csrf() + "x", d.csrf() + "\xC3\xA9"}) {
      // A well-formed body with a wrong (or no) header: 403 and nothing done.
      const std::string body = route.ends_with("upload-confirm") || route.ends_with("share-revoke") ||
                                       route.ends_with("share-update")
                                   ? R"({"token":"t"})"
                               : route.ends_with("download") ? R"({"path":"a","name":"a"})"
                               : route.ends_with("rename")   ? R"({"from":"a","to":"b"})"
                               : route.ends_with("rm") || route.ends_with("share") ? R"({"path":"a"})"
                               : route.ends_with("cancel")   ? R"({"id":"c1"})"
                                                             : "{}";
      // The empty value turns into csrf false, which omits the header instead of sending the valid
      // token.
      auto r = send(route, "application/json", body, !bad.empty(), bad);
      EXPECT_EQ(r.status, 403) << route << " with '" << bad << "'";
      EXPECT_EQ(r.body, "missing or invalid CSRF token") << route;
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << route;
    }
  }
  // Shape faults of the typed bodies.
  const std::pair<std::string, std::string> shapes[] = {
      {"/api/cloud/rm", "{}"},
      {"/api/cloud/rename", R"({"from":"a"})"},
      {"/api/cloud/upload", R"({"folder":"yes"})"},
      {"/api/cloud/upload-confirm", "{}"},
      {"/api/cloud/download", R"({"path":"a"})"},
      {"/api/cloud/share", R"({"path":"a","dir":null})"},
      {"/api/cloud/share", R"({"path":"a","expiresSecs":-1})"},
      {"/api/cloud/share", R"({"path":"a","maxDownloads":1.5})"},
      {"/api/cloud/share-update", R"({"expiresSecs":1})"},
      {"/api/cloud/cancel", R"({"id":5})"},
  };
  // These bodies are valid JSON with the right content type, so only the shape is at fault: a
  // missing field, a wrong type, null for a flag, a negative or fractional count.
  for (const auto& [route, body] : shapes) {
    auto r = send(route, "application/json", body, false);
    EXPECT_EQ(r.status, 422) << route << " " << body << ": " << r.body;
    EXPECT_TRUE(r.body.starts_with("Failed to deserialize the JSON body into the target type: ")) << r.body;
  }
  // None of the refused uploads and downloads above got as far as registering a job.
  EXPECT_EQ(d.get("/api/cloud/progress").body, R"({"transfers":[]})");
}

// Covers an absolute folder, a relative one and a blank one. The blank destDir falls back to the
// configured download folder, which has not been picked here either, so the refusal names that
// folder instead of the spaces.
TEST_F(CloudRoutes, DownloadsOnlyIntoAPickedFolder) {
  LiveDaemon d([&](WebdState& s) { s.download_dir = (tmp_ / "downloads").string(); });
  const struct {
    std::string body, text;
  } cases[] = {
      {R"({"path":"a.txt","name":"a.txt","destDir":"/etc"})", "/etc"},
      {R"({"path":"a.txt","name":"a.txt","destDir":"  "})", (tmp_ / "downloads").string()},
      {R"({"path":"a.txt","name":"a.txt","destDir":"relative/dir"})", "relative/dir"},
  };
  for (const auto& c : cases) {
    auto r = d.post("/api/cloud/download", c.body);
    // Comparing the whole object also shows that signedOut is absent: the folder guard answers
    // before the missing sign-in does.
    EXPECT_EQ(body_of(r), (nlohmann::json{{"ok", false},
                                          {"error", "refusing to save into a folder not chosen via the file picker: " +
                                                        c.text}}))
        << r.body;
  }
  EXPECT_EQ(d.get("/api/cloud/progress").body, R"({"transfers":[]})");
}

// The cloud upload's dialog is one of its own: the basket's pick dialog being open does not keep
// it shut, and while it is open a second cloud upload is refused without a second dialog.
TEST_F(CloudRoutes, TheUploadDialogIsOneOfItsOwn) {
  const fs::path dialog = tmp_ / "dialog.sh", gate = tmp_ / "gate", marks = tmp_ / "marks";
  fs::create_directories(marks);
  {
    std::ofstream script(dialog);
    script << "#!/bin/sh\ntouch '" << (marks / "opened").string() << ".'$$\nwhile [ ! -e '" << gate.string()
           << "' ]; do sleep 0.05; done\n";
  }
  // The inner block has closed the script by now, so its text is on disk before the daemon runs
  // it. Without the execute permission it could not be started.
  fs::permissions(dialog, fs::perms::owner_all);
  // Polls up to 400 times, 25 ms apart, so about 10 seconds at most, and returns the last count
  // even when it falls short. A want of 0 is met by the first look and gives the current count
  // without waiting.
  const auto opened = [&](std::size_t want) {
    std::size_t n = 0;
    for (int i = 0; i < 400; ++i) {
      n = 0;
      for (const auto& e : fs::directory_iterator(marks)) n += e.path().filename().string().starts_with("opened.");
      if (n >= want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return n;
  };
  ::setenv("NILVO_PICKER_CMD", dialog.c_str(), 1);
  {
    LiveDaemon d;
    // Both posts block until their dialog closes, so they run on threads of their own. Waiting for
    // the first mark before starting the upload ensures that the second mark belongs to the
    // upload.
    auto basket = std::async(std::launch::async, [&] { return d.post("/api/pick", R"({"kind":"files"})"); });
    ASSERT_EQ(opened(1), 1u);
    auto upload = std::async(std::launch::async, [&] { return d.post("/api/cloud/upload", R"({"path":"docs"})"); });
    EXPECT_EQ(opened(2), 2u) << "the cloud upload's dialog waited for the basket's";
    EXPECT_EQ(d.post("/api/cloud/upload", "{}").body,
              R"({"error":"a file dialog is already open — finish or cancel it first","ok":false})");
    // Creating the gate ends both scripts. They print no path, which the upload reports as
    // cancelled.
    std::ofstream(gate) << "";
    EXPECT_EQ(upload.get().body, R"({"cancelled":true,"ok":true})");
    EXPECT_EQ(basket.get().status, 200);
    EXPECT_FALSE(d.state().cloud->upload_dialog_open->load());
    // Still two marks after three requests.
    EXPECT_EQ(opened(0), 2u) << "the refused upload opened no dialog";
  }
  ::unsetenv("NILVO_PICKER_CMD");
}

TEST_F(CloudRoutes, ASignedOutSpeedTestLeavesNoScratchFolder) {
  LiveDaemon d;
  auto r = d.post("/api/cloud/speedtest", "{}");
  EXPECT_EQ(body_of(r)["signedOut"], true) << r.body;
  // The temporary folder is shared with other processes; the process id limits the check to
  // folders made by this one, in which the daemon also runs.
  const std::string prefix = "nilvo-cloud-st-" + std::to_string(::getpid()) + "-";
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(prefix)) << e.path();
  }
  // The flag of the one run is free again; while a run holds it, a second is refused.
  EXPECT_EQ(body_of(d.post("/api/cloud/speedtest", "{}"))["signedOut"], true);
  // Sets the flag directly to stand for a run in progress. The refusal carries no signedOut, so
  // the flag is checked before the sign-in.
  d.state().cloud->speedtest_running = true;
  EXPECT_EQ(d.post("/api/cloud/speedtest", "{}").body, R"({"error":"a cloud speed test is already running","ok":false})");
  d.state().cloud->speedtest_running = false;
}

TEST_F(CloudRoutes, ASignOutCancelsTheJobsAndDropsTheConfirmations) {
  LiveDaemon d;
  auto& cloud = *d.state().cloud;
  // Registered without a task handle, so cancelling has only the entry to mark.
  const auto job = register_cloud_job(cloud, "Uploading a", true);
  const std::string token = next_upload_token(cloud);
  {
    std::lock_guard lock(cloud.pending_mu);
    // The path need not exist: the confirmation is dropped before anything could read it.
    cloud.pending_uploads[token] = PendingUpload{{"/nowhere/a"}, "", false};
  }
  ASSERT_EQ(d.post("/api/auth/logout", "{}").status, 200);
  auto t = body_of(d.get("/api/cloud/progress"))["transfers"];
  // A cancelled job stays listed, so the page can still show how it ended.
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0]["id"], job.id);
  EXPECT_EQ(t[0]["cancelled"], true);
  // The token was valid until the sign-out, yet it now gets the same reply as one never issued.
  EXPECT_EQ(body_of(d.post("/api/cloud/upload-confirm", nlohmann::json{{"token", token}}.dump()))["error"],
            "nothing to confirm (expired)");
}

}  // namespace
}  // namespace nilvo::webd

// The storage routes over a live daemon: the catalogue, saved profiles with their secrets kept
// out of every reply, the connection test's use of a stored secret, the one connection, and
// browsing and transfers against a real S3 server (s3rver) and a picked local folder; the
// refusals of every route's body reader and CSRF check.
#include "webd/storage/storage_routes.hpp"

#include "core/file_lock.hpp"
#include "core/profile_key.hpp"
#include "platform/keychain.hpp"
#include "core/userdirs.hpp"
#include "drive/tests/support/drive_fake.hpp"
#include "s3/azure_store.hpp"
#include "s3/tests/support/azurite.hpp"
#include "s3/tests/support/fake_s3.hpp"
#include "s3/tests/support/gcs_fake.hpp"
#include "s3/tests/support/s3rver.hpp"
#include "s3/tests/support/test_files.hpp"
#include "webd/tests/support/live_daemon.hpp"
#include "tests/testkit/lock_wait.hpp"
#include "tests/testkit/scratch_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nilvo::webd {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::LiveDaemon;

// Each test gets a daemon of its own, with config and keychain inside a scratch directory, one
// folder that counts as picked and one that does not. The daemon runs in the test's process, so
// tests can change its environment and reach into its state directly.
class StorageRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("NILVO_CONFIG_ROOT", (tmp_.path() / "config").c_str(), 1);
    ::setenv("NILVO_KEYCHAIN_DIR", (tmp_.path() / "keychain").c_str(), 1);
    ::unsetenv("NILVO_GDRIVE_CLIENT_ID");
    ::unsetenv("NILVO_GDRIVE_CLIENT_SECRET");
    // The active account is set for the whole process, so one left by an earlier test would move
    // the profile folder.
    core::set_active_account(std::nullopt);
    // The folders must exist before the daemon is set up, because fs::canonical fails on a path
    // that is not there.
    fs::create_directories(picked_);
    fs::create_directories(unpicked_);
    daemon_ = std::make_unique<LiveDaemon>([this](WebdState& state) {
      state.picked_dirs->paths.insert(fs::canonical(picked_));
      // Downloads that name no destDir land here, which is why the tests look for their results in
      // picked_.
      state.download_dir = picked_.string();
    });
  }
  void TearDown() override {
    // The daemon goes first, while the variables still lead into the scratch directory, so that
    // nothing it does at the end can reach the user's own config or keychain.
    daemon_.reset();
    ::unsetenv("NILVO_CONFIG_ROOT");
    ::unsetenv("NILVO_KEYCHAIN_DIR");
    ::unsetenv("NILVO_GDRIVE_CLIENT_ID");
    ::unsetenv("NILVO_GDRIVE_CLIENT_SECRET");
  }

  // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value. A
  // body that is not JSON makes json::parse throw, which gtest reports as a failure.
  json get(const std::string& path) {
    auto r = daemon_->get(path);
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    return json::parse(r.body);
  }
  // Expects status 200 even for refusals, since an expected failure is told in the body. Tests of
  // 403, 415 or 422 use daemon_->request instead.
  json post(const std::string& path, const json& body) {
    auto r = daemon_->post(path, body.dump());
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    // With position 0, rfind matches only at the very start, so a parameter after the media type
    // does no harm.
    EXPECT_EQ(r.header("content-type").rfind("application/json", 0), 0u) << path;
    return json::parse(r.body);
  }
  // Picks a local file as the native picker would.
  void pick_file(const fs::path& file) { daemon_->state().picked_paths->paths.insert(fs::canonical(file)); }

  // Polls up to 600 times, 50 ms apart, so for at least 30 seconds. Returns the job's last state
  // whether it succeeded, failed or was cancelled; callers look at "doneMsg" or "error". On a
  // timeout it adds a failure and returns null.
  json wait_job(const std::string& id) {
    for (int i = 0; i < 600; ++i) {
      const json progress = get("/api/s3/progress");
      for (const auto& t : progress["transfers"])
        if (t["id"] == id && !t["active"].get<bool>()) return t;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "job " << id << " still running";
    return {};
  }

  // The server speaks plain http on a local address, hence allowHttp and pathStyle. The slashes
  // around "base" are trimmed when saving, so keys later read "base/docs/a.bin".
  json s3_save_body(const s3::testing::S3rver& server, const std::string& bucket) {
    return {{"name", "s3rver"},     {"provider", "other-s3"},    {"endpoint", server.endpoint()},
            {"bucket", bucket},     {"accessKey", "S3RVER"},     {"secret", "S3RVER"},
            {"pathStyle", true},    {"allowHttp", true},         {"prefix", "/base/"}};
  }

  // Save, connect, a picked file up and down again byte-exact, then deleted.
  void short_flow(const s3::Profile& p, const std::string& secret) {
    json body = {{"name", p.name},         {"provider", p.provider_id}, {"endpoint", p.endpoint},
                 {"bucket", p.bucket},     {"accessKey", p.access_key}, {"secret", secret},
                 {"allowHttp", p.allow_http}, {"pathStyle", p.path_style}};
    auto saved = post("/api/s3/save", body);
    // A failed ASSERT leaves only this helper; the test that called it runs on.
    ASSERT_EQ(saved["ok"], true) << saved;
    ASSERT_EQ(post("/api/s3/connect", {{"id", saved["id"]}}), json({{"id", saved["id"]}, {"ok", true}}));
    // 700 * 1024 + 3 = 716803 bytes, an uneven size, so that a lost or padded tail would show in
    // the comparison.
    const std::string data = s3::testing::random_data(700 * 1024 + 3, 11);
    // Named after the provider, so that two flows in one test each have their own source file.
    const fs::path local = tmp_.path() / "src" / (p.provider_id + ".bin");
    s3::testing::write_file(local, data);
    pick_file(local);
    auto up = post("/api/s3/upload", {{"localPath", local.string()}, {"sub", "in"}});
    ASSERT_EQ(wait_job(up["id"])["doneMsg"], "Uploaded " + local.filename().string());
    auto listed = post("/api/s3/list", {{"prefix", "in"}});
    ASSERT_EQ(listed["entries"].size(), 1u) << listed;
    // The key is taken from the listing, so the helper does not depend on whether the profile has
    // a root prefix.
    const std::string key = listed["entries"][0]["key"];
    EXPECT_EQ(listed["entries"][0]["size"], data.size());
    auto down = post("/api/s3/download", {{"name", "copy.bin"}, {"key", key}});
    EXPECT_FALSE(wait_job(down["id"])["doneMsg"].is_null());
    EXPECT_EQ(s3::testing::read_file(picked_ / "copy.bin"), data);
    EXPECT_EQ(post("/api/s3/rm", {{"key", key}}), json::parse(R"({"ok":true})"));
    EXPECT_EQ(post("/api/s3/list", {{"prefix", "in"}})["entries"].size(), 0u);
  }

  // The order of these members matters: the two folders are built from tmp_, and daemon_, declared
  // last, is destroyed before the directory it works in.
  testkit::ScratchDir tmp_{"webd-storage"};
  fs::path picked_ = tmp_.path() / "picked";
  fs::path unpicked_ = tmp_.path() / "elsewhere";
  std::unique_ptr<LiveDaemon> daemon_;
};

TEST_F(StorageRoutes, FreshDaemonAnswersTheBasics) {
  auto providers = get("/api/s3/providers")["providers"];
  // Drive is left out while its client is not configured; with it the count is 13 below.
  ASSERT_EQ(providers.size(), 12u);
  EXPECT_EQ(providers.back()["id"], "local-mount");
  EXPECT_EQ(providers.back()["needsCredentials"], false);
  EXPECT_EQ(providers.back()["bucketLabel"], "Folder path");
  EXPECT_EQ(providers[0]["id"], "amazon-s3");
  EXPECT_EQ(providers[0]["endpoint"], "");
  // Position 1 is the place right after the opening brace.
  EXPECT_EQ(providers[0].dump().find("\"accessKeyLabel\""), 1u);  // members sorted by name
  ::setenv("NILVO_GDRIVE_CLIENT_ID", "client", 1);
  ::setenv("NILVO_GDRIVE_CLIENT_SECRET", "  ", 1);
  // A client secret of blanks counts as not set, so Drive stays hidden.
  EXPECT_EQ(get("/api/s3/providers")["providers"].size(), 12u);
  ::setenv("NILVO_GDRIVE_CLIENT_SECRET", "secret", 1);
  providers = get("/api/s3/providers")["providers"];
  ASSERT_EQ(providers.size(), 13u);
  EXPECT_EQ(providers.back()["id"], "google-drive");
  EXPECT_EQ(providers.back()["oauth"], true);

  EXPECT_EQ(get("/api/s3/state"),
            json::parse(R"({"connectedId":null,"connecting":false,"connectingId":null,"error":null,"missing":false})"));
  // Compared as raw text, which also pins the order of the members and the absence of others.
  EXPECT_EQ(daemon_->post("/api/s3/list", "{}").body, R"({"error":"not connected","missing":false,"ok":false})");
  EXPECT_EQ(daemon_->post("/api/s3/connect", R"({"id":"nope"})").body,
            R"({"error":"no such integration","missing":false,"ok":false})");
  // The failed connect is kept in the state, so a page loaded later can still show why nothing is
  // connected.
  EXPECT_EQ(get("/api/s3/state")["error"], "no such integration");
  EXPECT_EQ(daemon_->get("/api/s3/progress").body, R"({"perNic":[],"transfers":[]})");
  EXPECT_EQ(post("/api/s3/connect-cancel", json::object()), json::parse(R"({"cancelled":false,"ok":true})"));
  EXPECT_EQ(post("/api/s3/disconnect", json::object()), json::parse(R"({"ok":true})"));
  // Cancelling one unknown job is an error, while cancelling all of none succeeds with a count of
  // 0.
  EXPECT_EQ(post("/api/s3/cancel", {{"id", "t1"}})["error"], "no such transfer");
  EXPECT_EQ(post("/api/s3/cancel-all", json::object()), json::parse(R"({"cancelled":0,"ok":true})"));
  // Each route gets the smallest body its reader accepts. With a required field left out the
  // answer would be a 422, and the missing connection would not be reached.
  for (const auto* route : {"rm", "rename", "mkdir", "upload", "download", "speedtest", "autotune"}) {
    json body = json::object();
    if (std::string(route) == "rename") body = {{"from", "a"}, {"to", "b"}};
    if (std::string(route) == "mkdir") body = {{"sub", "a"}};
    if (std::string(route) == "download") body = {{"name", "a"}};
    EXPECT_EQ(post(std::string("/api/s3/") + route, body)["error"], "not connected") << route;
  }
}

// Pins the order of the checks for all 17 POST routes: content type (415), JSON syntax (400),
// shape (422), then the CSRF token (403). The requests before the forged one carry no CSRF header,
// so an earlier status shows that the body was judged first.
TEST_F(StorageRoutes, EveryPostRouteReadsItsBodyBeforeTheCsrfCheck) {
  // "valid" must pass the route's body reader, because the 403 checks rely on the body not being
  // at fault.
  struct Case {
    const char* route;
    const char* valid;
    const char* shape_fault;  // nullptr: the route takes any JSON value
  };
  // Between them the faults cover a missing field, a wrong type, null in place of a string and a
  // key given twice (rm).
  const Case cases[] = {
      {"save", R"({"name":"n","provider":"minio","bucket":"b"})", R"({"name":"n","provider":"minio"})"},
      {"delete", R"({"id":"x"})", R"({"id":5})"},
      {"test", R"({"name":"n","provider":"minio","bucket":"b"})", R"({"name":"n","bucket":"b"})"},
      {"connect", R"({"id":"x"})", R"({})"},
      {"connect-cancel", "{}", nullptr},
      {"create-bucket", R"({"id":"x"})", R"({"id":null})"},
      {"disconnect", "[]", nullptr},
      {"list", "{}", R"({"prefix":null})"},
      {"rm", "{}", R"({"key":"a","key":"b"})"},
      {"rename", R"({"from":"a","to":"b"})", R"({"from":"a"})"},
      {"mkdir", R"({"sub":"a"})", R"({})"},
      {"upload", "{}", R"({"parallelism":"8"})"},
      {"download", R"({"name":"a"})", R"({"key":"a"})"},
      {"cancel", "{}", R"({"id":3})"},
      {"cancel-all", "5", nullptr},
      {"speedtest", "{}", nullptr},
      {"autotune", "{}", nullptr},
  };
  // Both header sets carry the daemon's token, so a refusal comes from the check being tested and
  // not from a missing login.
  const testing::Headers no_csrf{{"x-nilvo-token", daemon_->token()}, {"content-type", "application/json"}};
  const testing::Headers plain{{"x-nilvo-token", daemon_->token()}, {"content-type", "text/plain"}};
  for (const auto& c : cases) {
    const std::string path = std::string("/api/s3/") + c.route;
    // The body is valid here, so the content type is the only thing left to refuse.
    auto wrong_type = daemon_->request(net::http::verb::post, path, plain, c.valid);
    EXPECT_EQ(wrong_type.status, 415) << path;
    EXPECT_EQ(wrong_type.body, "Expected request with `Content-Type: application/json`") << path;
    // An unfinished object is a syntax error and gets 400; 422 is kept for sound JSON of the wrong
    // shape.
    auto broken = daemon_->request(net::http::verb::post, path, no_csrf, "{");
    EXPECT_EQ(broken.status, 400) << path;
    EXPECT_EQ(broken.body.rfind("Failed to parse the request body as JSON: ", 0), 0u) << path << broken.body;
    // A route that takes any JSON value has no shape that could be wrong.
    if (c.shape_fault) {
      auto shape = daemon_->request(net::http::verb::post, path, no_csrf, c.shape_fault);
      EXPECT_EQ(shape.status, 422) << path;
      EXPECT_EQ(shape.body.rfind("Failed to deserialize the JSON body into the target type: ", 0), 0u) << path;
    }
    auto unguarded = daemon_->request(net::http::verb::post, path, no_csrf, c.valid);
    EXPECT_EQ(unguarded.status, 403) << path;
    EXPECT_EQ(unguarded.body, "missing or invalid CSRF token") << path;
    // The forged token is as long as the real one, so a check of the length alone would let it
    // through and fail the test.
    auto forged = daemon_->request(net::http::verb::post, path,
                                   {{"x-nilvo-token", daemon_->token()},
                                    {"content-type", "application/json"},
                                    {"x-nilvo-csrf", std::string(daemon_->csrf().size(), 'x')}},
                                   c.valid);
    EXPECT_EQ(forged.status, 403) << path;
  }
  EXPECT_EQ(get("/api/s3/profiles")["profiles"].size(), 0u);  // nothing was saved
}

TEST_F(StorageRoutes, ProfilesKeepTheirSecretsOutOfEveryReply) {
  // Blanks around the name and region, slashes around the prefix and an id of blanks: one save
  // shows the trimming, the cleaned prefix and the fresh id together.
  json body = {{"name", " backup "}, {"provider", "minio"},     {"endpoint", "https://minio.test:9000"},
               {"bucket", "bk1"},    {"accessKey", "AK"},       {"secret", "TOP-SECRET-1"},
               {"prefix", "/photos/2024/"}, {"id", "   "},       {"region", " eu-central-1 "}};
  auto saved = post("/api/s3/save", body);
  ASSERT_EQ(saved["ok"], true) << saved;
  EXPECT_EQ(saved["disconnected"], false);
  const std::string id = saved["id"];
  EXPECT_EQ(id.rfind("s3-", 0), 0u);
  auto listed = daemon_->get("/api/s3/profiles");
  // Searches the raw body for the start of the secret, so it would be found under any member name.
  EXPECT_EQ(listed.body.find("TOP-SECRET"), std::string::npos);
  auto profile = json::parse(listed.body)["profiles"][0];
  EXPECT_EQ(profile["name"], "backup");
  EXPECT_EQ(profile["prefix"], "photos/2024");
  EXPECT_EQ(profile["providerName"], "MinIO");
  EXPECT_EQ(profile["family"], "bucket");
  EXPECT_EQ(profile["region"], "eu-central-1");  // an edit form shows it, so a save keeps it
  // The count catches a member added to the reply later, such as one that holds a secret.
  EXPECT_EQ(profile.size(), 14u);

  // The blank bucket is empty once trimmed and so counts as not given.
  EXPECT_EQ(post("/api/s3/save", {{"name", "n"}, {"provider", "minio"}, {"bucket", " "}})["error"],
            "Name and bucket are required.");
  // An id that is not blank asks for an update, and an unknown one is refused instead of creating
  // a profile under it.
  EXPECT_EQ(post("/api/s3/save", {{"name", "n"}, {"provider", "minio"}, {"bucket", "bkt"}, {"id", "gone"}})["error"],
            "no profile with id gone");
  // An update without a secret keeps the stored one.
  body["id"] = id;
  body["secret"] = "";
  body["name"] = "renamed";
  EXPECT_EQ(post("/api/s3/save", body)["ok"], true);
  EXPECT_EQ(get("/api/s3/profiles")["profiles"][0]["name"], "renamed");
  // Still one profile: the update replaced the record and did not add a second.
  EXPECT_EQ(get("/api/s3/profiles")["profiles"].size(), 1u);

  // A stored secret goes only where it was saved for.
  json retest = body;
  // Nothing is expected to listen on this port. The answer below is the refusal and not a
  // connection error, which shows that the stored secret was held back before any request was
  // made.
  retest["endpoint"] = "http://127.0.0.1:1";
  retest["allowHttp"] = true;
  EXPECT_EQ(post("/api/s3/test", retest)["error"], "type the secret again to test changed settings");
  retest = body;
  // The path style alone is enough to count as a changed setting.
  retest["pathStyle"] = true;
  EXPECT_EQ(post("/api/s3/test", retest)["error"], "type the secret again to test changed settings");
  json nobody = body;
  nobody["id"] = "no-such-id";
  EXPECT_EQ(post("/api/s3/test", nobody)["error"], "no such integration");
  // A saved profile whose secret is gone: the keychain's word, after the connect's own prefix.
  auto stored = s3::saved_profile(id);
  ASSERT_TRUE(stored) << stored.error();
  // Takes the secret away while the record stays. The body still matches the saved settings, so
  // the test route gets past its comparison and on to the keychain.
  ASSERT_TRUE(s3::remove_secret(*stored));
  EXPECT_EQ(post("/api/s3/test", body)["error"], "OS keychain: no matching keychain item");
  EXPECT_EQ(post("/api/s3/connect", {{"id", id}})["error"],
            "could not read the saved secret: OS keychain: no matching keychain item");

  // The leading blank makes this another id: the delete is answered with ok but finds nothing to
  // remove.
  EXPECT_EQ(post("/api/s3/delete", {{"id", " " + id}}), json::parse(R"({"ok":true})"));
  EXPECT_EQ(get("/api/s3/profiles")["profiles"].size(), 1u);  // no trimming
  EXPECT_EQ(post("/api/s3/delete", {{"id", id}}), json::parse(R"({"ok":true})"));
  EXPECT_EQ(get("/api/s3/profiles")["profiles"].size(), 0u);
  EXPECT_EQ(post("/api/s3/connect", {{"id", id}})["error"], "no such integration");
}

// A new profile whose list cannot be written (here a profile folder sealed while no key is held)
// is not saved, and the secret it stored first is taken out again: the keychain keeps no secret
// of a profile that does not exist.
TEST_F(StorageRoutes, AFailedSaveLeavesNoSecretInTheKeychain) {
  // The daemon shares this process, so the account set here also decides where its save will
  // write.
  core::set_active_account("alice");
  auto dir = core::profile_dir();
  ASSERT_TRUE(dir) << dir.error();
  // The stream is a temporary, closed at the end of the statement, so the marker is complete
  // before the save looks for it.
  std::ofstream(*dir / ".sealed") << "{}";
  json body = {{"name", "backup"}, {"provider", "minio"}, {"endpoint", "https://minio.test:9000"},
               {"bucket", "bk1"},  {"accessKey", "AK"},    {"secret", "TOP-SECRET-1"}};
  auto saved = post("/api/s3/save", body);
  // Set back before the checks, so that they run without an account whatever the save answered.
  core::set_active_account(std::nullopt);
  EXPECT_EQ(saved["ok"], false) << saved;
  EXPECT_EQ(saved["error"], core::kProfileLockedText);
  // With an empty account name this gives the beginning that the file names of the service's items
  // share, so it can serve as a search prefix.
  const std::string service_items = platform::FileKeychain::file_name(s3::kKeychainService, "");
  // With an error code the iterator of a missing folder is simply at its end. A keychain that was
  // never written to passes the check instead of throwing.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(tmp_.path() / "keychain", ec))
    EXPECT_FALSE(e.path().filename().string().starts_with(service_items)) << e.path();
}

TEST_F(StorageRoutes, ProfileChangesWaitForTheLockOfTheOtherPrograms) {
  EXPECT_EQ(post("/api/s3/save", {{"name", "first"}, {"provider", "minio"}, {"bucket", "bk1"}})["ok"], true);
  // The test holds the lock file of the profile list itself, in the place of another program.
  auto lock = std::make_unique<core::FileLock>(*core::profile_dir() / "s3_profiles.json.lock");
  ASSERT_TRUE(lock->held());
  // Sent from another thread, because the request cannot be answered until this one gives up the
  // lock.
  auto saving = std::async(std::launch::async, [&] {
    return daemon_->post("/api/s3/save", json({{"name", "second"}, {"provider", "minio"}, {"bucket", "bk2"}}).dump());
  });
  // Makes sure the save is really waiting. If the lock were released earlier, the save might only
  // start afterwards and the test would show nothing.
  EXPECT_TRUE(testkit::comes_to_wait_for_a_lock(::getpid()));
  // What the other program writes while it holds the lock is kept.
  auto list = s3::load_profiles();
  ASSERT_TRUE(list);
  list->push_back(s3::new_profile("third", "minio"));
  ASSERT_TRUE(s3::save_profiles(*list));
  // Releases the lock, and the waiting save goes on.
  lock.reset();
  EXPECT_EQ(json::parse(saving.get().body)["ok"], true);
  std::vector<std::string> names;
  const json profiles = get("/api/s3/profiles")["profiles"];
  for (const auto& p : profiles) names.push_back(p["name"]);
  // "second" is last because the daemon read the list after it had the lock. Had it read before
  // waiting, its write would have lost "third".
  EXPECT_EQ(names, (std::vector<std::string>{"first", "third", "second"}));
}

TEST_F(StorageRoutes, LocalFoldersMustBePicked) {
  json body = {{"name", "nas"}, {"provider", "local-mount"}, {"bucket", unpicked_.string()}};
  auto refused = post("/api/s3/save", body);
  EXPECT_EQ(refused["error"], "refusing to use a folder not chosen via the file picker: " + unpicked_.string());
  EXPECT_EQ(post("/api/s3/test", body)["error"], refused["error"]);
  // Neither the refused save nor the refused test left a record.
  EXPECT_EQ(get("/api/s3/profiles")["profiles"].size(), 0u);

  // Below the picked folder and not created yet; the test and the save accept it all the same.
  const fs::path share = picked_ / "nas";
  body["bucket"] = share.string();
  EXPECT_EQ(post("/api/s3/test", body)["ok"], true);
  auto saved = post("/api/s3/save", body);
  ASSERT_EQ(saved["ok"], true) << saved;
  const std::string id = saved["id"];
  EXPECT_EQ(post("/api/s3/create-bucket", {{"id", id}}), json::parse(R"({"ok":true})"));
  s3::testing::write_file(share / "docs" / "a.txt", "alpha");
  ASSERT_EQ(post("/api/s3/connect", {{"id", id}}), json({{"id", id}, {"ok", true}}));
  EXPECT_EQ(get("/api/s3/state")["connectedId"], id);
  // The lookup ignores the outer slashes and the blank, so "/docs/ " finds docs/a.txt, while the
  // reply repeats the prefix exactly as it was sent.
  auto listing = post("/api/s3/list", {{"prefix", "/docs/ "}});
  ASSERT_EQ(listing["entries"].size(), 1u) << listing;
  EXPECT_EQ(listing["prefix"], "/docs/ ");
  EXPECT_EQ(listing["entries"][0]["key"], "docs/a.txt");
  EXPECT_EQ(listing["entries"][0]["size"], 5);
  // One object's download tells its size as its total (the page shows it, with a time left).
  auto down = post("/api/s3/download", {{"name", "a-copy.txt"}, {"key", "docs/a.txt"}});
  const json job = wait_job(down["id"]);
  EXPECT_FALSE(job["doneMsg"].is_null()) << job;
  EXPECT_EQ(job["total"], 5) << job;
  EXPECT_EQ(s3::testing::read_file(picked_ / "a-copy.txt"), "alpha");
  EXPECT_EQ(post("/api/s3/mkdir", {{"sub", "docs/Zeta"}})["ok"], true);
  s3::testing::write_file(share / "docs" / "B.txt", "b");
  listing = post("/api/s3/list", {{"prefix", "docs"}});
  ASSERT_EQ(listing["entries"].size(), 3u) << listing;
  EXPECT_EQ(listing["entries"][0]["name"], "Zeta");  // folders first, then by name in any case
  // By plain byte order "B.txt" (0x42) would come before "a.txt" (0x61).
  EXPECT_EQ(listing["entries"][1]["name"], "a.txt");
  EXPECT_EQ(listing["entries"][2]["name"], "B.txt");
  EXPECT_EQ(post("/api/s3/list", {{"prefix", "docs/Zeta"}})["entries"].size(), 0u);  // the marker is hidden
  // Case is ignored for every letter, not only A-Z: "éclair" before "Émile".
  for (const char* name : {"zeta.txt", "\xC3\x89mile.txt", "\xC3\xA9" "clair.txt"})
    s3::testing::write_file(share / "uni" / name, "u");
  listing = post("/api/s3/list", {{"prefix", "uni"}});
  ASSERT_EQ(listing["entries"].size(), 3u) << listing;
  EXPECT_EQ(listing["entries"][0]["name"], "zeta.txt");
  // In UTF-8 the capital (C3 89) sorts before the small letter (C3 A9), so byte order would swap
  // these two. The literal is split because the "c" after the escape would otherwise be read as
  // one more hex digit.
  EXPECT_EQ(listing["entries"][1]["name"], "\xC3\xA9" "clair.txt");
  EXPECT_EQ(listing["entries"][2]["name"], "\xC3\x89mile.txt");

  // An update to an unpicked folder is refused and changes nothing.
  body["id"] = id;
  body["bucket"] = unpicked_.string();
  EXPECT_EQ(post("/api/s3/save", body)["error"], refused["error"]);
  // The refused save returns before it reaches the disconnect, so the connection is still open.
  EXPECT_EQ(get("/api/s3/state")["connectedId"], id);

  // Saving the open profile closes its connection; the account hook empties the state.
  body["bucket"] = share.string();
  // The folder and name are the ones already saved: a save closes the connection even when it
  // changes nothing.
  EXPECT_EQ(post("/api/s3/save", body)["disconnected"], true);
  ASSERT_EQ(post("/api/s3/connect", {{"id", id}})["ok"], true);
  // A connect drops the open connection whatever its outcome.
  EXPECT_EQ(post("/api/s3/connect", {{"id", "nope"}})["error"], "no such integration");
  EXPECT_TRUE(get("/api/s3/state")["connectedId"].is_null());
  EXPECT_EQ(post("/api/s3/list", json::object())["error"], "not connected");
  ASSERT_EQ(post("/api/s3/connect", {{"id", id}})["ok"], true);
  // The successful connect has cleared the error that the unknown id left behind.
  EXPECT_TRUE(get("/api/s3/state")["error"].is_null());
  daemon_->state().account->reset_storage_connection();
  EXPECT_EQ(get("/api/s3/state"),
            json::parse(R"({"connectedId":null,"connecting":false,"connectingId":null,"error":null,"missing":false})"));
}

TEST_F(StorageRoutes, S3BucketBrowsingAndTransfers) {
  auto server = s3::testing::S3rver::start();
  ASSERT_TRUE(server) << server.error();
  auto saved = post("/api/s3/save", s3_save_body(**server, "bucket-one"));
  ASSERT_EQ(saved["ok"], true) << saved;
  const std::string id = saved["id"];

  // The save did not contact the server, so the connect is the first to find that there is no such
  // bucket.
  auto missing = post("/api/s3/connect", {{"id", id}});
  EXPECT_EQ(missing["ok"], false);
  EXPECT_EQ(missing["missing"], true) << missing;
  // The state works "missing" out from the recorded error, so it can still be read after the
  // connect's own reply.
  EXPECT_EQ(get("/api/s3/state")["missing"], true);
  EXPECT_EQ(post("/api/s3/create-bucket", {{"id", id}}), json::parse(R"({"ok":true})"));
  EXPECT_EQ(post("/api/s3/create-bucket", {{"id", id}}), json::parse(R"({"ok":true})"));  // 409 counts as done
  ASSERT_EQ(post("/api/s3/connect", {{"id", id}})["ok"], true);

  json test = s3_save_body(**server, "bucket-one");
  test["id"] = id;
  test["secret"] = "";
  EXPECT_EQ(post("/api/s3/test", test), json::parse(R"({"ok":true})"));  // the stored secret, same settings

  // The marker lands under the root prefix (s3rver lists a folder holding nothing but a name
  // that starts with "." only beside other keys; the local-folder test lists it directly).
  EXPECT_EQ(post("/api/s3/mkdir", {{"sub", "/docs//new/"}})["ok"], true);
  // The path is the bucket, the root prefix and then docs/new: the leading, doubled and trailing
  // slashes of "/docs//new/" are gone.
  EXPECT_TRUE(fs::exists((*server)->data_dir() / "bucket-one" / "base" / "docs" / "new" / ".keep._S3rver_object"));

  // Uploads: a picked file; an unpicked one is refused.
  const std::string data = s3::testing::random_data(3 * 1024 * 1024 + 17, 7);
  const fs::path local = tmp_.path() / "src" / "a.bin";
  s3::testing::write_file(local, data);
  EXPECT_EQ(post("/api/s3/upload", {{"localPath", local.string()}, {"sub", "docs"}})["error"],
            "refusing to upload a path not chosen via the file picker: " + local.string());
  pick_file(local);
  // The path is trimmed before it is compared with the picked files, and a parallelism of 0 does
  // not keep the upload from running.
  auto started = post("/api/s3/upload", {{"localPath", " " + local.string() + " "}, {"sub", "docs"}, {"parallelism", 0}});
  ASSERT_EQ(started["ok"], true) << started;
  // The first id of this daemon: the refused upload above used up none.
  EXPECT_EQ(started["id"], "t1");
  auto job = wait_job("t1");
  EXPECT_EQ(job["doneMsg"], "Uploaded a.bin") << job;
  // Both figures end at 3 * 1024 * 1024 + 17 = 3145745 bytes.
  EXPECT_EQ(job["done"], data.size());
  EXPECT_EQ(job["total"], data.size());
  EXPECT_EQ(job["label"], "Uploading a.bin");
  auto top = post("/api/s3/list", json::object());
  ASSERT_EQ(top["entries"].size(), 1u) << top;
  // The listing starts below the root prefix, so the name is just "docs", but the key is the full
  // one. A folder has size 0 and no time.
  EXPECT_EQ(top["entries"][0], json::parse(R"({"isDir":true,"key":"base/docs","modified":null,"name":"docs","size":0})"));

  // Renaming a key onto itself keeps it; a real rename moves it.
  EXPECT_EQ(post("/api/s3/rename", {{"from", "base/docs/a.bin"}, {"to", "/base/docs/a.bin/"}})["ok"], true);
  EXPECT_EQ(post("/api/s3/list", {{"prefix", "docs"}})["entries"].size(), 2u);  // new/ and a.bin
  // A rename takes full keys with the root prefix, whereas the prefix of a listing is relative to
  // it.
  EXPECT_EQ(post("/api/s3/rename", {{"from", "base/docs/a.bin"}, {"to", "base/docs/b.bin"}})["ok"], true);
  auto docs = post("/api/s3/list", {{"prefix", "docs"}})["entries"];
  // Two entries and not three: the object was moved, not copied.
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0]["key"], "base/docs/new");
  EXPECT_EQ(docs[1]["key"], "base/docs/b.bin");
  EXPECT_EQ(docs[1]["size"], data.size());
  EXPECT_FALSE(docs[1]["modified"].is_null());

  // Downloads replace an existing file whole; a failed one leaves it as it was.
  const fs::path target = picked_ / "b.bin";
  s3::testing::write_file(target, "old contents");
  // Refused in the reply itself, before a job is started.
  EXPECT_EQ(post("/api/s3/download", {{"name", "b.bin"}, {"key", "base/docs/b.bin"}, {"destDir", unpicked_.string()}})["error"],
            "refusing to save into a folder not chosen via the file picker: " + unpicked_.string());
  auto down = post("/api/s3/download", {{"name", "b.bin"}, {"key", "base/docs/b.bin"}, {"parallelism", 4}});
  ASSERT_EQ(down["ok"], true) << down;
  job = wait_job(down["id"]);
  // The escaped bytes are the UTF-8 arrow between the name and the path.
  EXPECT_EQ(job["doneMsg"], "Saved b.bin \xE2\x86\x92 " + target.string()) << job;
  // One object's download tells its size as its total (from its start: the page shows it with a
  // time left), as a folder's does.
  EXPECT_EQ(job["done"], data.size());
  EXPECT_EQ(job["total"], data.size());
  EXPECT_EQ(s3::testing::read_file(target), data);
  s3::testing::write_file(target, "old contents");
  // The start does not look for the key. It answers with a job id, and the failure shows only in
  // that job's progress.
  auto failing = post("/api/s3/download", {{"name", "b.bin"}, {"key", "base/docs/none.bin"}});
  job = wait_job(failing["id"]);
  EXPECT_FALSE(job["error"].is_null()) << job;
  EXPECT_EQ(s3::testing::read_file(target), "old contents");

  // A recursive download keeps the tree and skips the markers.
  auto tree = post("/api/s3/download", {{"name", "docs"}, {"recursive", true}, {"sub", "docs"}});
  job = wait_job(tree["id"]);
  // The one object is b.bin; the marker in docs/new is neither saved nor counted.
  EXPECT_EQ(job["doneMsg"], "Saved 1 object(s) from docs/ \xE2\x86\x92 " + (picked_ / "docs").string()) << job;
  EXPECT_EQ(s3::testing::read_file(picked_ / "docs" / "b.bin"), data);

  auto probe = post("/api/s3/speedtest", json::object());
  ASSERT_EQ(probe["ok"], true) << probe;
  // 16777216 bytes is 16 * 1024 * 1024, the amount the probe reports having moved.
  EXPECT_EQ(probe["bytes"], 16777216);
  EXPECT_GT(probe["upBps"].get<double>(), 0);
  EXPECT_GT(probe["downBps"].get<double>(), 0);
  auto tuned = post("/api/s3/autotune", json::object());
  ASSERT_EQ(tuned["ok"], true) << tuned;
  ASSERT_EQ(tuned["samples"].size(), 4u);
  EXPECT_EQ(tuned["samples"][3]["parallel"], 8);
  EXPECT_EQ(post("/api/s3/list", json::object())["entries"].size(), 1u);  // no probe object left

  // Deletion: never the whole bucket by an empty folder; a folder with its count.
  EXPECT_EQ(post("/api/s3/disconnect", json::object())["ok"], true);
  json whole = s3_save_body(**server, "bucket-one");
  // Without a root prefix the top of this profile is the bucket itself, so the sub " / ", empty
  // once trimmed, would mean deleting everything in it.
  whole["prefix"] = "";
  auto unscoped = post("/api/s3/save", whole);
  ASSERT_EQ(post("/api/s3/connect", {{"id", unscoped["id"]}})["ok"], true);
  EXPECT_EQ(post("/api/s3/rm", {{"recursive", true}, {"sub", " / "}})["error"], "refusing to delete the whole bucket");
  EXPECT_EQ(post("/api/s3/list", {{"prefix", "base/docs"}})["entries"].size(), 2u);
  // The two objects are b.bin and the marker inside docs/new.
  EXPECT_EQ(post("/api/s3/rm", {{"recursive", true}, {"sub", "base/docs"}}), json::parse(R"({"deleted":2,"ok":true})"));
  EXPECT_EQ(post("/api/s3/list", {{"prefix", "base"}})["entries"].size(), 0u);
}

// A speed probe whose read-back the bucket refuses answers with the store's text and still
// removes the scratch object it wrote.
TEST_F(StorageRoutes, SpeedProbeRemovesItsScratchObjectWhenTheReadBackFails) {
  s3::testing::FakeS3 bucket(s3::testing::FakeS3::unreadable_bucket());
  auto saved = post("/api/s3/save", {{"name", "fake"}, {"provider", "other-s3"}, {"endpoint", bucket.endpoint()},
                                     {"bucket", "bucket"}, {"accessKey", "AK"}, {"secret", "secret"},
                                     {"pathStyle", true}, {"allowHttp", true}, {"prefix", "/base/"}});
  ASSERT_EQ(saved["ok"], true) << saved;
  ASSERT_EQ(post("/api/s3/connect", {{"id", saved["id"]}})["ok"], true);
  // Marks where the probe's requests begin, so the connect's own request is not searched.
  const std::size_t before = bucket.requests().size();
  auto probe = post("/api/s3/speedtest", json::object());
  EXPECT_EQ(probe["ok"], false) << probe;
  EXPECT_NE(probe["error"].get<std::string>().find("AccessDenied"), std::string::npos) << probe;
  const auto [written, removed] = bucket.written_and_removed(before);
  // The scratch object lies under the profile's root prefix. Only the two ends of its name are
  // fixed; the part between them is left open.
  EXPECT_TRUE(written.starts_with("/bucket/base/.nilvo-speedtest-") && written.ends_with(".tmp")) << written;
  EXPECT_EQ(removed, written) << "the scratch object stays in the bucket";
  // The probe's slot is free again.
  EXPECT_EQ(post("/api/s3/speedtest", json::object())["ok"], false);

  // The autotune's scratch object is named the same way and goes as well.
  const std::size_t tuned_from = bucket.requests().size();
  auto tuned = post("/api/s3/autotune", json::object());
  EXPECT_NE(tuned["error"].get<std::string>().find("AccessDenied"), std::string::npos) << tuned;
  const auto [scratch, dropped] = bucket.written_and_removed(tuned_from);
  EXPECT_TRUE(scratch.starts_with("/bucket/base/.nilvo-autotune-") && scratch.ends_with(".tmp")) << scratch;
  EXPECT_EQ(dropped, scratch);
}

// The first request of a new connection asks for one key under the prefix, however many pages
// the bucket's listing would take.
TEST_F(StorageRoutes, AConnectAsksForTheFirstEntryOnly) {
  // Counted in the fake server's handler, apart from the test's own code, hence atomic.
  std::atomic<int> pages{0};
  // Each page holds one key and promises another until page 50. A connect that read the listing to
  // its end would send 50 requests.
  s3::testing::FakeS3 bucket([&](const s3::testing::FakeRequest&) {
    const std::string n = std::to_string(++pages);
    return s3::testing::FakeS3::reply(
        200,
        "<ListBucketResult><Name>bucket</Name><Contents><Key>base/k" + n + "</Key><Size>1</Size></Contents>"
        "<IsTruncated>" + std::string(pages < 50 ? "true" : "false") + "</IsTruncated><NextContinuationToken>n" + n +
            "</NextContinuationToken></ListBucketResult>",
        {{"Content-Type", "application/xml"}});
  });
  auto saved = post("/api/s3/save", {{"name", "big"}, {"provider", "other-s3"}, {"endpoint", bucket.endpoint()},
                                     {"bucket", "bucket"}, {"accessKey", "AK"}, {"secret", "secret"},
                                     {"pathStyle", true}, {"allowHttp", true}, {"prefix", "/base/"}});
  ASSERT_EQ(saved["ok"], true) << saved;
  ASSERT_EQ(post("/api/s3/connect", {{"id", saved["id"]}})["ok"], true);
  const auto requests = bucket.requests();
  // One request in all: the save sends none and the connect sends a single listing.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].target.find("max-keys=1"), std::string::npos) << requests[0].target;
  // The prefix is sent with its closing slash (%2F), so a neighbour such as "base2/" would not
  // count as an entry.
  EXPECT_NE(requests[0].target.find("prefix=base%2F"), std::string::npos) << requests[0].target;
}

// A bucket the provider refuses to create: the status with its reason phrase and the reply body
// without its surrounding white space. A custom endpoint gets no location body whatever the
// region, and the signed host carries the port. Kinds without bucket creation say so.
TEST_F(StorageRoutes, BucketCreationSaysWhyTheProviderRefused) {
  const std::string refusal = "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>";
  s3::testing::FakeS3 bucket([&](const s3::testing::FakeRequest& r) {
    if (r.method == "PUT" && r.target == "/bucket")
      return s3::testing::FakeS3::reply(403, "\n  " + refusal + "\r\n", {{"Content-Type", "application/xml"}});
    // Any request other than the expected PUT gets a 404, and the text compared below would then
    // differ.
    return s3::testing::FakeS3::reply(404, "");
  });
  auto saved = post("/api/s3/save", {{"name", "fake"}, {"provider", "other-s3"}, {"endpoint", bucket.endpoint()},
                                     {"bucket", "bucket"}, {"accessKey", "AK"}, {"secret", "secret"},
                                     {"region", "eu-west-1"}, {"pathStyle", true}, {"allowHttp", true}});
  ASSERT_EQ(saved["ok"], true) << saved;
  // The line breaks and blanks the fake puts around the refusal are not in the text. "missing"
  // stays false, since a refused bucket is not an absent one.
  EXPECT_EQ(post("/api/s3/create-bucket", {{"id", saved["id"]}}),
            json({{"error", "create bucket failed: 403 Forbidden " + refusal}, {"missing", false}, {"ok", false}}));
  const auto requests = bucket.requests();
  // The save sent nothing and the refused creation was not tried again.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.at("host"), "127.0.0.1:" + std::to_string(bucket.port()));
  EXPECT_EQ(requests[0].body, "");
  // The SHA-256 of empty input, in agreement with the empty body.
  EXPECT_EQ(requests[0].headers.at("x-amz-content-sha256"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(post("/api/s3/create-bucket", {{"id", "nope"}})["error"], "no such integration");

  // No answer at all: the client's own text after the step's prefix, nothing between them.
  auto closed = post("/api/s3/save", {{"name", "closed"}, {"provider", "other-s3"}, {"endpoint", "http://127.0.0.1:1"},
                                      {"bucket", "bucket"}, {"accessKey", "AK"}, {"secret", "secret"},
                                      {"pathStyle", true}, {"allowHttp", true}});
  ASSERT_EQ(closed["ok"], true) << closed;
  // Only the beginning is compared, which leaves the rest of the HTTP client's message open.
  const std::string unsent = post("/api/s3/create-bucket", {{"id", closed["id"]}})["error"];
  EXPECT_TRUE(unsent.starts_with("create-bucket request failed: Failed to connect to 127.0.0.1 port 1")) << unsent;
  // An endpoint that cannot be addressed (plain http:// no longer allowed, the saved secret kept):
  // its own text, neither a secret that cannot be read nor a request that failed.
  json plain = {{"id", closed["id"]}, {"name", "closed"}, {"provider", "other-s3"}, {"endpoint", "http://127.0.0.1:1"},
                {"bucket", "bucket"}, {"accessKey", "AK"}, {"secret", ""}, {"pathStyle", true}, {"allowHttp", false}};
  // The save goes through although this endpoint can no longer be used: the address is judged when
  // it is needed, and the blank secret of an update keeps the stored one.
  ASSERT_EQ(post("/api/s3/save", plain)["ok"], true);
  EXPECT_EQ(post("/api/s3/create-bucket", {{"id", closed["id"]}})["error"],
            "endpoint uses http:// but allow_http is not enabled for this profile");

  auto azure = post("/api/s3/save", {{"name", "blob"}, {"provider", "azure-blob"}, {"bucket", "container"},
                                     {"accessKey", "acct"}, {"secret", "a2V5"}});
  ASSERT_EQ(azure["ok"], true) << azure;
  // The escaped bytes are a dash in UTF-8.
  EXPECT_EQ(post("/api/s3/create-bucket", {{"id", azure["id"]}})["error"],
            "creating a AzureBlob container/bucket isn't supported here \xE2\x80\x94 create it in the provider's "
            "console, then connect");
}

TEST_F(StorageRoutes, AzureAndGcsIntegrationsTakeTheSameRoads) {
  auto gcs = s3::testing::GcsFake::start("gcs-bucket");
  ASSERT_TRUE(gcs) << gcs.error();
  ::setenv("NILVO_GCS_TOKEN_URL", (*gcs)->token_url().c_str(), 1);
  // The token address set above must stay in place for the whole flow, so that tokens come from
  // the fake and not from Google.
  short_flow((*gcs)->profile("gcs-bucket"), (*gcs)->service_account_json());
  ::unsetenv("NILVO_GCS_TOKEN_URL");

  auto azurite = s3::testing::Azurite::start();
  ASSERT_TRUE(azurite) << azurite.error();
  ::setenv("NILVO_AZURE_EMULATOR_URL", (*azurite)->endpoint().c_str(), 1);
  const auto profile = (*azurite)->profile("container");
  // Opens the store directly, without the daemon, because the create-bucket route refuses Azure
  // and the container has to exist before the flow uploads into it.
  auto opened = s3::connect_profile(profile, "");
  ASSERT_TRUE(opened) << opened.error();
  // A cast to a reference throws std::bad_cast if the store is of another type, so a wrong
  // provider ends the test here.
  ASSERT_TRUE(dynamic_cast<s3::AzureStore&>(*opened->store).create_container());
  // The secret is empty as in the connect above, which already worked with it.
  short_flow(profile, "");
  ::unsetenv("NILVO_AZURE_EMULATOR_URL");
}

TEST_F(StorageRoutes, UploadsAndDownloadsRunAsJobsThatCanBeCancelled) {
  auto server = s3::testing::S3rver::start();
  ASSERT_TRUE(server) << server.error();
  auto body = s3_save_body(**server, "jobs");
  body["prefix"] = "";
  const std::string id = post("/api/s3/save", body)["id"];
  ASSERT_EQ(post("/api/s3/create-bucket", {{"id", id}})["ok"], true);
  ASSERT_EQ(post("/api/s3/connect", {{"id", id}})["ok"], true);

  // The dialog: every chosen file is its own job; nothing chosen starts none.
  const fs::path one = tmp_.path() / "src" / "one.txt";
  const fs::path two = tmp_.path() / "src" / "two.txt";
  s3::testing::write_file(one, "first");
  s3::testing::write_file(two, "second");
  // This script takes the place of the native file dialog. It prints the answer file, one path to
  // a line, and printing nothing means that nothing was chosen.
  const fs::path dialog = tmp_.path() / "dialog.sh";
  const fs::path answer = tmp_.path() / "answer.txt";
  {
    // The enclosing block closes the stream, so the script is completely written before it is run.
    std::ofstream script(dialog);
    script << "#!/bin/sh\ncat '" << answer.string() << "'\n";
  }
  // The script must be executable for the daemon to start it.
  fs::permissions(dialog, fs::perms::owner_all);
  ::setenv("NILVO_PICKER_CMD", dialog.c_str(), 1);
  s3::testing::write_file(answer, "");
  // A body without a localPath is what makes the route open the dialog.
  EXPECT_EQ(post("/api/s3/upload", {{"sub", "in"}}), json::parse(R"({"cancelled":true,"ok":true})"));
  s3::testing::write_file(answer, one.string() + "\n" + two.string() + "\n");
  auto picked = post("/api/s3/upload", {{"sub", "in"}});
  ::unsetenv("NILVO_PICKER_CMD");
  // Several files are answered with "ids" instead of "id". The cancelled dialog took no number, so
  // they begin at t1.
  ASSERT_EQ(picked["ids"], json::parse(R"(["t1","t2"])")) << picked;
  EXPECT_EQ(wait_job("t1")["doneMsg"], "Uploaded one.txt");
  EXPECT_EQ(wait_job("t2")["doneMsg"], "Uploaded two.txt");
  EXPECT_EQ(post("/api/s3/list", {{"prefix", "in"}})["entries"].size(), 2u);

  // The storage dialog is one of its own: the basket's pick dialog being open does not keep it
  // shut, and while it is open a second storage dialog is refused.
  const fs::path gate = tmp_.path() / "gate";
  {
    std::ofstream script(dialog);
    script << "#!/bin/sh\ntouch '" << (tmp_.path() / "opened").string() << ".'$$\nwhile [ ! -e '" << gate.string()
           << "' ]; do sleep 0.05; done\ncat '" << answer.string() << "'\n";
  }
  // An empty answer, so the dialogs held open below end as cancelled.
  s3::testing::write_file(answer, "");
  // Counts the marker files, one for each dialog process that has started.
  const auto opened = [&] {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(tmp_.path())) n += e.path().filename().string().starts_with("opened.");
    return n;
  };
  // Polls up to 400 times 25 ms, about 10 seconds, and returns the count reached, so a timeout
  // shows up as a wrong number in the assertion.
  const auto until_opened = [&](std::size_t want) {
    for (int i = 0; i < 400 && opened() < want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return opened();
  };
  ::setenv("NILVO_PICKER_CMD", dialog.c_str(), 1);
  // The reply comes only when the dialog closes, so this request and the next one wait on threads
  // of their own.
  auto basket = std::async(std::launch::async, [&] { return daemon_->post("/api/pick", R"({"kind":"files"})"); });
  ASSERT_EQ(until_opened(1), 1u);
  auto storage_dialog = std::async(std::launch::async, [&] { return daemon_->post("/api/s3/upload", R"({"sub":"in"})"); });
  EXPECT_EQ(until_opened(2), 2u) << "the storage dialog waited for the basket's";
  // Sent while the gate is still closed. It has to be refused at once: a request that queued
  // behind the open dialog would never return here.
  EXPECT_EQ(post("/api/s3/upload", {{"sub", "in"}})["error"], "a file dialog is already open — finish or cancel it first");
  // Lets both waiting scripts run to their end.
  s3::testing::write_file(gate, "");
  EXPECT_EQ(storage_dialog.get().body, R"({"cancelled":true,"ok":true})");
  EXPECT_EQ(basket.get().status, 200);
  ::unsetenv("NILVO_PICKER_CMD");

  // A picked folder goes up whole.
  const fs::path tree = tmp_.path() / "tree";
  s3::testing::write_file(tree / "a.txt", "a");
  s3::testing::write_file(tree / "sub" / "b.txt", "bb");
  pick_file(tree);
  // Picking the folder covers the files in it. They go up below the folder's own name, so
  // sub/b.txt becomes up/tree/sub/b.txt.
  auto folder = post("/api/s3/upload", {{"localPath", tree.string()}, {"sub", "up"}});
  EXPECT_EQ(wait_job(folder["id"])["doneMsg"], "Uploaded 2 file(s) from tree/");
  EXPECT_EQ(post("/api/s3/list", {{"prefix", "up/tree/sub"}})["entries"][0]["key"], "up/tree/sub/b.txt");

  // A download cancelled at once leaves the file it would have replaced as it was.
  const std::string big = s3::testing::random_data(48u << 20, 3);
  // 48 << 20 is 50331648 bytes, large enough for the downloads below to be still running when they
  // are cancelled.
  const fs::path big_file = tmp_.path() / "src" / "big.bin";
  s3::testing::write_file(big_file, big);
  pick_file(big_file);
  ASSERT_EQ(wait_job(post("/api/s3/upload", {{"localPath", big_file.string()}})["id"])["doneMsg"], "Uploaded big.bin");
  s3::testing::write_file(picked_ / "big.bin", "keep me");
  auto down = post("/api/s3/download", {{"name", "big.bin"}, {"key", "big.bin"}, {"parallelism", 1}});
  // Goes to another folder, so the two jobs do not share a target, and is left running for
  // cancel-all.
  auto down2 = post("/api/s3/download", {{"name", "big.bin"}, {"key", "big.bin"}, {"destDir", (picked_ / "x").string()}});
  // The id is trimmed, but its case counts: "T1" in the next line does not find t1.
  EXPECT_EQ(post("/api/s3/cancel", {{"id", " " + down["id"].get<std::string>() + " "}}), json::parse(R"({"ok":true})"));
  EXPECT_EQ(post("/api/s3/cancel", {{"id", "T1"}})["error"], "no such transfer");
  // Only the second download is left to count: the uploads have ended and the first download is
  // already cancelled.
  EXPECT_EQ(post("/api/s3/cancel-all", json::object()), json::parse(R"({"cancelled":1,"ok":true})"));
  // A cancel is answered before the job has wound down, so both get two seconds before their state
  // is read.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const json progress = get("/api/s3/progress");
  for (const auto& t : progress["transfers"]) {
    // Jobs that had already ended must not be marked as cancelled by cancel-all.
    if (t["id"] != down["id"] && t["id"] != down2["id"]) {
      EXPECT_EQ(t["cancelled"], false) << t;
      continue;
    }
    // A cancelled job ends with neither a message nor an error, and an etaMs of -1 stands for no
    // estimate.
    EXPECT_EQ(t["active"], false) << t;
    EXPECT_EQ(t["cancelled"], true) << t;
    EXPECT_TRUE(t["doneMsg"].is_null()) << t;
    EXPECT_TRUE(t["error"].is_null()) << t;
    EXPECT_EQ(t["etaMs"], -1);
  }
  EXPECT_EQ(s3::testing::read_file(picked_ / "big.bin"), "keep me");

  // One object's download tells its total while it runs (the page shows it with a time left), as
  // a folder's does once listed. The job's figures follow its bytes every 100 ms: a download that
  // ended before it was seen moving is asked for again.
  int seen = 0;
  for (int attempt = 0; attempt < 5 && seen == 0; ++attempt) {
    auto sized = post("/api/s3/download", {{"name", "big-copy.bin"}, {"key", "big.bin"}, {"parallelism", 1}});
    for (bool ended = false; !ended;) {
      const json progress = get("/api/s3/progress");
      for (const auto& t : progress["transfers"]) {
        if (t["id"] != sized["id"]) continue;
        ended = !t["active"].get<bool>();
        // Only a sample with bytes done and the job still active shows a download in motion;
        // others are not counted.
        if (ended || t["done"].get<std::uint64_t>() == 0) continue;
        ++seen;
        EXPECT_EQ(t["total"], big.size()) << t;
        // The first samples may have no measured rate yet, and then no estimate is expected.
        if (t["bytesPerSec"].get<double>() > 0) {
          EXPECT_GE(t["etaMs"].get<std::int64_t>(), 0) << t;  // a time left once a rate is measured
        }
      }
      // 5 ms is well below the 100 ms at which the figures change, so a short download is still
      // likely to be seen moving.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  EXPECT_GT(seen, 0) << "the download was never seen moving";
  // Each attempt above polls until its job has ended, so the copy is complete here.
  EXPECT_EQ(s3::testing::read_file(picked_ / "big-copy.bin"), big);
  EXPECT_EQ(post("/api/s3/cancel", {{"id", "t1"}}), json::parse(R"({"ok":true})"));  // ended: left as it was
  EXPECT_EQ(wait_job("t1")["doneMsg"], "Uploaded one.txt");
}

TEST_F(StorageRoutes, ConnectCanBeCancelledWhileTheStorageDoesNotAnswer) {
  // A listener that never accepts: the connect's first request waits.
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 from the initialisation, which lets the system choose a free one;
  // getsockname reads it back below.
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening is enough for the system to complete incoming TCP connections without an accept, so
  // the client connects, sends its request and then waits for an answer.
  ASSERT_EQ(::listen(silent, 16), 0);
  socklen_t len = sizeof addr;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
  json body = {{"name", "mute"}, {"provider", "minio"}, {"bucket", "bucket"}, {"secret", "s"}, {"accessKey", "a"},
               {"endpoint", "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port))}, {"allowHttp", true},
               {"pathStyle", true}};
  const std::string id = post("/api/s3/save", body)["id"];
  // This request hangs until the cancel, so it is sent from another thread.
  auto connecting = std::async(std::launch::async, [&] { return daemon_->post("/api/s3/connect", json({{"id", id}}).dump()); });
  json state = json::object();
  // Waits up to 200 times 20 ms, about 4 seconds, for the attempt to show up, since a cancel sent
  // earlier would find nothing pending. The default in value() covers the first pass, when the
  // object is still empty.
  for (int i = 0; i < 200 && !state.value("connecting", false); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    state = get("/api/s3/state");
  }
  EXPECT_EQ(state["connectingId"], id) << state;
  EXPECT_TRUE(state["connectedId"].is_null());
  EXPECT_EQ(post("/api/s3/connect-cancel", json::object()), json::parse(R"({"cancelled":true,"ok":true})"));
  // Returns although the storage has not answered: the cancel alone releases the connect's reply.
  auto answered = connecting.get();
  EXPECT_EQ(answered.body, R"({"cancelled":true,"ok":false})");
  EXPECT_EQ(get("/api/s3/state"),
            json::parse(R"({"connectedId":null,"connecting":false,"connectingId":null,"error":null,"missing":false})"));
  ::close(silent);  // the waiting request fails now; its outcome is stale and recorded nowhere
  // Leaves time for the late failure to arrive. Checked sooner, a wrongly recorded error could go
  // unnoticed.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(get("/api/s3/state")["error"].is_null());
}

TEST_F(StorageRoutes, GoogleDriveSignsInThroughTheDaemonAndConnects) {
  EXPECT_EQ(get("/api/s3/gdrive-status"), json::parse(R"({"email":null,"error":null,"ready":false,"running":false})"));
  auto unconfigured = post("/api/s3/gdrive-start", json::object());
  EXPECT_EQ(unconfigured["ok"], false);
  // The message names the variable that has to be set.
  EXPECT_NE(unconfigured["error"].get<std::string>().find("NILVO_GDRIVE_CLIENT_ID"), std::string::npos) << unconfigured;

  auto fake = drive::testing::DriveFake::start();
  ASSERT_TRUE(fake) << fake.error();
  // Set while the daemon is already running, which works because the Drive client's settings are
  // read when they are needed.
  for (const auto& [name, value] : (*fake)->env()) ::setenv(name.c_str(), value.c_str(), 1);
  // The browser follows the authorization URL; the slot's state once the task has ended.
  auto sign_in = [&](const std::string& url) {
    // curl acts as the browser: it follows the redirect from the authorization page back to the
    // waiting sign-in, with limits on redirects and time so that a broken loop ends.
    auto browser = testkit::spawn_child({"curl", "-sS", "-L", "--max-redirs", "3", "--max-time", "20", url});
    EXPECT_TRUE(browser) << browser.error();
    if (browser) (void)(*browser)->wait(std::chrono::seconds(20));
    json status;
    // Allows up to 200 times 50 ms, about 10 seconds, for the sign-in task to finish after curl
    // has ended.
    for (int i = 0; i < 200; ++i) {
      status = get("/api/s3/gdrive-status");
      if (!status["running"].get<bool>()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // If curl could not be started the page is empty, and the caller's checks still have something
    // to compare.
    return std::make_pair(browser ? (*browser)->out() : std::string(), status);
  };

  (*fake)->control("failToken=1");
  auto refused = post("/api/s3/gdrive-start", json::object());
  ASSERT_EQ(refused["ok"], true) << refused;
  auto [refused_page, refused_status] = sign_in(refused["authUrl"]);
  // The page must not announce success when the token exchange has failed.
  EXPECT_EQ(refused_page.find("Google Drive is connected"), std::string::npos) << refused_page;
  EXPECT_EQ(refused_status["ready"], false);
  EXPECT_EQ(refused_status["error"].get<std::string>().rfind("Google token exchange", 0), 0u) << refused_status;
  (*fake)->control("failToken=0");

  // A second start replaces the first: only the newer listener answers.
  auto first = post("/api/s3/gdrive-start", json::object());
  auto started = post("/api/s3/gdrive-start", json::object());
  ASSERT_EQ(started["ok"], true) << started;
  // Stopping the first task must not clear this: the slot now belongs to the second start.
  EXPECT_EQ(get("/api/s3/gdrive-status")["running"], true);
  // These options throw the page away and leave only the HTTP status code as output, which is
  // compared below.
  auto stale = testkit::spawn_child({"curl", "-sS", "--max-time", "5", "-o", "/dev/null", "-w", "%{http_code}",
                                     first["authUrl"].get<std::string>()});
  auto [page, status] = sign_in(started["authUrl"]);
  EXPECT_NE(page.find("Google Drive is connected"), std::string::npos) << page;
  if (stale) {
    (void)(*stale)->wait(std::chrono::seconds(10));
    EXPECT_NE((*stale)->out(), "200");
  }
  ASSERT_EQ(status, json::parse(R"({"email":"drive-user@example.test","error":null,"ready":true,"running":false})"));

  // The bucket is blank and no account or secret is sent: the handler sets the first and takes the
  // other two from the sign-in.
  json body = {{"name", "my drive"}, {"provider", "google-drive"}, {"bucket", ""}};
  auto saved = post("/api/s3/save", body);
  ASSERT_EQ(saved["ok"], true) << saved;
  // The save before used up the token, so a second new profile needs a new sign-in.
  EXPECT_EQ(post("/api/s3/save", body)["error"], "Sign in with Google first.");
  // "ready" has gone back to false with the token dropped, while the email stays.
  EXPECT_EQ(get("/api/s3/gdrive-status"),
            json::parse(R"({"email":"drive-user@example.test","error":null,"ready":false,"running":false})"));
  auto listed = daemon_->get("/api/s3/profiles");
  auto profile = json::parse(listed.body)["profiles"][0];
  EXPECT_EQ(profile["bucket"], "Google Drive");
  EXPECT_EQ(profile["accessKey"], "drive-user@example.test");
  EXPECT_EQ(profile["family"], "drive");

  ASSERT_EQ(post("/api/s3/connect", {{"id", saved["id"]}})["ok"], true);
  EXPECT_EQ(post("/api/s3/mkdir", {{"sub", "Docs"}})["ok"], true);
  // Drive's files are the user's: a ".keep" is listed, a file may share a folder's name, and
  // every entry carries its time.
  for (const char* name : {".keep", "Docs"}) {
    const fs::path local = tmp_.path() / "drive-src" / name;
    s3::testing::write_file(local, name);
    pick_file(local);
    auto up = post("/api/s3/upload", {{"localPath", local.string()}});
    ASSERT_EQ(wait_job(up["id"])["doneMsg"], std::string("Uploaded ") + name);
  }
  auto top = post("/api/s3/list", json::object())["entries"];
  ASSERT_EQ(top.size(), 3u) << top;
  // The folder comes first, then the files by name, so the first and the last entry share a name
  // and differ in isDir.
  EXPECT_EQ(top[0]["name"], "Docs");
  EXPECT_EQ(top[0]["isDir"], true);
  EXPECT_EQ(top[1]["name"], ".keep");
  EXPECT_EQ(top[2]["name"], "Docs");
  EXPECT_EQ(top[2]["isDir"], false);
  for (const auto& entry : top) {
    ASSERT_TRUE(entry["modified"].is_number()) << entry;
    // Within 300 of the current time in seconds, so a value in milliseconds would fail.
    EXPECT_NEAR(entry["modified"].get<double>(), static_cast<double>(std::time(nullptr)), 300) << entry;
  }
  EXPECT_EQ(post("/api/s3/rm", {{"recursive", true}, {"sub", "/"}})["error"], "refusing to delete the Drive root");
  // The slashes are trimmed before the search, so the message says just "Nope". In the next line
  // nothing is left, and the empty name must not stand for the root.
  EXPECT_EQ(post("/api/s3/rm", {{"key", "/Nope/"}})["error"], "no such file in Drive: Nope");
  EXPECT_EQ(post("/api/s3/rm", {{"key", "//"}})["error"], "no such file in Drive: ");
  // The folder goes, the file of its name stays.
  EXPECT_EQ(post("/api/s3/rm", {{"recursive", true}, {"sub", "Docs"}}), json::parse(R"({"deleted":0,"ok":true})"));
  // The count above was 0 because both uploads went to the root and the folder held no files.
  top = post("/api/s3/list", json::object())["entries"];
  ASSERT_EQ(top.size(), 2u) << top;
  EXPECT_EQ(top[1]["name"], "Docs");
  EXPECT_EQ(top[1]["isDir"], false);

  // The reset also clears the email, which the save had left in place.
  daemon_->state().account->reset_storage_connection();
  EXPECT_EQ(get("/api/s3/gdrive-status"), json::parse(R"({"email":null,"error":null,"ready":false,"running":false})"));
  // The fake may set variables that TearDown does not know by name, so they are removed here.
  for (const auto& [name, value] : (*fake)->env()) ::unsetenv(name.c_str());
}

}  // namespace
}  // namespace nilvo::webd

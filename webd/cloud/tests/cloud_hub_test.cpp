// The hosted-cloud routes of a user's nilvod against a real hub: `nilvod --embed-signal` with
// its objects in a folder and its accounting in a real PostgreSQL, the user signed in through a
// real OpenID provider, files chosen through a stand-in dialog. One walk in the order a user
// meets the routes: status, folders, uploads (a conflict confirmed once), downloads byte for
// byte (ask, keep both, replace, a failed replace that keeps the old file, a folder), renames
// and deletions, share links, a cancelled upload, a quota refusal, the speed test with its
// phases.
#include "pg/testing/temp_cluster.hpp"
#include "webd/tests/support/live_daemon.hpp"
#include "tests/e2e/signed_in_hub.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <fstream>
#include <optional>
#include <thread>

namespace nilvo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// The user's own daemon, pointed at the hub, its dialog printing what `choice` holds.
struct UserDaemon {
  std::unique_ptr<webd::testing::DaemonProcess> proc;
  unsigned short port = 0;
  std::string token, csrf;
  fs::path choice;

  UserDaemon(const testkit::EnvList& who, const std::string& hub, const fs::path& dir) {
    choice = dir / "choice.txt";
    const fs::path dialog = dir / "dialog.sh";
    write_file(dialog, "#!/bin/sh\ncat '" + choice.string() + "'\n");
    fs::permissions(dialog, fs::perms::owner_all);
    fs::create_directories(dir / "run");
    std::map<std::string, std::optional<std::string>> env(who.begin(), who.end());
    env["NILVO_PICKER_CMD"] = dialog.string();
    env["NILVO_WEBD_TOKEN"] = std::nullopt;
    env["NILVO_BROWSER_CMD"] = "none";
    env["XDG_RUNTIME_DIR"] = (dir / "run").string();
    proc = std::make_unique<webd::testing::DaemonProcess>(
        std::vector<std::string>{"--addr", "127.0.0.1:0", "--signal", hub, "--no-open"}, env);
    const auto entry = webd::testing::wait_entry(*proc);
    if (entry.port == 0) return;
    port = entry.port;
    token = entry.token;
    auto [status, body] = webd::testing::http_get(port, "/api/csrf", {{"x-nilvo-token", token}});
    if (status == 200) csrf = Json::parse(body).at("csrf");
  }

  Json get(const std::string& target) const {
    auto [status, body] = webd::testing::http_get(port, target, {{"x-nilvo-token", token}});
    EXPECT_EQ(status, 200) << target << ": " << body;
    return status == 200 ? Json::parse(body) : Json();
  }
  Json post(const std::string& target, const Json& body) const {
    auto [status, text] = webd::testing::http_post(
        port, target, {{"x-nilvo-token", token}, {"x-nilvo-csrf", csrf}, {"content-type", "application/json"}},
        body.dump());
    EXPECT_EQ(status, 200) << target << ": " << text;
    return status == 200 ? Json::parse(text) : Json();
  }
  // The dialog's next choice.
  void choose(const std::vector<fs::path>& paths) const {
    std::string lines;
    for (const auto& p : paths) lines += p.string() + "\n";
    write_file(choice, lines);
  }
  // The job `id` once it has ended (null when it did not within the limit).
  Json ended(const std::string& id, std::chrono::seconds limit = 120s) const {
    Json found;
    wait_until(
        [&] {
          const Json progress = get("/api/cloud/progress");
          for (const auto& t : progress["transfers"]) {
            if (t["id"] == id && t["active"] == false) found = t;
          }
          return !found.is_null();
        },
        limit);
    return found;
  }
};

class CloudHub : public SignedInHub {
 protected:
  // The user daemon's local speed-test folders (its process id is the first number).
  std::vector<fs::path> scratch_folders() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("nilvo-cloud-st-" + std::to_string(daemon_pid_) + "-")) out.push_back(e.path());
    }
    return out;
  }
  long daemon_pid_ = 0;
};

TEST_F(CloudHub, StatusFilesTransfersSharesCancelAndSpeedTest) {
  NILVO_PG_CLUSTER_OR_SKIP(cluster);
  start_hub(cluster.url());
  ASSERT_TRUE(hub_);
  const fs::path home = dir_ / "alice-daemon";
  fs::create_directories(home);

  {  // signed out: the status says so
    UserDaemon out(env("alice"), hub_url_, home);
    ASSERT_FALSE(out.csrf.empty()) << ::testing::PrintToString(out.proc->lines());
    auto st = out.get("/api/cloud/status");
    EXPECT_EQ(st["ok"], false);
    EXPECT_EQ(st["signedOut"], true);
  }
  login("alice");
  UserDaemon d(env("alice"), hub_url_, home);
  ASSERT_FALSE(d.csrf.empty()) << ::testing::PrintToString(d.proc->lines());
  daemon_pid_ = d.proc->pid();

  // --- status ---
  auto st = d.get("/api/cloud/status");
  ASSERT_EQ(st["ok"], true) << st;
  EXPECT_EQ(st["plan"], "premium");
  EXPECT_EQ(st["limits"]["storageBytes"], 419430400);
  EXPECT_EQ(st["protocol"], "HTTP \xC2\xB7 HTTP/1.1 [http1]");
  EXPECT_EQ(st["httpMode"], "http1");
  EXPECT_EQ(st["speedtest"], nullptr);

  // --- uploads: two files, then one of them again (asked once), then a folder ---
  const fs::path local = home / "local";
  const std::string a = random_bytes(300 * 1024, 1), b = random_bytes(3 * 1024 * 1024 + 7, 2);
  write_file(local / "a.txt", a);
  write_file(local / "b.bin", b);
  EXPECT_EQ(d.post("/api/cloud/mkdir", {{"path", "docs"}}), (Json{{"ok", true}}));
  d.choose({local / "a.txt", local / "b.bin"});
  auto up = d.post("/api/cloud/upload", {{"path", "docs"}});
  ASSERT_EQ(up["ok"], true) << up;
  ASSERT_EQ(up["ids"].size(), 2u) << up;
  for (const auto& id : up["ids"]) {
    auto job = d.ended(id);
    EXPECT_EQ(job["error"], nullptr) << job;
    EXPECT_TRUE(job["doneMsg"].get<std::string>().starts_with("Uploaded ")) << job;
    EXPECT_EQ(job["uploading"], true);
  }
  d.choose({local / "a.txt"});
  auto again = d.post("/api/cloud/upload", {{"path", "/docs/"}});
  ASSERT_EQ(again["needsConfirm"], true) << again;
  EXPECT_EQ(again["conflicts"][0]["name"], "a.txt");
  EXPECT_EQ(again["conflicts"][0]["size"], a.size());
  const auto confirm = Json{{"token", again["confirmToken"]}};
  auto confirmed = d.post("/api/cloud/upload-confirm", confirm);
  ASSERT_EQ(confirmed["ids"].size(), 1u) << confirmed;
  EXPECT_EQ(d.ended(confirmed["ids"][0])["error"], nullptr);
  EXPECT_EQ(d.post("/api/cloud/upload-confirm", confirm)["error"], "nothing to confirm (expired)");

  write_file(local / "photos" / "x.jpg", "x-bytes");
  write_file(local / "photos" / "y" / "z.jpg", random_bytes(70000, 3));
  d.choose({local / "photos"});
  auto folder = d.post("/api/cloud/upload", {{"path", "trip"}, {"folder", true}});
  ASSERT_EQ(folder["ids"].size(), 1u) << folder;
  auto folder_job = d.ended(folder["ids"][0]);
  EXPECT_TRUE(folder_job["doneMsg"].get<std::string>().starts_with("Uploaded 2 file(s) from photos/")) << folder_job;
  EXPECT_EQ(folder_job["label"], "Uploading photos/");
  auto listing = d.post("/api/cloud/list", {{"path", "trip/photos"}});
  ASSERT_EQ(listing["ok"], true) << listing;
  EXPECT_EQ(listing["entries"].size(), 2u) << listing;

  // --- downloads into a picked folder ---
  const fs::path dest = home / "received";
  fs::create_directories(dest);
  d.choose({dest});
  ASSERT_EQ(d.post("/api/pick", {{"kind", "folders"}})["items"].size(), 1u);
  const auto download = [&](Json req) {
    req["destDir"] = dest.string();
    return d.post("/api/cloud/download", req);
  };
  auto first = download({{"path", "docs/a.txt"}, {"name", "a.txt"}});
  ASSERT_EQ(first["ok"], true) << first;
  EXPECT_TRUE(d.ended(first["id"])["doneMsg"].get<std::string>().starts_with("Saved a.txt \xE2\x86\x92 "));
  EXPECT_EQ(read_file(dest / "a.txt"), a);
  auto ask = download({{"path", "docs/a.txt"}, {"name", "a.txt"}, {"mode", "Replace"}});
  EXPECT_EQ(ask, (Json{{"name", "a.txt"}, {"needsConfirm", true}, {"ok", true}, {"size", a.size()}}));
  auto both = download({{"path", "docs/a.txt"}, {"name", "a.txt"}, {"mode", "keepboth"}});
  EXPECT_EQ(d.ended(both["id"])["error"], nullptr);
  EXPECT_EQ(read_file(dest / "a (1).txt"), a);
  write_file(dest / "a.txt", "old");
  auto replace = download({{"path", "docs/b.bin"}, {"name", "a.txt"}, {"mode", "replace"}});
  EXPECT_EQ(d.ended(replace["id"])["error"], nullptr);
  EXPECT_EQ(read_file(dest / "a.txt"), b);
  // A replace that fails leaves the file as it was, and no temporary file.
  auto failing = download({{"path", "docs/missing.txt"}, {"name", "a.txt"}, {"mode", "replace"}});
  EXPECT_NE(d.ended(failing["id"])["error"], nullptr);
  EXPECT_EQ(read_file(dest / "a.txt"), b);
  auto folder_down = download({{"path", "trip/photos"}, {"name", "photos"}, {"dir", true}});
  auto folder_done = d.ended(folder_down["id"]);
  EXPECT_TRUE(folder_done["doneMsg"].get<std::string>().starts_with("Saved 2 file(s) from photos/ \xE2\x86\x92 "))
      << folder_done;
  EXPECT_EQ(read_file(dest / "photos" / "x.jpg"), "x-bytes");
  EXPECT_EQ(read_file(dest / "photos" / "y" / "z.jpg"), read_file(local / "photos" / "y" / "z.jpg"));
  for (const auto& e : fs::recursive_directory_iterator(dest)) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".nilvo-part")) << e.path();
  }

  // --- rename, delete ---
  EXPECT_EQ(d.post("/api/cloud/rename", {{"from", "docs/b.bin"}, {"to", "docs/c.bin"}})["ok"], true);
  EXPECT_EQ(d.post("/api/cloud/rm", {{"path", "docs/c.bin"}})["ok"], true);
  EXPECT_EQ(d.post("/api/cloud/rm", {{"path", "trip"}, {"dir", true}})["ok"], true);
  auto root = d.post("/api/cloud/list", Json::object());
  std::vector<std::string> names;
  for (const auto& e : root["entries"]) names.push_back(e["name"]);
  EXPECT_EQ(names, std::vector<std::string>{"docs"}) << root;
  auto docs = d.post("/api/cloud/list", {{"path", "docs"}});
  ASSERT_EQ(docs["entries"].size(), 1u) << docs;
  EXPECT_EQ(docs["entries"][0]["name"], "a.txt");

  // --- share links ---
  auto share = d.post("/api/cloud/share", {{"path", "docs/a.txt"}, {"password", "pw"}, {"expiresSecs", 3600},
                                           {"maxDownloads", 3}});
  ASSERT_EQ(share["ok"], true) << share;
  const std::string share_token = share["token"];
  const auto find_share = [&] {
    const Json all = d.get("/api/cloud/shares");
    for (const auto& s : all["shares"]) {
      if (s["token"] == share_token) return s;
    }
    return Json();
  };
  auto listed = find_share();
  EXPECT_EQ(listed["hasPassword"], true) << listed;
  EXPECT_EQ(listed["maxDownloads"], 3);
  EXPECT_EQ(listed["path"], "docs/a.txt");
  EXPECT_EQ(d.post("/api/cloud/share-update", {{"token", share_token}, {"password", ""}, {"maxDownloads", 0}})["ok"],
            true);
  listed = find_share();
  EXPECT_EQ(listed["hasPassword"], false) << listed;
  EXPECT_EQ(listed["maxDownloads"], nullptr);
  EXPECT_EQ(d.post("/api/cloud/share-revoke", {{"token", share_token}})["ok"], true);
  listed = find_share();
  EXPECT_TRUE(listed.is_null() || listed["revoked"] == true) << listed;

  // --- a cancelled upload ---
  write_file(local / "big.bin", std::string(200ull * 1024 * 1024, 'z'));
  d.choose({local / "big.bin"});
  auto big = d.post("/api/cloud/upload", Json::object());
  ASSERT_EQ(big["ids"].size(), 1u) << big;
  EXPECT_EQ(d.post("/api/cloud/cancel", {{"id", " " + big["ids"][0].get<std::string>() + " "}}), (Json{{"ok", true}}));
  auto cancelled = d.ended(big["ids"][0]);
  EXPECT_EQ(cancelled["cancelled"], true) << cancelled;
  EXPECT_EQ(cancelled["error"], nullptr);
  EXPECT_EQ(cancelled["doneMsg"], nullptr);
  std::this_thread::sleep_for(2s);
  auto later = d.ended(big["ids"][0]);  // its task stopped: it neither finished the job nor the upload
  EXPECT_EQ(later["cancelled"], true) << later;
  EXPECT_EQ(later["doneMsg"], nullptr) << later;
  const Json top = d.post("/api/cloud/list", Json::object());
  for (const auto& e : top["entries"]) EXPECT_NE(e["name"], "big.bin");

  // --- a file over the plan's storage: the job ends with the quota's text ---
  {
    std::ofstream(local / "huge.bin").close();
    fs::resize_file(local / "huge.bin", 450ull * 1024 * 1024);  // sparse
    d.choose({local / "huge.bin"});
    auto huge = d.post("/api/cloud/upload", Json::object());
    ASSERT_EQ(huge["ids"].size(), 1u) << huge;
    auto refused = d.ended(huge["ids"][0]);
    EXPECT_TRUE(refused["error"].is_string() && refused["error"].get<std::string>().starts_with("storage quota exceeded ("))
        << refused;
    fs::remove(local / "huge.bin");
  }

  // --- the speed test: its phases on the events stream, its record in the status ---
  webd::testing::EventsClient events(d.port, {{"x-nilvo-token", d.token}, {"host", "127.0.0.1:" + std::to_string(d.port)}});
  ASSERT_EQ(events.status(), 101) << events.refusal();
  Json result;
  std::thread run([&] { result = d.post("/api/cloud/speedtest", Json::object()); });
  std::vector<std::string> phases;
  while (phases.size() < 4) {
    auto frame = events.next(120000);
    if (!frame) break;
    auto e = Json::parse(*frame);
    if (e.value("state", "") == "cloudStPhase") phases.push_back(e["fileName"]);
  }
  run.join();
  EXPECT_EQ(phases, (std::vector<std::string>{"up1", "upn", "dn1", "dnn"}));
  ASSERT_EQ(result["ok"], true) << result;
  EXPECT_EQ(result["stored"], true);
  EXPECT_EQ(result["parallel"], 4);
  auto with_record = d.get("/api/cloud/status");
  EXPECT_TRUE(scratch_folders().empty());
  EXPECT_EQ(with_record["speedtest"]["singleUp"], result["singleUp"]) << with_record;
  EXPECT_EQ(d.post("/api/cloud/speedtest-forget", Json::object()), (Json{{"ok", true}}));
  EXPECT_EQ(d.get("/api/cloud/status")["speedtest"], nullptr);

  // A run whose request is dropped (the page closed its dialog) removes its local scratch folder:
  // the run goes on to its end and cleans up as always.
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), d.port});
    const std::string request = "POST /api/cloud/speedtest HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(d.port) +
                                "\r\nx-nilvo-token: " + d.token + "\r\nx-nilvo-csrf: " + d.csrf +
                                "\r\ncontent-type: application/json\r\ncontent-length: 2\r\n\r\n{}";
    boost::asio::write(socket, boost::asio::buffer(request));
    std::optional<std::string> frame;
    while ((frame = events.next(60000)) && Json::parse(*frame).value("fileName", "") != "up1") {
    }
    ASSERT_TRUE(frame) << "no up1 phase";
    EXPECT_TRUE(wait_until([&] { return !scratch_folders().empty(); }, 10s));
  }
  EXPECT_TRUE(wait_until([&] { return scratch_folders().empty(); }, 20s)) << ::testing::PrintToString(scratch_folders());

  // A record that cannot be saved (the state file's place is taken by a folder) is not claimed as
  // stored, and the status shows none.
  std::optional<fs::path> state_file;
  for (const auto& [name, value] : env("alice")) {
    if (name != "NILVO_CONFIG_ROOT") continue;
    for (const auto& e : fs::recursive_directory_iterator(value)) {
      if (e.path().filename() == "cloud_uploads.json") state_file = e.path();
    }
  }
  ASSERT_TRUE(state_file) << "the state file the first run wrote";
  fs::remove(*state_file);
  fs::create_directory(*state_file);
  auto unsaved = d.post("/api/cloud/speedtest", Json::object());
  ASSERT_EQ(unsaved["ok"], true) << unsaved;
  EXPECT_EQ(unsaved["stored"], false);
  EXPECT_EQ(d.get("/api/cloud/status")["speedtest"], nullptr);
  fs::remove(*state_file);
}

}  // namespace
}  // namespace nilvo::e2e

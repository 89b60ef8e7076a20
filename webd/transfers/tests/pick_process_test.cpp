// The picker, the drop upload and the basket's guard through a running nilvod, driven with curl:
// a stand-in dialog's choice and a dropped file both pass the guard of POST /api/host/add (no
// basket: 404), an unchosen path does not (403), and the staged file is gone after a restart.
#include "core/atomic_file.hpp"
#include "webd/tests/support/daemon_process.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>

namespace nilvo::webd {
namespace {

namespace fs = std::filesystem;
using testing::DaemonProcess;
using testing::TempDir;

// A status of 0 means no HTTP answer was read: the command did not start, or its output held no
// status line.
struct Curl {
  int status = 0;
  std::string body;
};

// One curl request; `data` is sent as the body from a file.
Curl curl(const std::string& url, const std::vector<std::string>& headers, const fs::path& data) {
  // curl itself expands the escaped \n, so the output is the body, a newline and the status code.
  // Headers, file path and URL stand in single quotes for the shell and must not contain one.
  std::string cmd = "curl -s -o - -w '\\n%{http_code}' -X POST";
  for (const auto& h : headers) cmd += " -H '" + h + "'";
  cmd += " --data-binary @'" + data.string() + "' '" + url + "'";
  Curl out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  // Appending by count keeps zero bytes that a C string would cut off.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.body.append(buf, n);
  ::pclose(p);
  // The search runs from the end because the body may hold newlines of its own. For "ok\n200" the
  // newline is at 2, the status reads 200 and the body shrinks to "ok".
  const auto nl = out.body.rfind('\n');
  if (nl == std::string::npos) return out;
  out.status = std::atoi(out.body.c_str() + nl + 1);
  out.body.resize(nl);
  return out;
}

// A running daemon with what its requests need. The constructor waits for the daemon's entry and
// then fetches the CSRF token; if either step fails, csrf stays empty, which the test checks
// before posting.
struct Daemon {
  std::unique_ptr<DaemonProcess> proc;
  std::string base, token, csrf;
  Daemon(const TempDir& t, const fs::path& fake) {
    // Port 0 lets the system choose a free port, so the real one is known only from the entry. The
    // folders all lie under t, so a second Daemon built on the same t finds the state the first
    // one left.
    proc = std::make_unique<DaemonProcess>(
        std::vector<std::string>{"--addr", "127.0.0.1:0", "--signal", "ws://127.0.0.1:1/ws", "--no-open"},
        std::map<std::string, std::optional<std::string>>{{"NILVO_CONFIG_ROOT", (t.path / "cfg").string()},
                                                          {"HOME", (t.path / "home").string()},
                                                          {"XDG_RUNTIME_DIR", (t.path / "run").string()},
                                                          {"NILVO_KEYCHAIN_DIR", (t.path / "keys").string()},
                                                          {"NILVO_BROWSER_CMD", "none"},
                                                          {"NILVO_PICKER_CMD", fake.string()},
                                                          {"NILVO_WEBD_TOKEN", std::nullopt},
                                                          {"NILVO_WORKER_THREADS", "2"}});
    const auto entry = testing::wait_entry(*proc);
    if (entry.port == 0) return;
    base = "http://127.0.0.1:" + std::to_string(entry.port);
    token = entry.token;
    auto [status, body] = testing::http_get(testing::port_after(base, "http://"), "/api/csrf", {{"x-nilvo-token", token}});
    if (status == 200) csrf = nlohmann::json::parse(body).at("csrf");
  }
  Curl post(const std::string& target, const fs::path& body, const std::string& type = "application/json") const {
    return curl(base + target, {"x-nilvo-token: " + token, "x-nilvo-csrf: " + csrf, "content-type: " + type}, body);
  }
};

TEST(PickProcess, PickDropAndGuard) {
  TempDir t;
  fs::create_directories(t.path / "home");
  fs::create_directories(t.path / "run");
  const fs::path chosen = t.path / "home" / "report.pdf", other = t.path / "home" / "other.txt";
  std::ofstream(chosen) << "pdf";
  std::ofstream(other) << "x";
  const fs::path fake = t.path / "pick.sh";
  std::ofstream(fake) << "#!/bin/sh\necho '" << chosen.string() << "'\n";
  fs::permissions(fake, fs::perms::owner_all);
  const auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(t.path / name) << text;
    return t.path / name;
  };

  // Declared outside the block so the path outlives the first daemon and can be checked again
  // after the second has started.
  fs::path staged;
  {
    Daemon d(t, fake);
    ASSERT_FALSE(d.csrf.empty()) << ::testing::PrintToString(d.proc->lines());
    auto picked = d.post("/api/pick", write("pick.json", R"({"kind":"files"})"));
    ASSERT_EQ(picked.status, 200) << picked.body;
    EXPECT_EQ(nlohmann::json::parse(picked.body).at("items").at(0).at("path"), chosen.string());

    auto dropped = d.post("/api/host/upload?name=dropped%20file.bin", write("drop.bin", "dropped bytes"),
                          "application/octet-stream");
    ASSERT_EQ(dropped.status, 200) << dropped.body;
    staged = nlohmann::json::parse(dropped.body).at("items").at(0).at("path").get<std::string>();
    EXPECT_EQ(*core::read_file_text(staged), "dropped bytes");

    // Here 404 is the passing result: the path got through the guard and only the transfer "none"
    // was not found. The other file lies in the same folder as the chosen one, so its 403 shows
    // that picking a file does not admit its neighbours.
    struct Case {
      fs::path path;
      int status;
    } cases[] = {{chosen, 404}, {staged, 404}, {other, 403}};
    for (const auto& c : cases) {
      auto r = d.post("/api/host/add", write("add.json", nlohmann::json{{"transferId", "none"}, {"paths", {c.path.string()}}}.dump()));
      EXPECT_EQ(r.status, c.status) << c.path << ": " << r.body;
    }
    // The exit is awaited so that the next check sees what shutdown left behind, and so that the
    // two daemons never run on the same folders at once.
    d.proc->send_signal(SIGTERM);
    d.proc->wait_exit();
  }
  ASSERT_TRUE(fs::exists(staged)) << "a staged file stays while the daemon runs";
  Daemon again(t, fake);
  // A token means the second daemon is already answering requests, so the staging folder is
  // examined after its startup and not during it.
  ASSERT_FALSE(again.csrf.empty());
  EXPECT_FALSE(fs::exists(staged)) << "the next start clears the staging folder";
}

}  // namespace
}  // namespace nilvo::webd

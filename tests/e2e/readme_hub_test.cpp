// The README's self-hosted hub walked through as a new user would, with the variables the
// README names and nothing else: `nilvod --embed-signal` requiring sign-in against a real OpenID
// provider (its keys found through the discovery document), PostgreSQL and a storage folder;
// clients that set the hub with `nilvo config set signal` and sign in; from then on no command
// names the hub again: a signed-in send and receive, a tag claimed and looked up, `cloud up` and
// `cloud down` in the README's forms; a share link fetched with curl,
// whole and by range; the free plan refused before any progress is drawn; and a restart that
// prints nothing of the database's notices.
#include "pg/testing/temp_cluster.hpp"
#include "tests/e2e/signed_in_hub.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>

namespace nilvo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ReadmeHub : public SignedInHub {
 protected:
  // The environment a README reader has: the issuer, their own profile, no NILVO_TAG_URL.
  testkit::EnvList reader_env(const std::string& who) {
    testkit::EnvList out;
    for (auto& [k, v] : env(who))
      if (k != "NILVO_TAG_URL") out.emplace_back(k, v);
    return out;
  }
  Run as_reader(const std::string& who, std::vector<std::string> args, std::chrono::seconds limit = 120s) {
    args.insert(args.begin(), NILVO_BIN);
    auto child = testkit::spawn_child(args, reader_env(who));
    if (!child) return Run{-1, "", child.error()};
    auto status = (*child)->wait(limit);
    if (!status) (*child)->kill(SIGKILL);
    return Run{status.value_or(-1), (*child)->out(), (*child)->err()};
  }
};

TEST_F(ReadmeHub, SignInSendReceiveCloudAndShareLinks) {
  NILVO_PG_CLUSTER_OR_SKIP(cluster);
  // The README's hub: no NILVO_OIDC_JWKS, no NILVO_CLOUD_PUBLIC_URL.
  start_hub(cluster.url(), {{"NILVO_OIDC_JWKS", std::nullopt}});
  ASSERT_TRUE(hub_);
  ASSERT_TRUE(hub_->wait_line("nilvo-signal: auth REQUIRED (issuer " + issuer_ + ", jwks from " + issuer_ +
                              "/.well-known/openid-configuration)"))
      << ::testing::PrintToString(hub_->lines());

  // Each client names the hub before its first sign-in; the profile key comes from that hub.
  for (const std::string who : {"alice", "bob"}) {
    auto set = as_reader(who, {"config", "set", "signal", hub_url_});
    ASSERT_EQ(set.status, 0) << set.err;
    auto in = as_reader(who, {"login"});
    ASSERT_EQ(in.status, 0) << in.err << read_file(dir_ / "browser.log");
    EXPECT_EQ(in.err.find("nilvo: note:"), std::string::npos) << who << ": " << in.err;
    auto diag = as_reader(who, {"diagnostics", "status"});
    EXPECT_EQ(diag.out.find("Not stored on disk"), std::string::npos) << who << ": " << diag.out << diag.err;
  }

  // The saved hub is the one `config get signal` names, and the one every command below dials
  // (no --signal any more: the public hub's name does not resolve here).
  auto saved = as_reader("alice", {"config", "get", "signal"});
  EXPECT_EQ(saved.out, hub_url_ + "\n") << saved.err;
  EXPECT_NE(saved.err.find("dial this hub unless --signal names another"), std::string::npos) << saved.err;

  // A signed-in send and receive through the hub.
  write_file(dir_ / "in" / "hello.txt", "hello from alice\n");
  const std::vector<std::string> common{"--code", "7-readme-hub-first-room-code-abc", "--wait", "30"};
  std::vector<std::string> recv{NILVO_BIN, "--yes", "recv", "--out", (dir_ / "got").string()};
  recv.insert(recv.end(), common.begin(), common.end());
  std::vector<std::string> send{NILVO_BIN, "--yes", "send", (dir_ / "in" / "hello.txt").string()};
  send.insert(send.end(), common.begin(), common.end());
  auto r = testkit::spawn_child(recv, reader_env("bob"));
  auto s = testkit::spawn_child(send, reader_env("alice"));
  ASSERT_TRUE(r && s);
  EXPECT_EQ((*s)->wait(90s).value_or(-1), 0) << (*s)->err();
  EXPECT_EQ((*r)->wait(90s).value_or(-1), 0) << (*r)->err();
  EXPECT_EQ(read_file(dir_ / "got" / "hello.txt"), "hello from alice\n");

  // The tag service of the same hub.
  auto claimed = as_reader("alice", {"tag", "claim", "alice_readme"});
  EXPECT_EQ(claimed.status, 0) << claimed.err;
  auto looked = as_reader("bob", {"tag", "check", "alice_readme"});
  EXPECT_TRUE(looked.out.starts_with("@alice_readme is taken")) << looked.out << looked.err;

  // The cloud in the README's forms.
  const std::string report = random_bytes(300 * 1024 + 7, 11);
  write_file(dir_ / "work" / "report.pdf", report);
  auto up = as_reader("alice", {"cloud", "up", (dir_ / "work" / "report.pdf").string(), "docs"});
  ASSERT_EQ(up.status, 0) << up.err;
  fs::create_directories(dir_ / "down");
  auto down = testkit::spawn_child(
      {"sh", "-c", "cd \"$1\" && exec \"$2\" cloud down docs/report.pdf ./", "sh", (dir_ / "down").string(), NILVO_BIN},
      reader_env("alice"));
  ASSERT_TRUE(down);
  ASSERT_EQ((*down)->wait(60s).value_or(-1), 0) << (*down)->err();
  EXPECT_TRUE(read_file(dir_ / "down" / "report.pdf") == report);

  // A share link: printed under this hub, fetched with curl; always the whole file.
  auto shared = as_reader("alice", {"cloud", "share", "docs/report.pdf"});
  ASSERT_EQ(shared.status, 0) << shared.err;
  const std::string base = http_base_ + "/storage/s/";
  const auto at = shared.out.find(base);
  ASSERT_NE(at, std::string::npos) << shared.out;
  const std::string link = shared.out.substr(at, base.size() + 32);
  auto page = curl(link);
  EXPECT_EQ(page.status, 0);
  EXPECT_TRUE(page.headers.starts_with("HTTP/1.1 200")) << page.headers;
  EXPECT_NE(page.body.find("<html"), std::string::npos);
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"-H", "Range: bytes=0-9"}}) {
    auto whole = curl(link + "/dl", extra);
    EXPECT_TRUE(whole.headers.starts_with("HTTP/1.1 200")) << whole.headers;
    EXPECT_EQ(whole.headers.find("Range"), std::string::npos) << whole.headers;
    EXPECT_TRUE(whole.body == report) << whole.body.size();
  }
  // A download cut short is not resumed (curl -C - refuses to go on): no file is put together
  // from pieces that may belong to two versions.
  write_file(dir_ / "resume.pdf", report.substr(0, 100'000));
  auto rest = curl(link + "/dl", {"-C", "-"}, dir_ / "resume.pdf");
  EXPECT_EQ(rest.status, 33) << rest.headers;
  EXPECT_TRUE(rest.body == report.substr(0, 100'000)) << rest.body.size();

  // Bob's plan is free: refused before any byte moves or any progress is drawn.
  auto refused = as_reader("bob", {"cloud", "up", (dir_ / "work" / "report.pdf").string()});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("Cloud storage is not included in the Free plan"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find("Uploading"), std::string::npos) << refused.err;

  // A restart on the same database prints none of the server's notices about the tables it
  // finds already made.
  hub_.reset();
  start_hub(cluster.url(), {{"NILVO_OIDC_JWKS", std::nullopt}});
  ASSERT_TRUE(hub_);
  ASSERT_TRUE(hub_->wait_line("nilvo-signal: cloud storage ENABLED")) << ::testing::PrintToString(hub_->lines());
  // The restarted hub listens on another port here, so this one command names it.
  EXPECT_EQ(as_reader("alice", {"cloud", "--signal", hub_url_, "ls", "docs"}).status, 0) << "the schema is in use";
  auto notice = [&] {
    for (const auto& line : hub_->lines())
      if (line.find("NOTICE") != std::string::npos) return true;
    return false;
  };
  EXPECT_FALSE(wait_until(notice, 1s)) << ::testing::PrintToString(hub_->lines());
}

}  // namespace
}  // namespace nilvo::e2e

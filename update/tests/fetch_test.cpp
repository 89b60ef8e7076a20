// The release check, the installer download and the start of a staged installer, over a
// scripted HTTP client: what is offered, what is placed (and where, with which mode), and that
// every refusal leaves no file behind and starts nothing.
#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "tests/testkit/child_report.hpp"
#include "tests/testkit/eventually.hpp"
#include "tests/testkit/scratch_dir.hpp"
#include "update/fetch.hpp"
#include "update/install.hpp"

#include <csignal>
#include <fstream>
#include <map>

#include <sys/stat.h>

namespace nilvo::update {
namespace {

constexpr std::string_view kBase = "https://nilvo.test/";
const UpdateTarget kTarget{.platform = "linux-amd64", .kind = "installer", .site_base = kBase};

std::string sha_hex(std::string_view bytes) {
  const auto d = core::sha256(bytes);
  return core::hex_encode(core::ByteView(d.data(), d.size()));
}

// Answers by URL; a 2xx body goes through the request's sink in chunks of 3 bytes.
class ScriptedSite final : public net::HttpClient {
 public:
  struct Answer {
    long status = 200;
    std::string body;
  };
  std::map<std::string, Answer> answers;
  std::vector<std::string> requested;
  std::expected<net::HttpClientResponse, net::HttpClientError> fetch(const net::HttpClientRequest& request,
                                                                     const net::HttpClientOptions& options) override {
    requested.push_back(request.url);
    auto it = answers.find(request.url);
    if (it == answers.end()) return std::unexpected(net::HttpClientError{.text = "Could not resolve host"});
    net::HttpClientResponse r;
    r.status = it->second.status;
    const bool ok = r.status >= 200 && r.status < 300;
    if (ok && options.body_sink) {
      std::string_view rest = it->second.body;
      while (!rest.empty()) {
        const auto n = std::min<std::size_t>(3, rest.size());
        if (!options.body_sink(r.status, r.headers, rest.substr(0, n)))
          return std::unexpected(net::HttpClientError{.stage = net::HttpClientError::Stage::Body, .text = "stopped"});
        rest.remove_prefix(n);
      }
    } else {
      if (it->second.body.size() > options.max_body)
        return std::unexpected(net::HttpClientError{.stage = net::HttpClientError::Stage::Body,
                                                    .text = "response body exceeds " + std::to_string(options.max_body) + " bytes"});
      r.body = it->second.body;
    }
    return r;
  }
};

std::string manifest(std::string_view version, std::string_view url, std::string_view sha) {
  return R"({"version":")" + std::string(version) + R"(","notes_url":"https://nilvo.test/notes","assets":[)" +
         R"({"platform":"linux-amd64","kind":"installer","file":"nilvo.run","url":")" + std::string(url) +
         R"(","sha256":")" + std::string(sha) + R"("}]})";
}

std::vector<std::string> entries(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec))
    if (it->is_regular_file()) out.push_back(std::filesystem::relative(it->path(), dir).string());
  return out;
}

TEST(UpdateFetch, CheckOffersOnlyANewerQualifyingRelease) {
  const std::string digest(64, 'a');
  struct Case {
    const char* what;
    long status;
    std::string body;
    std::string expected;  // "none", the offered version, or the error
  };
  const Case cases[] = {
      {"newer", 200, manifest("0.28.0", "https://nilvo.test/dl/a.run", digest), "0.28.0"},
      {"same", 200, manifest("0.27.2", "https://nilvo.test/dl/a.run", digest), "none"},
      {"other host", 200, manifest("0.28.0", "https://nilvo.test.evil/a.run", digest), "none"},
      {"no digest", 200, manifest("0.28.0", "https://nilvo.test/dl/a.run", ""), "none"},
      {"not found", 404, "nope", "HTTP status 404"},
      {"redirect", 302, "", "the site answered with a redirect (HTTP 302); redirects are not followed"},
      {"empty object", 200, "{}", "bad manifest: "},
      {"oversized", 200, std::string(kManifestCap + 1, ' '), "response body exceeds 65536 bytes"},
  };
  for (const auto& c : cases) {
    ScriptedSite site;
    site.answers["https://nilvo.test/api/latest"] = {c.status, c.body};
    auto got = check_latest_release(site, kTarget, {}, "0.27.2");
    std::string text = !got ? got.error() : *got ? (*got)->version : "none";
    if (std::string(c.what) == "empty object") text = text.substr(0, 14);
    EXPECT_EQ(text, c.expected) << c.what;
  }
}

TEST(UpdateFetch, DownloadPlacesOnlyTheVerifiedInstallerInItsPrivateFolder) {
  testkit::ScratchDir dir("nilvo-update");
  const std::string body = "#!/bin/sh\necho installed\n";
  ScriptedSite site;
  site.answers["https://nilvo.test/dl/a.run"] = {200, body};
  Asset asset{.platform = "linux-amd64", .kind = "installer", .file = "nilvo.run", .url = "https://nilvo.test/dl/a.run", .sha256 = "", .version = ""};
  // Published in capitals with a line break: accepted, recorded in lower case.
  std::string upper = sha_hex(body);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  asset.sha256 = upper + "\n";
  for (int round = 0; round < 2; ++round) {  // the second download replaces the first
    auto staged = download_installer(site, "0.28.0", asset, kTarget, {}, dir.path());
    ASSERT_TRUE(staged) << staged.error();
    EXPECT_EQ(staged->path, dir.path() / "0.28.0" / "nilvo-0.28.0-setup.run");
    EXPECT_EQ(staged->sha256, sha_hex(body));
    struct stat folder {}, file {};
    ASSERT_EQ(::stat((dir.path() / "0.28.0").c_str(), &folder), 0);
    ASSERT_EQ(::stat(staged->path.c_str(), &file), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_EQ(file.st_mode & 0777, 0700u);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"0.28.0/nilvo-0.28.0-setup.run"});
  }
}

TEST(UpdateFetch, RefusedDownloadsLeaveNothingAndSomeSendNoRequest) {
  const std::string body = "installer bytes";
  const std::string good = sha_hex(body);
  std::string wrong = good;
  wrong[5] = wrong[5] == '0' ? '1' : '0';
  struct Case {
    const char* what;
    std::string version, url, sha;
    long status;
    std::uint64_t cap;
    std::string error;
    bool requested;
  };
  const Case cases[] = {
      {"63 digits", "0.28.0", "https://nilvo.test/dl/a.run", good.substr(1), 200, 1 << 20,
       "no checksum published for this release", false},
      {"other host", "0.28.0", "https://cdn.example/a.run", good, 200, 1 << 20,
       "release asset is not hosted on the official site", false},
      {"look-alike host", "0.28.0", "https://nilvo.test.example/a.run", good, 200, 1 << 20,
       "release asset is not hosted on the official site", false},
      {"slash in version", "0.28/../x", "https://nilvo.test/dl/a.run", good, 200, 1 << 20,
       "release manifest has an unusable version", false},
      {"leading dot", ".28", "https://nilvo.test/dl/a.run", good, 200, 1 << 20,
       "release manifest has an unusable version", false},
      {"mismatch", "0.28.0", "https://nilvo.test/dl/a.run", wrong, 200, 1 << 20,
       "checksum mismatch: expected " + wrong + ", got " + good, true},
      {"404", "0.28.0", "https://nilvo.test/dl/a.run", good, 404, 1 << 20, "HTTP status 404", true},
      {"redirect", "0.28.0", "https://nilvo.test/dl/a.run", good, 301, 1 << 20,
       "the site answered with a redirect (HTTP 301); redirects are not followed", true},
      {"oversized", "0.28.0", "https://nilvo.test/dl/a.run", good, 200, 8, "installer exceeds 8 bytes", true},
  };
  for (const auto& c : cases) {
    testkit::ScratchDir dir("nilvo-update");
    ScriptedSite site;
    site.answers[c.url] = {c.status, body};
    const Asset asset{.platform = "linux-amd64", .kind = "installer", .file = "a.run", .url = c.url, .sha256 = c.sha, .version = ""};
    FetchOptions options;
    options.installer_cap = c.cap;
    auto staged = download_installer(site, c.version, asset, kTarget, options, dir.path());
    ASSERT_FALSE(staged) << c.what;
    EXPECT_EQ(staged.error(), c.error) << c.what;
    EXPECT_EQ(!site.requested.empty(), c.requested) << c.what;
    EXPECT_TRUE(entries(dir.path()).empty()) << c.what;
  }
}

TEST(UpdateFetch, StallGuardStopsOnlyAfterALongSilence) {
  using namespace std::chrono_literals;
  const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  StallGuard guard(30s);
  struct Step {
    std::uint64_t moved;
    std::chrono::seconds at;
    bool keep;
  };
  const Step steps[] = {{0, 0s, true}, {0, 29s, true}, {5, 40s, true}, {5, 69s, true}, {5, 70s, false}};
  for (const auto& s : steps) EXPECT_EQ(guard.keep_going(s.moved, t0 + s.at), s.keep) << s.at.count();
  EXPECT_TRUE(guard.stalled());
}

TEST(UpdateInstall, RunsOnlyTheRecordedUnchangedFile) {
  testkit::ScratchDir dir("nilvo-install");
  const auto marker = dir.path() / "marker";
  // The script writes its own status's signal lines with the shell's built-ins (a command it
  // forked would read them while the shell blocks every signal around the fork), through a part
  // file so that a reader sees all of them.
  const std::string part = marker.string() + ".part";
  const std::string script = "#!/bin/sh\nwhile read -r line; do case \"$line\" in Sig*) echo \"$line\";; esac; done"
                             " < /proc/self/status > '" + part + "'\nmv '" + part + "' '" + marker.string() + "'\n";
  ScriptedSite site;
  site.answers["https://nilvo.test/dl/a.run"] = {200, script};
  const Asset asset{.platform = "linux-amd64", .kind = "installer", .file = "a.run",
                    .url = "https://nilvo.test/dl/a.run", .sha256 = sha_hex(script), .version = ""};
  auto downloaded = download_installer(site, "0.28.0", asset, kTarget, {}, dir.path() / "updates");
  ASSERT_TRUE(downloaded) << downloaded.error();
  std::optional<StagedInstaller> staged = *downloaded;

  // Not staged by this run, or staged for another path.
  EXPECT_EQ(run_staged_installer(std::nullopt, staged->path).error(), "installer was not staged by this session");
  EXPECT_EQ(run_staged_installer(staged, dir.path() / "other.run").error(), "installer was not staged by this session");
  // A digest that differs only in letter case is the same digest.
  auto upper = *staged;
  for (auto& ch : upper.sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(same_digest(upper.sha256, staged->sha256));

  // Changed on disk after the download: refused, nothing started.
  {
    std::ofstream(staged->path, std::ios::app) << "echo more\n";
  }
  EXPECT_EQ(run_staged_installer(staged, staged->path).error(), "staged installer changed after it was verified");
  // Deleted: the system's text.
  std::filesystem::remove(staged->path);
  auto missing = run_staged_installer(staged, staged->path);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();
  EXPECT_FALSE(std::filesystem::exists(marker));

  // Downloaded again and unchanged: started from its descriptor, with no signal blocked and
  // SIGPIPE at its default although the starting thread blocks SIGTERM and SIGPIPE is ignored.
  downloaded = download_installer(site, "0.28.0", asset, kTarget, {}, dir.path() / "updates");
  ASSERT_TRUE(downloaded) << downloaded.error();
  staged = *downloaded;
  sigset_t blocked, before;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
  const auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
  const auto started = run_staged_installer(staged, staged->path);
  std::signal(SIGPIPE, old_pipe);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(testkit::eventually([&] { return std::filesystem::exists(marker); }, std::chrono::seconds(10)));
  std::ifstream status(marker);
  const auto signals = testkit::signal_masks(status);
  EXPECT_EQ(signals.blocked, 0u) << std::hex << signals.blocked;
  EXPECT_EQ(signals.ignored & (std::uint64_t{1} << (SIGPIPE - 1)), 0u) << std::hex << signals.ignored;
}

}  // namespace
}  // namespace nilvo::update

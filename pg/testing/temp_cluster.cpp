#include "pg/testing/temp_cluster.hpp"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace nilvo::pg::testing {

namespace {

struct RunResult {
  int status = -1;
  std::string out;
};

// Runs the fixture script; its standard error passes through to the test's log.
RunResult run_script(const char* verb, const std::filesystem::path& dir) {
  std::string cmd = std::string("'") + NILVO_PG_FIXTURE_SCRIPT + "' " + verb + " '" +
                    dir.string() + "' </dev/null";
  RunResult r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) r.out += buf;
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
  return r;
}

}  // namespace

std::expected<TempCluster, std::string> TempCluster::create() {
  std::string pattern = (std::filesystem::temp_directory_path() / "nilvo-pg-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return std::unexpected(std::string("mkdtemp failed"));
  TempCluster c;
  c.dir_ = pattern;
  if (auto started = c.start(); !started) return std::unexpected(started.error());
  return c;
}

TempCluster::TempCluster(TempCluster&& other) noexcept
    : dir_(std::exchange(other.dir_, {})),
      url_(std::move(other.url_)),
      password_(std::move(other.password_)) {}

TempCluster::~TempCluster() {
  if (dir_.empty()) return;
  if (!url_.empty()) (void)stop();  // a server ran at some point
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::expected<void, std::string> TempCluster::start() {
  auto r = run_script("start", dir_);
  if (r.status != 0 || r.out.empty()) {
    return std::unexpected("scripts/fixtures/pg.sh start failed (status " +
                           std::to_string(r.status) + ")");
  }
  url_ = r.out;
  auto colon = url_.find(':', url_.find("://") + 3);
  auto at = url_.find('@');
  if (colon != std::string::npos && at != std::string::npos && colon < at) {
    password_ = url_.substr(colon + 1, at - colon - 1);
  }
  return {};
}

std::expected<void, std::string> TempCluster::stop() {
  auto r = run_script("stop", dir_);
  if (r.status != 0) return std::unexpected(std::string("scripts/fixtures/pg.sh stop failed"));
  return {};
}

}  // namespace nilvo::pg::testing

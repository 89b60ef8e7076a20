#pragma once
// A throw-away PostgreSQL cluster for tests, on a free loopback port (scripts/fixtures/pg.sh).
//
//   TEST(Store, Writes) {
//     NILVO_PG_CLUSTER_OR_SKIP(cluster);   // skips with the reason when none can start (fails in CI)
//     auto pool = pg::Pool::create(cluster.url());
//     ...
//     cluster.stop();  cluster.start();    // the server goes away and comes back (same URL)
//   }
//
// Each TempCluster has its own folder under the temporary directory and its own server; the
// destructor stops the server and removes the folder. Link nilvo_pg_testing.

#include "tests/testkit/ci_skip.hpp"

#include <expected>
#include <filesystem>
#include <string>

namespace nilvo::pg::testing {

class TempCluster {
 public:
  // Initialises and starts a cluster; the error explains why none could start here.
  static std::expected<TempCluster, std::string> create();

  TempCluster(TempCluster&& other) noexcept;
  TempCluster& operator=(TempCluster&&) = delete;
  ~TempCluster();

  // postgresql://nilvo:<password>@127.0.0.1:<port>/postgres
  const std::string& url() const { return url_; }
  const std::string& password() const { return password_; }
  const std::filesystem::path& dir() const { return dir_; }

  // Stops the server (fast shutdown: open sessions are ended).
  std::expected<void, std::string> stop();
  // Starts it again, on the same port.
  std::expected<void, std::string> start();

 private:
  TempCluster() = default;
  std::filesystem::path dir_;
  std::string url_;
  std::string password_;
};

}  // namespace nilvo::pg::testing

#define NILVO_PG_CLUSTER_OR_SKIP(name)                                                   \
  auto name##_made = ::nilvo::pg::testing::TempCluster::create();                        \
  if (!name##_made) NILVO_SKIP_UNLESS_CI() << "no PostgreSQL test cluster: " << name##_made.error(); \
  auto& name = *name##_made

#pragma once
// Test support for the hosted storage routes: a real hub with sign-in, its books in
// a PostgreSQL test cluster and its objects in a scratch folder, which can be stopped and started
// again on the same database and folder; requests with tokens of a chosen plan.
//
//   class MyTest : public testing::CloudShareHub {};
//   TEST_F(MyTest, X) {
//     start_cloud();
//     auto r = call("POST", "/storage/upload/init", auth("alice"), R"({"path":"a","size":1})");
//   }

#include "signal-server/tags/tests/support/tag_hub.hpp"

#include "tests/testkit/scratch_dir.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nilvo::signal_server::testing {

class CloudShareHub : public TagHubTest {
 protected:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // (Re)starts the hub with hosted storage in the scratch folder (or, without `local_folder`, where
  // `extra` says); `extra` are more variables. Without `require_auth` the hub is an open one.
  void start_cloud(Headers extra = {}, bool local_folder = true, bool require_auth = true);
  void stop_hub() { hub_.reset(); }
  void TearDown() override;

  // "Bearer <token>" of `sub` with the plan claim (none: no claim, the free plan).
  static std::string auth(const std::string& sub, const std::optional<std::string>& plan = "basic");

  net::HttpClientResponse call(const std::string& method, const std::string& target, const std::string& authorization,
                               std::optional<std::string> body = std::nullopt, Headers headers = {});
  // A JSON body sent as application/json.
  net::HttpClientResponse call_json(const std::string& method, const std::string& target,
                                    const std::string& authorization, const nlohmann::json& body);
  // A whole file through the single-request upload route.
  net::HttpClientResponse put_file(const std::string& path, const std::string& who, std::string bytes);

  // stored bytes, objects; the month's ingress, egress (-1 where there is no row).
  std::array<std::int64_t, 4> books(const std::string& sub);
  // Waits (bounded) until `done` holds; true when it did.
  static bool eventually(const std::function<bool()>& done);

  testkit::ScratchDir store_{"nilvo-cloud-share"};
  Headers set_vars_;
  std::uint64_t body_idle_secs_ = 60;  // the hub's wait for the next bytes of an upload's body
};

// Deterministic bytes of a length.
std::string pattern(std::size_t n, char seed = 'a');

}  // namespace nilvo::signal_server::testing

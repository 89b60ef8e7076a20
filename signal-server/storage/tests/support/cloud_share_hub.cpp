/*
 * Configures the hub through process environment variables, then talks to it over HTTP and reads
 * its accounting straight from the database. The list of variables set is kept between calls, so
 * each restart and the teardown can undo the previous configuration. Requests need a running hub,
 * so start_cloud comes first.
 */
#include "signal-server/storage/tests/support/cloud_share_hub.hpp"

#include "tests/testkit/eventually.hpp"

#include "signal-server/storage/cloud.hpp"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace nilvo::signal_server::testing {

using nlohmann::json;

void CloudShareHub::start_cloud(Headers extra, bool local_folder, bool require_auth) {
  // The old hub goes before the environment changes, and the old variables are unset so that an
  // earlier start's extras don't leak into this one.
  hub_.reset();
  for (auto& [k, v] : set_vars_) ::unsetenv(k.c_str());
  set_vars_ = {{"NILVO_CLOUD_PUBLIC_URL", "https://share.test/storage/"}};
  if (local_folder) set_vars_.emplace_back("NILVO_CLOUD_DIR", store_.path().string());
  // Extras come last and setenv overwrites, so an extra NILVO_CLOUD_DIR wins over the scratch
  // folder.
  for (auto& v : extra) set_vars_.push_back(v);
  for (auto& [k, v] : set_vars_) ::setenv(k.c_str(), v.c_str(), 1);
  start_hub(HubOptions{.database = true, .require_auth = require_auth, .body_idle_secs = body_idle_secs_});
}

void CloudShareHub::TearDown() {
  hub_.reset();
  for (auto& [k, v] : set_vars_) ::unsetenv(k.c_str());
}

std::string CloudShareHub::auth(const std::string& sub, const std::optional<std::string>& plan) {
  auto exp = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() + 600;
  json claims = {{"sub", sub}, {"iss", kTagIssuer}, {"aud", "nilvo"}, {"exp", exp}};
  if (plan) claims["plan"] = *plan;
  return "Bearer " + test::key_a().token(claims);
}

net::HttpClientResponse CloudShareHub::call(const std::string& method, const std::string& target,
                                            const std::string& authorization, std::optional<std::string> body,
                                            Headers headers) {
  net::HttpClientRequest req;
  req.method = method;
  req.url = http_base() + target;
  if (!authorization.empty()) req.headers.emplace_back("Authorization", authorization);
  for (auto& h : headers) req.headers.push_back(h);
  req.body = std::move(body);
  net::HttpClientOptions options;
  options.max_body = 64ull * 1024 * 1024;
  auto reply = net::make_curl_http_client()->fetch(req, options);
  // A transport failure marks the test failed but doesn't stop it; the caller then gets a
  // default-constructed response.
  EXPECT_TRUE(reply) << method << " " << target << ": " << (reply ? "" : reply.error().text);
  return reply ? *reply : net::HttpClientResponse{};
}

net::HttpClientResponse CloudShareHub::call_json(const std::string& method, const std::string& target,
                                                 const std::string& authorization, const json& body) {
  return call(method, target, authorization, body.dump(), {{"Content-Type", "application/json"}});
}

net::HttpClientResponse CloudShareHub::put_file(const std::string& path, const std::string& who, std::string bytes) {
  // Taken before the bytes are moved into the call. The path enters the query as it is, so the
  // caller encodes reserved characters.
  auto size = std::to_string(bytes.size());
  return call("PUT", "/storage/file?path=" + path, who, std::move(bytes), {{"x-nilvo-size", size}});
}

std::array<std::int64_t, 4> CloudShareHub::books(const std::string& sub) {
  std::array<std::int64_t, 4> out{-1, -1, -1, -1};
  auto u = sql("SELECT bytes, objects FROM cloud_usage WHERE user_sub = '" + sub + "'");
  // A user with 100 bytes in 2 objects and no traffic this month yields {100, 2, -1, -1}.
  if (u.rows() == 1) out[0] = *u.int8(0, 0), out[1] = *u.int8(0, 1);
  auto t = sql("SELECT ingress, egress FROM cloud_traffic WHERE user_sub = '" + sub + "' AND ym = '" + month_key() + "'");
  if (t.rows() == 1) out[2] = *t.int8(0, 0), out[3] = *t.int8(0, 1);
  return out;
}

bool CloudShareHub::eventually(const std::function<bool()>& done) {
  return testkit::eventually(done, std::chrono::seconds(3));
}

std::string pattern(std::size_t n, char seed) {
  std::string s(n, '\0');
  // With seed 'a', bytes 0, 1 and 4 are 'a', 'h' and 'f' (28 % 23 = 5). The i / 251 term shifts
  // the 23-byte cycle, so distant blocks differ.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7 + i / 251) % 23);
  return s;
}

}  // namespace nilvo::signal_server::testing

#pragma once
// The fake Drive server of the tests (tests/tools/drive-fake, node without packages) on
// 127.0.0.1, stopped when the object goes, with its test switches and counters.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "drive/client.hpp"
#include "tests/testkit/netns.hpp"

namespace nilvo::drive::testing {

inline constexpr const char* kClientId = "fake-client.apps.example.test";
inline constexpr const char* kClientSecret = "fake-client-secret";

class DriveFake {
 public:
  static std::expected<std::unique_ptr<DriveFake>, std::string> start();

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  DriveEndpoints endpoints() const { return {base() + "/drive/v3", base() + "/upload/drive/v3/files", base() + "/token"}; }
  // The NILVO_GDRIVE_* variables pointing at this server.
  testkit::EnvList env() const;
  // GET /_control?<query>.
  void control(const std::string& query) const;
  nlohmann::json stats() const;
  // A refresh token the server knows, through the sign-in's code exchange.
  std::string refresh_token() const;

 private:
  DriveFake() = default;
  std::unique_ptr<testkit::Child> child_;
  std::uint16_t port_ = 0;
};

std::filesystem::path source_root();

}  // namespace nilvo::drive::testing

#pragma once
// The Google Cloud Storage fake of the tests (tests/tools/gcs-fake, python3 on 127.0.0.1) with a
// fresh service-account key pair: the fake gets the public key and verifies every JWT with it;
// the tests get the service-account JSON key (the integration's secret). Stopped when the
// object goes.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "s3/profiles.hpp"
#include "tests/testkit/netns.hpp"
#include "tests/testkit/scratch_dir.hpp"

namespace nilvo::s3::testing {

class GcsFake {
 public:
  // One bucket, `bucket`, exists.
  static std::expected<std::unique_ptr<GcsFake>, std::string> start(const std::string& bucket);

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // For NILVO_GCS_TOKEN_URL.
  std::string token_url() const { return base_url() + "/token"; }
  const std::string& service_account_json() const { return key_json_; }
  // A google-cloud profile on the fake (plain http allowed).
  Profile profile(const std::string& bucket) const;

 private:
  GcsFake() = default;
  testkit::ScratchDir dir_{"nilvo-gcs-fake"};
  std::unique_ptr<testkit::Child> child_;
  std::uint16_t port_ = 0;
  std::string key_json_;
};

}  // namespace nilvo::s3::testing

#pragma once
// A real Azure Blob Storage emulator for the tests: npm azurite (tests/tools/azurite), its blob
// service on 127.0.0.1 with a free port, a data folder of its own and telemetry off, stopped
// when the object goes. It accepts the emulator's development account only.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "s3/profiles.hpp"
#include "tests/testkit/netns.hpp"
#include "tests/testkit/scratch_dir.hpp"

namespace nilvo::s3::testing {

class Azurite {
 public:
  // "tests/tools/azurite is not installed: ..." when it cannot start.
  static std::expected<std::unique_ptr<Azurite>, std::string> start();

  std::uint16_t port() const { return port_; }
  // The blob endpoint of the development account, for NILVO_AZURE_EMULATOR_URL.
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/devstoreaccount1"; }
  // An azure-blob profile in emulator mode for `container`.
  Profile profile(const std::string& container) const;

 private:
  Azurite() = default;
  testkit::ScratchDir data_{"nilvo-azurite"};
  std::unique_ptr<testkit::Child> child_;
  std::uint16_t port_ = 0;
};

}  // namespace nilvo::s3::testing

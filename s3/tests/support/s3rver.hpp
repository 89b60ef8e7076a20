#pragma once
// A real S3 server for the tests: npm s3rver (tests/tools/s3rver) on 127.0.0.1 with a data
// folder of its own, stopped when the object goes. Its one account is "S3RVER" / "S3RVER"; it
// refuses other access keys but does not check Signature Version 4 signatures.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "s3/profiles.hpp"
#include "tests/testkit/netns.hpp"
#include "tests/testkit/scratch_dir.hpp"

namespace nilvo::s3::testing {

inline constexpr const char* kS3rverKey = "S3RVER";

class S3rver {
 public:
  // "node or tests/tools/s3rver missing: ..." when it cannot start.
  static std::expected<std::unique_ptr<S3rver>, std::string> start();

  std::uint16_t port() const { return port_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::filesystem::path& data_dir() const { return data_.path(); }
  // Changes one byte of every stored object file whose bytes are `data` (the metadata, its
  // ETag among them, stays): how many there were. For downloads of objects changed at rest.
  std::size_t alter_stored_bytes(std::string_view data) const;
  // A path-style profile over plain http for `bucket`.
  Profile profile(const std::string& bucket) const;

 private:
  S3rver() = default;
  testkit::ScratchDir data_{"nilvo-s3rver"};
  std::unique_ptr<testkit::Child> child_;
  std::uint16_t port_ = 0;
};

// The source tree's root.
std::filesystem::path source_root();

}  // namespace nilvo::s3::testing

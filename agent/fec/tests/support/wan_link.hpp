#pragma once
// An emulated wide-area path for tests and benchmarks (root only): two network namespaces of
// our own joined by the userspace link emulator of wan-pair.sh (one-way delay, random loss,
// rate, bounded queue), and a QUIC link pair across it. Only the sockets live in the
// namespaces: the runtime's threads stay where they are, so both peers run in one process.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "runtime/runtime.hpp"
#include "tests/testkit/link_pair.hpp"

namespace nilvo::agent::test {

struct WanShape {
  double delay_ms = 25;  // one way: the round trip is twice this
  double loss = 0;       // probability per packet and direction
  double rate_mbit = 1000;
  double queue_ms = 100;
};

// Why this machine cannot have the emulated path (not root, no network namespaces, no TUN
// device), or nullopt: a test skips for it.
std::optional<std::string> wan_unavailable();
// Why the link emulator cannot be built (its script missing, no C compiler), or nullopt: a
// test fails for it, as for any part of the tree that does not build.
std::optional<std::string> wan_tool_broken();

class WanPath {
 public:
  // Namespaces "<name>-a" (10.99.0.1) and "<name>-b" (10.99.0.2), name unique to this process.
  static std::expected<std::unique_ptr<WanPath>, std::string> up(const WanShape& shape);
  ~WanPath();  // tears the path down
  WanPath(const WanPath&) = delete;
  WanPath& operator=(const WanPath&) = delete;

  const std::string& ns_a() const { return a_; }
  const std::string& ns_b() const { return b_; }
  static constexpr const char* kAddrA = "10.99.0.1";
  static constexpr const char* kAddrB = "10.99.0.2";

  // A QUIC link pair across the path: the dialer's socket in a, the listener's in b. The QUIC
  // settings (NILVO_CC, ...) are read now.
  std::expected<testkit::LinkPair, std::string> quic_link_pair(runtime::Runtime& rt) const;

 private:
  WanPath() = default;
  std::string name_, a_, b_;
  std::filesystem::path scratch_;  // the emulator's binary
};

}  // namespace nilvo::agent::test

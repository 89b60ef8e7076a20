#include "core/classify.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nilvo::core {
namespace {

struct Case {
  std::string text;
  FailureClass expected;
};

TEST(ClassifyFailure, TableAndOrder) {
  const Case cases[] = {
      {"", FailureClass::Unknown},
      {"something odd happened", FailureClass::Unknown},
      {"LAN QUIC handshake timed out", FailureClass::Timeout},
      {"the security code (SAS) was not confirmed — if the two codes differ, a "
       "man-in-the-middle is relaying your transfer",
       FailureClass::SasRejected},
      {"relay: signaling closed before SAS commit", FailureClass::Signal},
      {"https: timed out waiting for the peer's SAS commit", FailureClass::Timeout},
      {"rate limited — try again shortly", FailureClass::RateLimited},
      {"signal: rate limit reached", FailureClass::RateLimited},
      {"peer error: x; connection reset", FailureClass::ConnectionLost},
      {"quic: version mismatch", FailureClass::VersionMismatch},
      {"peer identity binding invalid — possible impersonation; aborting",
       FailureClass::Unknown},
      {"ROOT HASH differs", FailureClass::HashMismatch},
      {"HTTP 401 Unauthorized", FailureClass::AuthRequired},
      {"room code in use", FailureClass::CodeInUse},
      {"UpgradeRequired", FailureClass::VersionMismatch},
      {"io error: signal lost", FailureClass::Io},
      {"early eof", FailureClass::Eof},
      {"send hello: broken pipe", FailureClass::ConnectionLost},
      {"read resume: stream ended", FailureClass::ControlStream},
      {"incomplete transfer (3 files)", FailureClass::IncompleteTransfer},
      {"no incoming stream", FailureClass::Quic},
      {"peer gone", FailureClass::PeerGone},
      {"too many name collisions", FailureClass::NameCollisions},
      {"plan limit reached", FailureClass::PlanLimit},
      {"\xff\xfe TIMEOUT \xc3\x28", FailureClass::Timeout},  // non-ASCII bytes left alone
      {"\xc3\x89OF", FailureClass::Unknown},                // only A-Z are folded
      // What no retry mends: a bad --signal URL, a hub that never answers its handshake, a
      // code the hub refuses; a hub that is down or a lost race keep their classes.
      {"signal dial: bad url: leftover text", FailureClass::Unknown},
      {"signal dial: bad url: no host", FailureClass::Unknown},
      {"signal dial: URL error: unsupported URL scheme: http", FailureClass::Unknown},
      {"signal dial: the hub did not answer the opening handshake within 10 s",
       FailureClass::Unknown},
      {"signal: code too long", FailureClass::Unknown},
      {"signal: this code is already in use", FailureClass::CodeInUse},
      {"signal dial 127.0.0.1:9: Connection refused", FailureClass::Signal},
      {"signal dial 127.0.0.1:9: connect timed out", FailureClass::Timeout},
      {"signal closed before peer joined", FailureClass::ConnectionLost},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_failure(c.text), c.expected) << c.text;
  }
}

TEST(ClassifyFailure, TransienceAndNames) {
  for (int n = 0; n <= 26; ++n) {
    const auto c = static_cast<FailureClass>(n);
    EXPECT_EQ(is_transient(c), n >= 16 && n <= 25) << n;
  }
  EXPECT_TRUE(is_transient(FailureClass::ConnectionLost));
  EXPECT_TRUE(is_transient(FailureClass::RateLimited));
  EXPECT_FALSE(is_transient(FailureClass::Unknown));
  EXPECT_FALSE(is_transient(FailureClass::SasRejected));
  EXPECT_EQ(failure_class_name(FailureClass::HashMismatch), "HashMismatch");
  EXPECT_EQ(failure_class_name(FailureClass::FingerprintChanged), "FingerprintChanged");
  EXPECT_EQ(failure_class_name(FailureClass::RateLimited), "RateLimited");
  EXPECT_EQ(failure_class_name(FailureClass::Unknown), "Unknown");
}

}  // namespace
}  // namespace nilvo::core

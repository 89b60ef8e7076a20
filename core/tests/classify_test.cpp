/*
 * Pins down how free-form error text is turned into a FailureClass, and what that class then says
 * about retrying. Each table row goes through classify_failure, which sees nothing but the words,
 * so rows whose text fits several classes also fix which one wins. The first test collects such
 * overlaps, along with letter case, raw bytes and texts that must stay Unknown. The second sends
 * the class it gets on to is_transient and failure_class_name. The rows share no state, so new
 * ones can go anywhere in a table.
 */
#include "core/classify.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nilvo::core {
namespace {

struct Case {
  std::string text;
  FailureClass expected;
};

// Order shows where a text fits two classes: "signal: rate limit reached" must give RateLimited
// and not Signal, "peer error: x; connection reset" gives ConnectionLost and not PeerError, and
// "io error: signal lost" gives Io. Moving one rule ahead of another in the classifier can
// therefore change the outcome of a row here even though no search text was edited.
TEST(ClassifyFailure, TableAndOrder) {
  // Matching ignores ASCII case, as "ROOT HASH differs" shows, and finds its words in the middle
  // of a text too. The words "SAS commit" do not by themselves mean a rejection: next to "timed
  // out" they give Timeout, next to "signaling closed" they give Signal. Empty text is valid input
  // and gives Unknown.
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
      // The receiver refused what the sender sent: a sender that retried would send it again.
      {"peer error: bad_frame decompress chunk 0: Destination buffer is too small", FailureClass::InvalidFrame},
      {"peer error: bad_frame fec: a datagram names chunk 7 of a file of 2 chunk(s)", FailureClass::InvalidFrame},
  };
  for (const auto& c : cases) {
    // The text is streamed so that a failure names its row. EXPECT lets the loop go on, so one run
    // shows all the rows that a changed rule has moved.
    EXPECT_EQ(classify_failure(c.text), c.expected) << c.text;
  }
}

// One error text for every class, from the needle tables: the class, whether it is transient
// (ConnectionLost to RateLimited are, the rest are not) and its name.
TEST(ClassifyFailure, EveryClassItsTransienceAndName) {
  // Transience and name are written out by hand instead of being computed, so a class whose retry
  // answer or name shifts, for instance after a reordering of the enum, shows up as a failing row.
  // Unknown is not transient: a text that no rule recognises gives no ground for a retry.
  const struct {
    const char* text;
    FailureClass expected;
    bool transient;
    const char* name;
  } cases[] = {
      {"chunk 3: hash mismatch", FailureClass::HashMismatch, false, "HashMismatch"},
      {"peer error: bad_manifest", FailureClass::BadManifest, false, "BadManifest"},
      {"quic: version mismatch", FailureClass::VersionMismatch, false, "VersionMismatch"},
      {"read catalog: bad catalog", FailureClass::BadCatalog, false, "BadCatalog"},
      {"bad_selection: index 9", FailureClass::BadSelection, false, "BadSelection"},
      {"chunk index out of range", FailureClass::OutOfRange, false, "OutOfRange"},
      {"invalid file name: a/../b", FailureClass::InvalidName, false, "InvalidName"},
      {"invalid frame type 9", FailureClass::InvalidFrame, false, "InvalidFrame"},
      {"no files to send", FailureClass::Empty, false, "Empty"},
      {"too many name collisions", FailureClass::NameCollisions, false, "NameCollisions"},
      {"peer fingerprint changed", FailureClass::FingerprintChanged, false, "FingerprintChanged"},
      {"io error: disk full", FailureClass::Io, false, "Io"},
      {"signal: this code is already in use", FailureClass::CodeInUse, false, "CodeInUse"},
      {"upload refused: plan limit reached", FailureClass::PlanLimit, false, "PlanLimit"},
      {"hub: not signed in", FailureClass::AuthRequired, false, "AuthRequired"},
      {"sas not confirmed", FailureClass::SasRejected, false, "SasRejected"},
      {"read hello: connection reset by peer", FailureClass::ConnectionLost, true, "ConnectionLost"},
      {"connect timed out", FailureClass::Timeout, true, "Timeout"},
      {"quic: handshake failed", FailureClass::Quic, true, "Quic"},
      {"peer error: disk full", FailureClass::PeerError, true, "PeerError"},
      {"peer gone", FailureClass::PeerGone, true, "PeerGone"},
      {"incomplete transfer (3 files)", FailureClass::IncompleteTransfer, true, "IncompleteTransfer"},
      {"send select: stream ended", FailureClass::ControlStream, true, "ControlStream"},
      {"signal dial 127.0.0.1:9: Connection refused", FailureClass::Signal, true, "Signal"},
      {"early eof", FailureClass::Eof, true, "Eof"},
      {"signal: rate limit reached", FailureClass::RateLimited, true, "RateLimited"},
      {"something odd happened", FailureClass::Unknown, false, "Unknown"},
  };
  for (const auto& c : cases) {
    // Transience and name are asked of the class actually returned, not of the expected one, so a
    // single misclassified text can fail up to three checks. Read the class mismatch first.
    const FailureClass got = classify_failure(c.text);
    EXPECT_EQ(got, c.expected) << c.text;
    EXPECT_EQ(is_transient(got), c.transient) << c.text;
    EXPECT_EQ(failure_class_name(got), c.name) << c.text;
  }
}

}  // namespace
}  // namespace nilvo::core

#pragma once
// Why a QUIC connection ended, and its text as the engine reports it upward.

#include <cstdint>
#include <string>

namespace nilvo::transport::quic {

struct CloseReason {
  enum class Kind : std::uint8_t {
    PeerApplication,   // the peer closed with an application code and reason
    LocalApplication,  // we closed with an application code and reason
    PeerTransport,     // the peer closed with a transport error (also a refused handshake)
    LocalTransport,    // our stack ended it with a transport error
    TimedOut,          // idle time-out (no packet from the peer for the idle time)
    Reset,             // the peer sent a stateless reset
    HandshakeFailed,   // our side refused or could not complete the handshake
    EndpointClosed,    // the endpoint under the connection was closed
  };

  Kind kind = Kind::LocalTransport;
  std::uint64_t code = 0;
  std::string reason;  // reason bytes of a close frame, or the detail of a local failure

  // "closed by peer: <reason> (code <n>)", "closed locally: <reason> (code <n>)",
  // "peer refused the handshake: TLS alert <n> (<name>)", "peer transport error <n>: <reason>",
  // "transport error: <detail>", "timed out", "connection reset by peer", the handshake failure's
  // own text (e.g. the pin mismatch text), "endpoint closed".
  std::string text() const;

  bool is_application() const {
    return kind == Kind::PeerApplication || kind == Kind::LocalApplication;
  }
};

}  // namespace nilvo::transport::quic

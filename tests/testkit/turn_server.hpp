#pragma once
// A TURN/STUN server for tests: coturn's `turnserver` on a free port of one address (loopback
// by default, or an address inside one of our namespaces), shared-secret credentials with a
// random secret, UDP and TCP listeners only (no TLS, no DTLS, no CLI), its files (config with
// the secret, pid file, database) in a private temporary folder removed afterwards, its log
// captured. start() returns once the server answers a STUN binding request; the destructor
// stops it.
//
//   auto turn = testkit::TurnServer::start().value();
//   auto cred = turn->credential();               // username / credential for turn->turn_url()

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "signal-server/rendezvous/turn_credentials.hpp"
#include "tests/testkit/netns.hpp"

namespace nilvo::testkit {

struct TurnServerOptions {
  std::string address = "127.0.0.1";  // listening and relay address
  std::string ns;                     // our namespace to run in; empty: this one
  std::uint16_t min_relay_port = 49152;
  std::uint16_t max_relay_port = 65535;
  std::string realm = "nilvo.test";
  std::chrono::milliseconds ready_limit{10000};
};

class TurnServer {
 public:
  static std::expected<std::unique_ptr<TurnServer>, std::string> start(TurnServerOptions options = {});
  ~TurnServer();  // stops the server, removes its folder
  TurnServer(const TurnServer&) = delete;
  TurnServer& operator=(const TurnServer&) = delete;

  const std::string& host() const { return options_.address; }
  std::uint16_t port() const { return port_; }
  std::string turn_url() const;  // "turn:<host>:<port>"
  std::string stun_url() const;  // "stun:<host>:<port>"
  const std::string& secret() const { return secret_; }
  const std::string& realm() const { return options_.realm; }
  // Credentials valid for `lifetime` seconds from now.
  signal_server::TurnCredential credential(std::uint64_t lifetime = 3600) const;
  // The server's log so far.
  std::string log() const;

 private:
  TurnServer() = default;

  TurnServerOptions options_;
  std::uint16_t port_ = 0;
  std::string secret_;
  std::string dir_;
  std::unique_ptr<Child> child_;
};

// One STUN binding request (RFC 5389) over UDP to host:port, from namespace `ns` when given;
// the XOR-MAPPED-ADDRESS of the success response as "ip:port". Errors: "no response",
// "malformed response", socket errors.
std::expected<std::string, std::string> stun_binding(
    const std::string& host, std::uint16_t port, const std::string& ns = "",
    std::chrono::milliseconds limit = std::chrono::milliseconds(1000));

// A TURN Allocate (RFC 5766, UDP relay) with long-term credentials (the challenge round, then
// the request with USERNAME, REALM, NONCE and MESSAGE-INTEGRITY); the XOR-RELAYED-ADDRESS as
// "ip:port". A refusal reads "error <code> <reason>" (401 for wrong credentials).
std::expected<std::string, std::string> turn_allocate(
    const std::string& host, std::uint16_t port, const std::string& username,
    const std::string& password, const std::string& ns = "",
    std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

}  // namespace nilvo::testkit

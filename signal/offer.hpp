#pragma once
// The payload of "offer" and "answer": what a peer needs to reach the sender and to check
// that nobody sits between them. Unlike every other payload its member names are snake_case.
// One encoder and one decoder for client and hub alike.

#include "signal/message.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace nilvo::signal {

// 18 fields in declaration (= positional) order.
struct Offer {
  std::string ufrag;              // always written
  std::string pwd;                // always written
  std::string fingerprint;        // always written
  std::string direct;
  std::string transport;          // "https" on the HTTPS route
  std::string tcp;                // comma-separated host:port list
  std::string token;              // base64 of 32 bytes
  std::string relay_tcp;
  std::uint16_t mc_udp_port = 0;
  std::uint8_t mc_paths = 0;
  std::string epk;                // base64 of the 32-byte X25519 key
  bool require_verify = false;
  bool mobile = false;
  std::uint32_t wire_rev = 0;
  std::uint32_t wire_min = 0;
  std::vector<std::string> caps;
  std::string idk;                // see core/identity_binding.hpp
  std::string idsig;

  bool operator==(const Offer&) const = default;
};

// The capabilities an offer announces, in this order, less those the hub disabled.
inline const std::vector<std::string>& offer_capabilities() {
  static const std::vector<std::string> caps{"redial", "fec", "cv", "cvlayer", "st-invite"};
  return caps;
}

// A completed copy: with wire_rev 0, wire_rev = wire_min = 1 and caps = offer_capabilities()
// less disabled_caps() (byte-exact); with wire_rev != 0 an unchanged copy.
Offer prepare_offer(const Offer& offer);

// The payload object: ufrag, pwd, fingerprint always; every other field only when it differs
// from its default.
nlohmann::json offer_payload(const Offer& offer);

// Reads a payload (object by name or positional array); the error names the fault.
std::expected<Offer, std::string> decode_offer_payload(const nlohmann::json& payload);
// The envelope's payload as an Offer; nullopt when absent or unreadable.
std::optional<Offer> decode_offer(const Envelope& envelope);

}  // namespace nilvo::signal

/*
 * Turns a transfer's connection events into output: text lines for people on standard error, plus
 * one JSON object when a link comes up. The text is built apart from the writing, so the lines of
 * an event can be had without printing them. Nothing is kept between calls; wording such as
 * "reconnecting" rests on the event's own fields.
 */
#include "cli/transfer_events.hpp"

#include "cli/console.hpp"
#include "cli/json_lines.hpp"
#include "cli/sanitize.hpp"
#include "cli/value_sets.hpp"

#include <cstdio>
#include <mutex>

namespace nilvo::cli {

namespace {

// A relayed link skips the LAN labels even when `lan` is set: with transport 1 it reads "relay
// (QUIC)".
std::string path_label(const agent::Connected& c) {
  // A local-network link was found by discovery, not by ICE.
  if (c.lan && !c.relayed) return c.transport == 2 ? "LAN (TCP)" : "LAN (QUIC)";
  if (c.transport == 1) return c.relayed ? "relay (QUIC)" : "direct/ICE (QUIC)";
  if (c.transport == 2) return c.relayed ? "HTTPS relay (TCP)" : "HTTPS (TCP)";
  return "connected";
}

}  // namespace

void write_stderr(std::string_view text) { print_stderr(text); }

nlohmann::json connected_json(const agent::Connected& c) {
  nlohmann::json j;
  j["event"] = "connected";
  // Null keeps "not known" apart from false; the text lines treat both alike and add no suffix.
  j["ipv6"] = c.ipv6 ? nlohmann::json(*c.ipv6) : nlohmann::json(nullptr);
  j["reconnected"] = c.reconnected;
  j["relayed"] = c.relayed;
  // Values above 2 become 0 before the cast, so `name_of` gets only 0, 1 or 2.
  j["transport"] = std::string(name_of(static_cast<TransportArg>(c.transport > 2 ? 0 : c.transport)));
  return j;
}

std::vector<std::string> transfer_event_lines(const agent::ConnectionEvent& event) {
  std::vector<std::string> out;
  if (const auto* c = std::get_if<agent::Connecting>(&event)) {
    if (c->attempt <= 1) {
      out.push_back("connecting…\n");
    } else {
      out.push_back("reconnecting (attempt " + std::to_string(c->attempt) + ")…\n");
    }
  } else if (const auto* c = std::get_if<agent::Connected>(&event)) {
    const std::string suffix = c->ipv6.value_or(false) ? " over IPv6" : "";
    if (c->reconnected) {
      out.push_back("reconnected via " + path_label(*c) + suffix + " — resuming  (new SAS " + c->sas + ")\n");
    } else {
      out.push_back("connected via " + path_label(*c) + suffix + "\n");
      out.push_back("verification code (SAS): " + c->sas + "  — compare it with the peer\n");
    }
  } else if (const auto* l = std::get_if<agent::ConnectionLost>(&event)) {
    out.push_back("connection lost (attempt " + std::to_string(l->attempt) + "): " +
                  sanitize_for_terminal(l->error) + "\n");
    if (l->peer_vanished) {
      // The division drops the remainder and the floor is 1: a count of 2900 gives 2, and 400
      // gives 1 rather than 0.
      const auto heard = std::max<std::int64_t>(l->heard_ago.count() / 1000, 1);
      out.push_back("the peer is gone: nothing heard from it for " + std::to_string(heard) +
                    " s; what arrived is kept, and it goes on if the peer comes back\n");
    }
    const auto secs = std::max<std::int64_t>(l->retry_in.count() / 1000, 1);
    out.push_back("retrying in " + std::to_string(secs) + "s…\n");
  } else if (const auto* r = std::get_if<agent::HubRefused>(&event)) {
    std::string_view reason = r->reason;
    // 8 is the length of "signal: "; the two must change together.
    if (reason.starts_with("signal: ")) reason.remove_prefix(8);
    out.push_back("the hub refuses this receiver: " + sanitize_for_terminal(reason) +
                  " (another receiver holds the code, and its sender takes one at a time); asking again until the "
                  "wait ends…\n");
  }
  // Empty for an event that matches no branch, so nothing is written for it.
  return out;
}

void print_transfer_event(const agent::ConnectionEvent& event) {
  if (const auto* c = std::get_if<agent::Connected>(&event)) emit_json_line(connected_json(*c));
  for (const auto& line : transfer_event_lines(event)) write_stderr(line);
}

}  // namespace nilvo::cli

/*
 * Reads, judges, counts and exchanges ICE candidates. Outgoing ones are tallied by type and sent
 * as they are. Incoming ones pass through one coroutine that splits the text, resolves mDNS names,
 * lets the agent parse the result, filters addresses and adds what is left. Both directions share
 * the same field splitter, and the tallies are atomic so that they can be read for a log line
 * while candidates still arrive.
 */
#include "nat/candidates.hpp"

#include "core/env.hpp"
#include "core/text.hpp"
#include "nat/ice_agent.hpp"
#include "nat/mdns_lookup.hpp"
#include "signal/message.hpp"

#include <charconv>
#include <vector>

namespace nilvo::nat {

// Relaxed order is enough because each counter stands alone and orders no other data.
void CandidateTally::count(CandidateType type) {
  switch (type) {
    case CandidateType::Host: host.fetch_add(1, std::memory_order_relaxed); break;
    case CandidateType::Srflx: srflx.fetch_add(1, std::memory_order_relaxed); break;
    case CandidateType::Relay: relay.fetch_add(1, std::memory_order_relaxed); break;
    case CandidateType::Prflx: prflx.fetch_add(1, std::memory_order_relaxed); break;
  }
}

// The counters are loaded one after another, so a text made while candidates arrive is not a
// single snapshot.
std::string tally_text(const CandidateTally& tally) {
  std::string out = "host=" + std::to_string(tally.host.load()) +
                    " srflx=" + std::to_string(tally.srflx.load()) +
                    " relay=" + std::to_string(tally.relay.load()) +
                    " prflx=" + std::to_string(tally.prflx.load());
  if (auto f = tally.filtered.load(); f > 0) out += " filtered=" + std::to_string(f);
  return out;
}

namespace {

// Takes the address as a number with its first octet in the top byte: 0xA9FE0102 masked with
// 0xFFFF0000 gives 0xA9FE0000 and is refused.
bool dialable_v4(std::uint32_t a) {
  if (a == 0 || a == 0xFFFFFFFFu) return false;
  if ((a & 0xFFFF0000u) == 0xA9FE0000u) return false;  // 169.254.0.0/16
  if ((a & 0xF0000000u) == 0xE0000000u) return false;  // 224.0.0.0/4
  return true;
}

}  // namespace

// The forms that carry an IPv4 address are tested before the IPv6 prefixes. Otherwise a link-local
// IPv4 address wrapped in IPv6 would reach the final return and pass.
bool is_dialable_ip(const boost::asio::ip::address& address) {
  if (address.is_v4()) return dialable_v4(address.to_v4().to_uint());
  auto b = address.to_v6().to_bytes();
  auto last32 = [&] {
    return (std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) | (std::uint32_t{b[14]} << 8) |
           std::uint32_t{b[15]};
  };
  // The range is half open: zeros(0, 10) tests bytes 0 to 9.
  auto zeros = [&](int from, int to) {
    for (int i = from; i < to; ++i)
      if (b[i] != 0) return false;
    return true;
  };
  // ::ffff:0:0/96
  if (zeros(0, 10) && b[10] == 0xFF && b[11] == 0xFF) return dialable_v4(last32());
  // 64:ff9b::/96
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B && zeros(4, 12))
    return dialable_v4(last32());
  if (zeros(0, 12)) {
    std::uint32_t v4 = last32();
    if (v4 == 0) return false;   // ::
    if (v4 == 1) return true;    // ::1
    return dialable_v4(v4);      // IPv4-compatible
  }
  if (b[0] == 0xFF) return false;                       // ff00::/8
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;  // fe80::/10
  return true;
}

// "250" and " +250 " both give 250 ms, while "-5" and "1.5" give the default. Note the units: the
// text is in milliseconds and the default in seconds, so a default of 5 becomes 5000 ms.
std::optional<std::chrono::milliseconds> parse_ms_setting(std::optional<std::string_view> text,
                                                          std::uint64_t default_seconds) {
  const auto fallback = std::chrono::milliseconds(default_seconds * 1000);
  if (!text || !core::env::valid_utf8(*text)) return fallback;
  auto t = core::trim_unicode_space(*text);
  if (t.empty() || t == "+" || t == "-") return fallback;
  if (t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return fallback;
  for (char c : t)
    if (c < '0' || c > '9') return fallback;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // With digits alone left, the failure to expect is a number too large for 64 bits, which also
  // falls back.
  if (ec != std::errc{} || end != t.data() + t.size()) return fallback;
  if (n == 0) return std::nullopt;
  // The millisecond count is signed, so a larger value would not survive the cast below.
  if (n > static_cast<std::uint64_t>(std::chrono::milliseconds::max().count())) return fallback;
  return std::chrono::milliseconds(static_cast<std::int64_t>(n));
}

CandidateType candidate_type_from_name(std::string_view name) {
  if (name == "host") return CandidateType::Host;
  if (name == "srflx") return CandidateType::Srflx;
  if (name == "relay") return CandidateType::Relay;
  // Unknown names share the Prflx type, so a new or misspelt type does not make a candidate
  // unreadable.
  return CandidateType::Prflx;
}

// Splits at runs of white space into views of the input; the address is copied into a string, so
// the result does not depend on the input staying alive.
std::optional<CandidateFields> candidate_fields(std::string_view text) {
  if (text.starts_with("a=")) text.remove_prefix(2);
  std::vector<std::string_view> f;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
    std::size_t start = i;
    while (i < text.size() && !(text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
    if (i > start) f.push_back(text.substr(start, i - start));
  }
  if (f.size() < 8 || f[6] != "typ") return std::nullopt;
  CandidateFields out;
  out.address = std::string(f[4]);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(f[5].data(), f[5].data() + f[5].size(), port);
  // The whole field must be a number: "50000" passes, while "50000x" and "65536" reject the
  // candidate.
  if (ec != std::errc{} || end != f[5].data() + f[5].size() || port > 65535) return std::nullopt;
  out.port = static_cast<std::uint16_t>(port);
  out.type = candidate_type_from_name(f[7]);
  return out;
}

// A candidate that cannot be split is still sent unchanged; it merely counts as Prflx.
void send_local_candidate(const signal::SignalSender& sender, CandidateTally& tally,
                          const std::optional<std::string>& candidate) {
  if (!candidate) return;
  auto fields = candidate_fields(*candidate);
  tally.count(fields ? fields->type : CandidateType::Prflx);
  (void)sender.send(signal::MsgType::Candidate,
                    signal::candidate_payload(signal::Candidate{*candidate}));
}

namespace {

// One trailing dot is accepted. The length test refuses a bare ".local", which names no host.
bool is_mdns_name(std::string_view address) {
  if (address.ends_with('.')) address.remove_suffix(1);
  return address.size() > 6 && address.ends_with(".local");
}

// The candidate text with its connection address replaced.
std::string with_address(std::string_view text, const std::string& address) {
  std::string out;
  std::size_t field = 0, i = 0;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (i < text.size()) {
    if (is_space(text[i])) {
      out += text[i++];
      continue;
    }
    std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    // Field 4 is the same position candidate_fields reads the address from; the two must agree.
    // White space is copied as it stands, and an "a=" joined to the first field does not shift the
    // count.
    out += field == 4 ? std::string_view(address) : text.substr(start, i - start);
    ++field;
  }
  return out;
}

}  // namespace

// The parameters are taken by value, so the coroutine's frame owns them and it can run detached
// from its caller. Candidates are handled one at a time, and a slow name lookup holds up those
// behind it.
boost::asio::awaitable<void> remote_candidate_task(runtime::Receiver<std::string> candidates,
                                                   TallyPtr tally, std::shared_ptr<IceAgent> agent,
                                                   bool drop_relay) {
  std::size_t added = 0;
  for (;;) {
    auto text = co_await candidates.recv();
    if (!text) break;
    // Past the limit the queue is still read until it closes, and the texts are dropped.
    if (added >= kMaxPeerCandidates) continue;
    std::string line = std::move(*text);
    auto fields = candidate_fields(line);
    if (!fields) continue;
    if (is_mdns_name(fields->address)) {
      auto resolved = co_await lookup_mdns_name(fields->address);
      if (!resolved) continue;
      // The name is replaced before parsing, so the address check below judges the resolved
      // address.
      line = with_address(line, resolved->to_string());
    }
    auto parsed = agent->parse_candidate(line);
    if (!parsed) continue;
    if (!is_dialable_ip(parsed->address()) || (drop_relay && parsed->type() == CandidateType::Relay)) {
      tally->filtered.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    // Candidates the agent does not take are neither tallied nor counted towards the limit.
    if (!agent->add_remote_candidate(*parsed)) continue;
    tally->count(parsed->type());
    ++added;
  }
  agent.reset();
}

}  // namespace nilvo::nat

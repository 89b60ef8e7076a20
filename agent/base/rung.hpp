#pragma once
// Transport phases (rungs) of a ladder, the phase block handed to each link set-up, the outcome
// record of one rung and the previous route that a reconnect starts from.

#include "agent/base/interfaces.hpp"
#include "core/failure.hpp"
#include "signal/event.hpp"
#include "signal/message.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nilvo::agent {

enum class Rung : std::uint8_t { Ice = 0, HttpsDirect = 1, HttpsRelay = 2, WsRelay = 3 };

// "ice", "https", "https-relay", "relay".
std::string_view rung_key(Rung rung);
// "UDP/ICE", "HTTPS direct", "the HTTPS rendezvous relay", "the WS relay".
std::string_view rung_display_name(Rung rung);
// Exact key comparison; nullopt for any other text.
std::optional<Rung> rung_from_key(std::string_view key);

struct Ladder {
  std::vector<Rung> rungs;
  std::string label;                       // "auto" or "https"
  std::vector<BondInterface> interfaces;   // for the HttpsDirect rung; usually empty
  std::optional<std::chrono::milliseconds> https_budget;  // absent: no limit
  // What this side takes, told to the peer with each commitment (agent/session/routes.hpp);
  // absent: nothing is told, and the peer's offer is not looked at.
  std::optional<signal::RouteOffer> offer;
  // The Ice rung may fall back to the WebSocket relay on its own session, as a QUIC-only peer
  // that announces no rung does.
  bool ice_falls_back = false;
};

using SasCommitBytes = std::array<std::uint8_t, 32>;

// What the ladder hands to the link set-up of one rung. Routes without a ladder pass a block
// without phase.
struct PhaseBlock {
  std::optional<std::string> phase;  // the rung's key, only when the walk announces
  std::uint32_t epoch = 0;           // position from 1; meaningful only with a phase
  std::optional<SasCommitBytes> peer_commit;  // the peer's commitment, already received
  std::optional<signal::RouteOffer> offer;    // what this side takes, told with its commitment
  signal::CommitJudge judge;                  // the peer's commitments judged (empty: taken)

  // The (phase, epoch) pair for encode_sas_commit; nullopt when there is no (non-empty) phase.
  std::optional<std::pair<std::string, std::uint32_t>> announcement() const;
};

// One rung tried: key, milliseconds, failure-class name ("" on success). Same record as the
// "stats" message's rungs.
using RungOutcome = signal::RungOutcome;

// Whole seconds * 1000 + nanoseconds / 1,000,000, saturating; negative counts as 0.
std::uint64_t elapsed_ms(std::chrono::nanoseconds elapsed);
// The failure-class name of an error text ("Unknown" when nothing matches).
std::string failure_class_label(std::string_view error);
// `error` empty: a success record (empty err).
RungOutcome make_rung_outcome(Rung rung, std::chrono::nanoseconds elapsed, std::string_view error);
// A failed rung's record, with the class its failure carries.
RungOutcome make_rung_outcome(Rung rung, std::chrono::nanoseconds elapsed, const core::Failure& failed);

// The route of a previous link: transport as in SessionLink::transport, relayed 0/1; relayed 2
// means "no route".
struct LastRoute {
  std::uint8_t transport = 0;
  std::uint8_t relayed = 2;
  bool operator==(const LastRoute&) const = default;
};
inline constexpr LastRoute kNoRoute{0, 2};

// transport < 2: "ice" / "relay"; otherwise "https" / "https-relay"; nullopt without a route.
std::optional<Rung> first_rung_from_last_route(std::optional<LastRoute> last_route);

}  // namespace nilvo::agent

/*
 * Maps transport rungs to their keys and display names, and turns tried rungs and past routes into
 * records and choices. The key text is the common currency: outcome records store it, and the rung
 * for a reconnect is found by building a key and looking it up. Everything here is a pure function
 * of its arguments.
 */
#include "agent/base/rung.hpp"

#include "core/classify.hpp"

#include <limits>

namespace nilvo::agent {

std::string_view rung_key(Rung rung) {
  switch (rung) {
    case Rung::Ice: return "ice";
    case Rung::HttpsDirect: return "https";
    case Rung::HttpsRelay: return "https-relay";
    case Rung::WsRelay: return "relay";
  }
  // Reached only by a value outside the four enumerators, which is then treated as Ice.
  return "ice";
}

std::string_view rung_display_name(Rung rung) {
  switch (rung) {
    case Rung::Ice: return "UDP/ICE";
    case Rung::HttpsDirect: return "HTTPS direct";
    case Rung::HttpsRelay: return "the HTTPS rendezvous relay";
    case Rung::WsRelay: return "the WS relay";
  }
  return "UDP/ICE";
}

std::optional<Rung> rung_from_key(std::string_view key) {
  // Compares against rung_key itself, so both directions share one spelling; a new rung must be
  // added to this list too.
  for (Rung r : {Rung::Ice, Rung::HttpsDirect, Rung::HttpsRelay, Rung::WsRelay}) {
    if (rung_key(r) == key) return r;
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::uint32_t>> PhaseBlock::announcement() const {
  // An empty phase counts as none, and epoch is then ignored.
  if (!phase || phase->empty()) return std::nullopt;
  return std::pair<std::string, std::uint32_t>(*phase, epoch);
}

std::uint64_t elapsed_ms(std::chrono::nanoseconds elapsed) {
  if (elapsed.count() <= 0) return 0;
  const auto ns = static_cast<std::uint64_t>(elapsed.count());
  const std::uint64_t secs = ns / 1'000'000'000;
  const std::uint64_t sub_ms = (ns % 1'000'000'000) / 1'000'000;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Tested before multiplying, so the result saturates instead of wrapping. For example,
  // 1,234,567,890 ns gives secs 1 and sub_ms 234, hence 1234.
  if (secs > (kMax - sub_ms) / 1000) return kMax;
  return secs * 1000 + sub_ms;
}

std::string failure_class_label(std::string_view error) {
  return std::string(core::failure_class_name(core::classify_failure(error)));
}

RungOutcome make_rung_outcome(Rung rung, std::chrono::nanoseconds elapsed, std::string_view error) {
  RungOutcome out;
  out.rung = std::string(rung_key(rung));
  out.ms = elapsed_ms(elapsed);
  if (!error.empty()) out.err = failure_class_label(error);
  return out;
}

RungOutcome make_rung_outcome(Rung rung, std::chrono::nanoseconds elapsed, const core::Failure& failed) {
  // The empty error skips text classification; the class already held by the failure is used
  // instead.
  RungOutcome out = make_rung_outcome(rung, elapsed, "");
  out.err = std::string(core::failure_class_name(failed.cls));
  return out;
}

std::optional<Rung> first_rung_from_last_route(std::optional<LastRoute> last_route) {
  // The marker 2 must be caught before the conversion to bool, which would read it as relayed.
  if (!last_route || last_route->relayed == 2) return std::nullopt;
  const bool relayed = last_route->relayed != 0;
  std::string_view name;
  if (last_route->transport < 2) {
    name = relayed ? "relay" : "ice";
  } else {
    name = relayed ? "https-relay" : "https";
  }
  // These names must match rung_key exactly. For example, transport 2 with relayed 0 gives
  // "https", hence HttpsDirect.
  return rung_from_key(name);
}

}  // namespace nilvo::agent

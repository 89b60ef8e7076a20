/*
 * Converts envelopes to and from text, and the small payload records to and from JSON values.
 * Reading has two stages: the envelope reader checks type, code and role but keeps the payload as
 * plain JSON, and the caller then picks the payload reader that fits the type. Writing runs the
 * other way, with a payload builder first and the envelope writer last. Failures come back as
 * error text, and a half-filled record is never returned.
 */
#include "signal/message.hpp"

#include "core/strict_json.hpp"
#include "signal/payload_read.hpp"

#include <array>
#include <fmt/format.h>

namespace nilvo::signal {

namespace {

// The position is the numeric value of MsgType, so both lists must keep the same order: index 3 is
// "answer" and MsgType::Answer. A missing name would still compile, leaving an empty entry at the
// end that an empty type name would match.
constexpr std::array<std::string_view, kMsgTypeCount> kTypeNames{
    "join",  "peerJoined", "offer", "answer", "candidate", "fingerprint", "bye",    "error",
    "relayData", "assign", "turn",  "limits", "stats",     "sasCommit",   "tagSub", "tagEvent"};

// Gives "`join`, `peerJoined`, ..." for the unknown-type error, in table order.
std::string expected_variants() {
  std::string out;
  for (std::size_t i = 0; i < kTypeNames.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", kTypeNames[i]);
  }
  return out;
}

using detail::Json;
using detail::ReadResult;

// The route offer beside a commitment, read leniently: a malformed one is no offer, and never
// costs the commitment it came with.
std::optional<RouteOffer> read_route_offer(const Json& p) {
  // A commitment sent as a positional array therefore carries no offer.
  if (!p.is_object()) return std::nullopt;
  const auto routes = p.find("routes");
  // Sixteen keys pass and seventeen make the offer none. An empty array is still an offer, one
  // with no routes, and differs from an absent one.
  if (routes == p.end() || !routes->is_array() || routes->size() > kMaxRouteKeys) return std::nullopt;
  RouteOffer offer;
  for (const auto& key : *routes) {
    // One bad key drops the whole offer, not just that key. The type test must come first, as
    // get_ref throws on a value that is not a string. A key of 32 bytes passes, one of 33 does
    // not.
    if (!key.is_string() || key.get_ref<const std::string&>().size() > kMaxRouteKeyBytes) return std::nullopt;
    offer.routes.push_back(key.get<std::string>());
  }
  // An absent "forced" leaves the field empty, but a null is not a string and so drops the offer,
  // routes included.
  if (const auto forced = p.find("forced"); forced != p.end()) {
    if (!forced->is_string() || forced->get_ref<const std::string&>().size() > kMaxRouteKeyBytes) return std::nullopt;
    offer.forced = forced->get<std::string>();
  }
  return offer;
}

}  // namespace

// The index is not checked, so `type` must be one of the enumerators.
std::string_view msg_type_name(MsgType type) {
  return kTypeNames[static_cast<std::size_t>(type)];
}

std::optional<MsgType> decode_msg_type(std::string_view name) {
  for (std::size_t i = 0; i < kTypeNames.size(); ++i) {
    if (kTypeNames[i] == name) return static_cast<MsgType>(i);
  }
  return std::nullopt;
}

std::string_view role_name(Role role) { return role == Role::Sender ? "sender" : "receiver"; }

std::optional<Role> decode_role(std::string_view name) {
  if (name == "sender") return Role::Sender;
  if (name == "receiver") return Role::Receiver;
  return std::nullopt;
}

// The text is joined by hand because a JSON object would sort its members and put "code" before
// "type". A join without role or payload gives {"type":"join","code":""}: the code is written even
// when empty, since the reader requires it.
std::expected<std::string, std::string> encode_envelope(const Envelope& envelope) {
  std::string out = "{\"type\":";
  out += quote(msg_type_name(envelope.type));
  out += ",\"code\":";
  out += quote(envelope.code);
  if (envelope.role) {
    out += ",\"role\":";
    out += quote(role_name(*envelope.role));
  }
  if (envelope.payload) {
    out += ",\"payload\":";
    out += core::json_compact(*envelope.payload);
  }
  out += '}';
  return out;
}

std::expected<Envelope, std::string> decode_envelope(std::string_view text) {
  // Syntax is settled here for the whole text; the field readers below work on the parsed nodes
  // and fill `env` through references.
  auto node = core::parse_json_strict(text);  // at most 127 nesting levels
  if (!node) return std::unexpected(node.error().text());
  Envelope env;
  auto type_field = core::custom_field("type", true, [&env](const core::JsonNode& v)
                                                         -> std::expected<void, core::JsonError> {
    auto name = core::json_string(v);
    if (!name) return std::unexpected(std::move(name.error()));
    auto type = decode_msg_type(*name);
    if (!type) {
      // The node's end goes into the error so that the text can name the place in the input.
      return std::unexpected(core::json_data_error(
          fmt::format("unknown variant `{}`, expected one of {}", *name, expected_variants()),
          v.end));
    }
    env.type = *type;
    return {};
  });
  auto role_field = core::custom_field("role", false, [&env](const core::JsonNode& v)
                                                          -> std::expected<void, core::JsonError> {
    // Null counts as absent, so a role that was read is either a real one or not there.
    if (v.is_null()) {
      env.role.reset();
      return {};
    }
    auto name = core::json_string(v);
    if (!name) return std::unexpected(std::move(name.error()));
    auto role = decode_role(*name);
    if (!role) {
      return std::unexpected(core::json_data_error(
          fmt::format("unknown variant `{}`, expected `sender` or `receiver`", *name), v.end));
    }
    env.role = *role;
    return {};
  });
  auto payload_field = core::custom_field(
      "payload", false, [&env](const core::JsonNode& v) -> std::expected<void, core::JsonError> {
        // With null turned into absence, a decoded envelope never holds a JSON null as payload,
        // and writing it again leaves the member out. Whether the payload suits the type is not
        // looked at here.
        if (v.is_null()) {
          env.payload.reset();
        } else {
          env.payload = v.to_json();
        }
        return {};
      });
  // The fields are listed in envelope order, which matters for the positional form, where no names
  // are given.
  auto r = core::read_struct(*node, core::JsonStructSpec{"Envelope", true, core::UnknownFields::Skip},
                             {type_field, core::required_field("code", env.code), role_field,
                              payload_field});
  if (!r) return std::unexpected(r.error().text());
  return env;
}

// --- small payloads ----------------------------------------------------------------------------

nlohmann::json join_payload(const Join& j) {
  // All seven members are written, defaults too, so a revision of 0 appears as "sigRev":0. The
  // role goes out by name, not by its enum number.
  return Json{{"code", j.code},
              {"role", std::string(role_name(j.role))},
              {"allowFanout", j.allow_fanout},
              {"appVersion", j.app_version},
              {"platform", j.platform},
              {"sigRev", j.sig_rev},
              {"wireRev", j.wire_rev}};
}

nlohmann::json candidate_payload(const Candidate& c) { return Json{{"candidate", c.candidate}}; }
nlohmann::json fingerprint_payload(const Fingerprint& f) {
  return Json{{"fingerprint", f.fingerprint}};
}
// A brace list made up of pairs that start with a string becomes a JSON object, even with a single
// pair: {"room":"..."}.
nlohmann::json assign_payload(const Assign& a) { return Json{{"room", a.room}}; }

nlohmann::json turn_payload(const TurnConfig& t) {
  return Json{{"urls", t.urls}, {"username", t.username}, {"credential", t.credential}};
}

// Members at their defaults are left out, and the reader puts the same defaults back, so phase ""
// and epoch 0 survive the trip.
nlohmann::json sas_commit_payload(const SasCommit& c) {
  Json out = Json::object();
  out["commit"] = c.commit;
  if (!c.phase.empty()) out["phase"] = c.phase;
  if (c.epoch != 0) out["epoch"] = c.epoch;
  if (c.offer) {
    // Written even when empty, because read_route_offer tells an offer from none by this member:
    // "routes":[] reads back as an offer without routes. The limits on count and length are
    // applied by the reader, not here.
    out["routes"] = c.offer->routes;
    if (!c.offer->forced.empty()) out["forced"] = c.offer->forced;
  }
  return out;
}

// Starting from an object makes an outcome with only defaults come out as {} and not as null.
nlohmann::json rung_outcome_payload(const RungOutcome& r) {
  Json out = Json::object();
  if (!r.rung.empty()) out["rung"] = r.rung;
  if (r.ms != 0) out["ms"] = r.ms;
  if (!r.err.empty()) out["err"] = r.err;
  return out;
}

nlohmann::json stats_payload(const Stats& s) {
  Json out = Json::object();
  if (!s.transport.empty()) out["transport"] = s.transport;
  // Has no default test, unlike its neighbours, so empty stats are written as {"bytes":0}.
  out["bytes"] = s.bytes;
  if (s.files != 0) out["files"] = s.files;
  if (!s.rungs.empty()) {
    Json rungs = Json::array();
    for (const auto& r : s.rungs) rungs.push_back(rung_outcome_payload(r));
    out["rungs"] = std::move(rungs);
  }
  return out;
}

namespace {

// Payload counterpart of the envelope's role reader. The payload is already a JSON value without
// text positions, so the error names no line or column. `out` changes only on success.
ReadResult read_role(const Json& v, Role& out) {
  std::string name;
  if (auto r = detail::read_text(v, name); !r) return r;
  auto role = decode_role(name);
  if (!role) {
    return std::unexpected(
        fmt::format("unknown variant `{}`, expected `sender` or `receiver`", name));
  }
  out = *role;
  return {};
}

// Joins the outcome of a read with the record it filled: on an error the record, which may be
// partly filled, is dropped and only the text is returned.
template <class T>
std::expected<T, std::string> finish(T value, ReadResult r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return value;
}

}  // namespace

// The field list holds references into `j`, so the record is moved out only after read_record has
// returned. Only code and role are required: {"code":"x","role":"sender"} gives no fan-out, empty
// strings and revisions of 0.
std::expected<Join, std::string> decode_join(const nlohmann::json& p) {
  Join j;
  auto r = detail::read_record(
      p, "Join",
      {detail::required("code", j.code),
       detail::custom("role", true, [&j](const Json& v) { return read_role(v, j.role); }),
       detail::optional("allowFanout", j.allow_fanout), detail::optional("appVersion", j.app_version),
       detail::optional("platform", j.platform), detail::optional("sigRev", j.sig_rev),
       detail::optional("wireRev", j.wire_rev)});
  return finish(std::move(j), std::move(r));
}

std::expected<Candidate, std::string> decode_candidate(const nlohmann::json& p) {
  Candidate c;
  auto r = detail::read_record(p, "Candidate", {detail::required("candidate", c.candidate)});
  return finish(std::move(c), std::move(r));
}

std::expected<Fingerprint, std::string> decode_fingerprint(const nlohmann::json& p) {
  Fingerprint f;
  auto r = detail::read_record(p, "Fingerprint", {detail::required("fingerprint", f.fingerprint)});
  return finish(std::move(f), std::move(r));
}

std::expected<Assign, std::string> decode_assign(const nlohmann::json& p) {
  Assign a;
  auto r = detail::read_record(p, "Assign", {detail::required("room", a.room)});
  return finish(std::move(a), std::move(r));
}

// There are no defaults to fall back on: a payload without its credential is refused as a whole.
std::expected<TurnConfig, std::string> decode_turn(const nlohmann::json& p) {
  TurnConfig t;
  auto r = detail::read_record(p, "TurnConfig",
                               {detail::required("urls", t.urls),
                                detail::required("username", t.username),
                                detail::required("credential", t.credential)});
  return finish(std::move(t), std::move(r));
}

std::expected<SasCommit, std::string> decode_sas_commit(const nlohmann::json& p) {
  SasCommit c;
  auto r = detail::read_record(p, "SasCommit",
                               {detail::required("commit", c.commit), detail::optional("phase", c.phase),
                                detail::optional("epoch", c.epoch)});
  // Read outside the field list so that a bad offer cannot fail the record:
  // {"commit":"c","routes":[1]} keeps commit "c" and has no offer. It is skipped when the
  // commitment itself was refused.
  if (r) c.offer = read_route_offer(p);
  return finish(std::move(c), std::move(r));
}

// As every member is optional, {} is a valid outcome. Also serves as the element reader for the
// rungs of decode_stats.
std::expected<RungOutcome, std::string> decode_rung_outcome(const nlohmann::json& p) {
  RungOutcome o;
  auto r = detail::read_record(p, "RungOutcome",
                               {detail::optional("rung", o.rung), detail::optional("ms", o.ms),
                                detail::optional("err", o.err)});
  return finish(std::move(o), std::move(r));
}

std::expected<Stats, std::string> decode_stats(const nlohmann::json& p) {
  Stats s;
  // Collects into a local list and assigns it only once all elements have been read. One bad
  // element refuses the whole stats payload, unlike a bad route key, which costs only the offer.
  auto rungs = [&s](const Json& v) -> ReadResult {
    if (!v.is_array()) return std::unexpected(detail::invalid_type(v, "a sequence"));
    std::vector<RungOutcome> list;
    for (const auto& item : v) {
      auto one = decode_rung_outcome(item);
      if (!one) return std::unexpected(std::move(one.error()));
      list.push_back(std::move(*one));
    }
    s.rungs = std::move(list);
    return {};
  };
  // An absent "rungs" never reaches the lambda's work and leaves the list empty, which matches the
  // writer leaving out an empty list.
  auto r = detail::read_record(p, "Stats",
                               {detail::optional("transport", s.transport),
                                detail::optional("bytes", s.bytes), detail::optional("files", s.files),
                                detail::custom("rungs", false, rungs)});
  return finish(std::move(s), std::move(r));
}

}  // namespace nilvo::signal

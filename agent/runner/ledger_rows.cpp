/*
 * Converts ledger rows to compact JSON text and reads them back, with the two directions kept in
 * step: what the writer leaves out, the reader takes as empty or default. Writing builds one
 * ordered object per row and wraps the list in a body with a version number. Reading goes from the
 * parsed document to the row list, then to each row, whose `kind` decides which fields are
 * demanded. Failures travel up as text, and the first bad row fails the whole body, so a caller
 * gets the complete list or an error.
 */
#include "agent/runner/ledger_rows.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <map>

namespace nilvo::agent {

namespace {

using Json = nlohmann::ordered_json;

// JSON has no infinity or NaN, so a non-finite value is stored as null.
Json number(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// An empty optional leaves the key out. A present but non-finite value is written as null, which
// Fields::opt_f64 reads back as none.
void put_opt(Json& o, const char* key, const std::optional<double>& v) {
  if (v) o[key] = number(*v);
}

// Empty or zero members are left out to keep the text short: a rung with only ms = 12 set becomes
// {"ms":12}. read_rung_outcome declares the same three names as default fields, so the two must
// change together.
Json rung_json(const LedgerRung& r) {
  Json o = Json::object();
  if (!r.rung.empty()) o["rung"] = r.rung;
  if (r.ms != 0) o["ms"] = r.ms;
  if (!r.err.empty()) o["err"] = r.err;
  return o;
}

Json link_json(const LinkRow& l) {
  Json o = Json::object();
  o["index"] = l.index;
  o["bytes"] = l.bytes;
  // Zero, negative and NaN rates all fail this test and leave no key, whereas index and bytes are
  // always written because read_link_row requires them.
  if (l.bps && *l.bps > 0) o["bps"] = number(*l.bps);
  return o;
}

Json hw_json(const HwCeilings& h) {
  Json o = Json::object();
  o["disk_read_bps"] = number(h.disk_read_bps);
  o["disk_write_bps"] = number(h.disk_write_bps);
  o["hash_bps"] = number(h.hash_bps);
  o["crypto_bps"] = number(h.crypto_bps);
  put_opt(o, "crypto_chacha_bps", h.crypto_chacha_bps);
  return o;
}

// Members come out in the order they are assigned here, since Json is the ordered variant; moving
// a line changes the stored text. Fields that read_ledger_row requires are assigned
// unconditionally, the others only when there is something to store.
Json row_json(const LedgerRow& row) {
  Json o = Json::object();
  if (const auto* c = std::get_if<ConnectRow>(&row)) {
    o["kind"] = "connect";
    o["ts"] = c->ts;
    o["role"] = c->role;
    o["transport"] = c->transport;
    o["relayed"] = c->relayed;
    o["turn"] = c->turn;
    o["multiconnect"] = c->multiconnect;
    o["subflows"] = c->subflows;
    // An empty list is omitted, and read_list turns the absent key back into an empty vector.
    if (!c->rungs.empty()) {
      Json a = Json::array();
      for (const auto& r : c->rungs) a.push_back(rung_json(r));
      o["rungs"] = std::move(a);
    }
    o["net"] = c->net;
    return o;
  }
  const auto& t = std::get<TransferRow>(row);
  o["kind"] = "transfer";
  o["ts"] = t.ts;
  o["role"] = t.role;
  o["transport"] = t.transport;
  o["relayed"] = t.relayed;
  o["turn"] = t.turn;
  o["relay_limited"] = t.relay_limited;
  o["multiconnect"] = t.multiconnect;
  o["subflows"] = t.subflows;
  o["chunk_size"] = t.chunk_size;
  o["streams"] = t.streams;
  o["wall_ms"] = t.wall_ms;
  o["bytes"] = t.bytes;
  o["achieved_bps"] = number(t.achieved_bps);
  put_opt(o, "read_bps", t.read_bps);
  put_opt(o, "hash_bps", t.hash_bps);
  put_opt(o, "codec_bps", t.codec_bps);
  put_opt(o, "net_bps", t.net_bps);
  put_opt(o, "verify_bps", t.verify_bps);
  put_opt(o, "write_bps", t.write_bps);
  if (t.bottleneck) o["bottleneck"] = *t.bottleneck;
  if (!t.links.empty()) {
    Json a = Json::array();
    for (const auto& l : t.links) a.push_back(link_json(l));
    o["links"] = std::move(a);
  }
  if (t.hw) o["hw"] = hw_json(*t.hw);
  o["net"] = t.net;
  return o;
}

// --- reading ---------------------------------------------------------------------------------

using Err = std::string;

// The members of an object by name; a name given twice is refused.
std::expected<std::map<std::string, const core::JsonNode*>, Err> members_of(const core::JsonNode& v,
                                                                            std::string_view what) {
  if (!v.is_object()) return std::unexpected(std::string(what) + ": not an object");
  std::map<std::string, const core::JsonNode*> out;
  for (const auto& m : v.members) {
    // emplace never overwrites, so a false result means the name was seen before. This covers
    // names the row reader does not know as well. The map stores pointers into `v`, which must
    // therefore outlive it.
    if (!out.emplace(m.key, &m.value).second) {
      return std::unexpected(std::string(what) + ": duplicate field `" + m.key + "`");
    }
  }
  return out;
}

// Typed access to the members of one object. The readers return bool so that calls can be chained
// with &&, and the reason for a failure waits in `error`. It holds pointers to the parsed nodes,
// not copies, so it must not outlive the document.
class Fields {
 public:
  Fields(std::map<std::string, const core::JsonNode*> m, std::string what)
      : m_(std::move(m)), what_(std::move(what)) {}

  const core::JsonNode* get(const char* key) const {
    auto it = m_.find(key);
    return it == m_.end() ? nullptr : it->second;
  }
  // Required fields.
  template <class T, class Read>
  bool need(const char* key, T& out, Read read) {
    const auto* n = get(key);
    if (!n) return fail(std::string("missing field `") + key + "`");
    auto r = read(*n);
    if (!r) return fail(std::string("field `") + key + "`: " + r.error().text());
    // Assigned only after a successful read, so a failed call leaves `out` as it was.
    out = std::move(*r);
    return true;
  }
  // Optional numbers: absent or null -> none.
  bool opt_f64(const char* key, std::optional<double>& out) {
    const auto* n = get(key);
    // Returns without touching `out`, so the caller has to pass an optional that is still empty.
    if (!n || n->is_null()) return true;
    auto r = core::json_f64(*n);
    if (!r) return fail(std::string("field `") + key + "`: " + r.error().text());
    out = *r;
    return true;
  }
  template <class T, class Read>
  bool opt(const char* key, T& out, Read read) {
    const auto* n = get(key);
    if (!n) return true;
    return need(key, out, read);
  }
  bool fail(std::string text) {
    // Keeps the first message only, prefixed with the object's name, as in "row: missing field
    // `ts`". The false it returns lets callers fail in a single statement.
    if (error.empty()) error = what_ + ": " + std::move(text);
    return false;
  }
  std::string error;

 private:
  std::map<std::string, const core::JsonNode*> m_;
  std::string what_;
};

// Wrapped as lambdas so that they can be handed to Fields::need as its `read` argument.
auto u64 = [](const core::JsonNode& n) { return core::json_u64(n); };
auto f64 = [](const core::JsonNode& n) { return core::json_f64(n); };
auto text = [](const core::JsonNode& n) { return core::json_string(n); };
auto boolean = [](const core::JsonNode& n) { return core::json_bool(n); };

// The records nested in a row read as the shared struct reader reads every stored record: an
// object by name (unknown keys skipped, a key twice refused) or the positional array form.
constexpr core::JsonStructSpec kRungSpec{"RungOutcome", true, core::UnknownFields::Skip};
constexpr core::JsonStructSpec kLinkSpec{"LinkRow", true, core::UnknownFields::Skip};
constexpr core::JsonStructSpec kHwSpec{"HwCeilings", true, core::UnknownFields::Skip};
constexpr core::JsonStructSpec kSegmentSpec{"Segment", true, core::UnknownFields::Skip};

std::expected<LedgerRung, Err> read_rung_outcome(const core::JsonNode& v) {
  LedgerRung r;
  auto read = core::read_struct(v, kRungSpec,
                                {core::default_field("rung", r.rung), core::default_field("ms", r.ms),
                                 core::default_field("err", r.err)});
  if (!read) return std::unexpected(read.error().text());
  return r;
}

std::expected<LinkRow, Err> read_link_row(const core::JsonNode& v) {
  LinkRow l;
  auto read = core::read_struct(v, kLinkSpec,
                                {core::required_field("index", l.index), core::required_field("bytes", l.bytes),
                                 core::optional_field("bps", l.bps)});
  if (!read) return std::unexpected(read.error().text());
  return l;
}

// Two levels of result: the outer one reports a malformed object, while an empty inner optional
// means that the row carries no ceilings. `v` may be null, as Fields::get returns for an absent
// key.
std::expected<std::optional<HwCeilings>, Err> read_hw_ceilings(const core::JsonNode* v) {
  if (!v || v->is_null()) return std::optional<HwCeilings>{};
  HwCeilings h;
  auto read = core::read_struct(*v, kHwSpec,
                                {core::required_field("disk_read_bps", h.disk_read_bps),
                                 core::required_field("disk_write_bps", h.disk_write_bps),
                                 core::required_field("hash_bps", h.hash_bps),
                                 core::required_field("crypto_bps", h.crypto_bps),
                                 core::optional_field("crypto_chacha_bps", h.crypto_chacha_bps)});
  if (!read) return std::unexpected(read.error().text());
  return std::optional<HwCeilings>(h);
}

// An absent key (null pointer) gives an empty list, but a JSON null is refused because it is not
// an array. The first item that fails ends the read, and its error is passed on unchanged.
template <class T, class Read>
std::expected<std::vector<T>, Err> read_list(const core::JsonNode* v, const char* key, Read read) {
  std::vector<T> out;
  if (!v) return out;
  if (!v->is_array()) return std::unexpected(std::string("field `") + key + "`: not an array");
  for (const auto& item : v->items) {
    auto r = read(item);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

enum class RowKind { connect, transfer };

// Runs before the other fields are read, because the kind decides which of them are required. The
// match is exact, and an unknown kind is an error rather than a row to skip.
std::expected<RowKind, Err> read_row_kind(const Fields& f) {
  const auto* k = f.get("kind");
  if (!k) return std::unexpected(std::string("row: missing field `kind`"));
  if (k->is_string() && k->string == "connect") return RowKind::connect;
  if (k->is_string() && k->string == "transfer") return RowKind::transfer;
  return std::unexpected(std::string("row: unknown kind"));
}

// Fields both row kinds share, in their common order.
template <class Row>
bool read_common(Fields& f, Row& r) {
  // The chain stops at the first failure, so the order here decides what is reported: a row
  // lacking both `role` and `net` yields "row: missing field `role`".
  return f.need("ts", r.ts, u64) && f.need("role", r.role, text) && f.need("transport", r.transport, text) &&
         f.need("relayed", r.relayed, boolean) && f.need("turn", r.turn, boolean) &&
         f.need("multiconnect", r.multiconnect, boolean) && f.need("subflows", r.subflows, u64) &&
         f.need("net", r.net, text);
}

}  // namespace

// dump() without an indent gives a single line. It throws on strings that are not valid UTF-8.
std::string ledger_row_json(const LedgerRow& row) { return row_json(row).dump(); }

// No rows at all still give a complete body: {"v":1,"rows":[]}.
std::string ledger_file_body(const std::vector<LedgerRow>& rows) {
  Json body = Json::object();
  body["v"] = 1;
  Json a = Json::array();
  for (const auto& r : rows) a.push_back(row_json(r));
  body["rows"] = std::move(a);
  return body.dump();
}

// Only known names are looked up, so unknown members are ignored, and so are transfer fields in a
// connect row.
std::expected<LedgerRow, std::string> read_ledger_row(const core::JsonNode& v) {
  auto m = members_of(v, "row");
  if (!m) return std::unexpected(m.error());
  Fields f(std::move(*m), "row");
  auto kind = read_row_kind(f);
  if (!kind) return std::unexpected(kind.error());
  if (*kind == RowKind::connect) {
    ConnectRow c;
    if (!read_common(f, c)) return std::unexpected(f.error);
    auto rungs = read_list<LedgerRung>(f.get("rungs"), "rungs", read_rung_outcome);
    if (!rungs) return std::unexpected(rungs.error());
    c.rungs = std::move(*rungs);
    return LedgerRow{std::move(c)};
  }
  TransferRow t;
  if (!read_common(f, t)) return std::unexpected(f.error);
  const auto* bottleneck = f.get("bottleneck");
  if (!(f.need("relay_limited", t.relay_limited, boolean) && f.need("chunk_size", t.chunk_size, u64) &&
        f.need("streams", t.streams, u64) && f.need("wall_ms", t.wall_ms, u64) &&
        f.need("bytes", t.bytes, u64) && f.need("achieved_bps", t.achieved_bps, f64) &&
        f.opt_f64("read_bps", t.read_bps) && f.opt_f64("hash_bps", t.hash_bps) &&
        f.opt_f64("codec_bps", t.codec_bps) && f.opt_f64("net_bps", t.net_bps) &&
        f.opt_f64("verify_bps", t.verify_bps) && f.opt_f64("write_bps", t.write_bps))) {
    return std::unexpected(f.error);
  }
  // Null is filtered out here because `need` has no notion of an optional value and would pass it
  // to the string reader.
  if (bottleneck && !bottleneck->is_null()) {
    std::string b;
    if (!f.need("bottleneck", b, text)) return std::unexpected(f.error);
    t.bottleneck = std::move(b);
  }
  auto links = read_list<LinkRow>(f.get("links"), "links", read_link_row);
  if (!links) return std::unexpected(links.error());
  t.links = std::move(*links);
  // Unlike `links`, an explicit null is accepted here and means none.
  auto hw = read_hw_ceilings(f.get("hw"));
  if (!hw) return std::unexpected(hw.error());
  t.hw = *hw;
  return LedgerRow{std::move(t)};
}

// Takes the array itself, not the object around it; any other value gives "field `rows`: not an
// array".
std::expected<std::vector<LedgerRow>, std::string> usage_rows_from_json(const core::JsonNode& v) {
  return read_list<LedgerRow>(&v, "rows", read_ledger_row);
}

std::expected<std::vector<LedgerRow>, std::string> parse_ledger_file_body(std::string_view body) {
  auto doc = core::parse_json_strict(body);
  if (!doc) return std::unexpected(doc.error().text());
  // Still declared as a required field below, while its value selects nothing: a body with v = 2
  // is read by the same rules as one with v = 1.
  std::uint32_t version = 0;  // read, not compared
  std::vector<LedgerRow> rows;
  auto read = core::read_struct(
      *doc, kSegmentSpec,
      {core::required_field("v", version),
       core::custom_field("rows", true, [&rows](const core::JsonNode& v) -> std::expected<void, core::JsonError> {
         auto r = usage_rows_from_json(v);
         // The row readers report plain strings, so the text is wrapped as a JSON error to pass
         // through read_struct. Its position is the start of the whole `rows` value, not of the
         // row that failed.
         if (!r) return std::unexpected(core::json_data_error(std::move(r.error()), v.begin));
         // Reached only when every row was read, so `rows` never holds part of a list.
         rows = std::move(*r);
         return {};
       })});
  if (!read) return std::unexpected(read.error().text());
  return rows;
}

}  // namespace nilvo::agent

/*
 * Translates tag events and relayed bytes between their structs and JSON. Writing leaves out
 * members at their default value, and reading keeps the struct's defaults for optional members
 * that are absent, so the two directions agree. The read functions return the error text of the
 * first problem found, and a bad nested value fails the whole payload. The functions share no
 * state.
 */
#include "signal/tag_event.hpp"

#include "signal/payload_read.hpp"

#include <fmt/format.h>

namespace nilvo::signal {

using detail::Json;
using detail::ReadResult;

nlohmann::json encode_tag_files(const std::vector<TagFile>& files) {
  // Starting from an explicit array matters: a default-constructed Json is null, and an empty list
  // would then be written as null instead of [].
  Json out = Json::array();
  for (const auto& f : files) out.push_back(Json{{"n", f.n}, {"s", f.s}});
  return out;
}

nlohmann::json tag_event_payload(const TagEvent& e) {
  Json out = Json::object();
  auto text = [&out](const char* key, const std::string& v) {
    if (!v.empty()) out[key] = v;
  };
  // Written even when empty, because read_tag_event requires this member.
  out["kind"] = e.kind;
  text("id", e.id);
  text("from", e.from);
  if (!e.files.empty()) out["files"] = encode_tag_files(e.files);
  if (e.total_bytes != 0) out["totalBytes"] = e.total_bytes;
  text("key", e.key);
  text("room", e.room);
  if (e.expires_at != 0) out["expiresAt"] = e.expires_at;
  text("body", e.body);
  if (e.ts != 0) out["ts"] = e.ts;
  if (e.replay) out["replay"] = true;
  return out;
}

std::optional<std::string> encode_tag_event(const TagEvent& event) {
  auto text = encode_envelope(Envelope{MsgType::TagEvent, "", std::nullopt, tag_event_payload(event)});
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::expected<std::vector<TagFile>, std::string> decode_tag_files(const nlohmann::json& value) {
  if (!value.is_array()) return std::unexpected(detail::invalid_type(value, "a sequence"));
  std::vector<TagFile> files;
  files.reserve(value.size());
  for (const auto& item : value) {
    TagFile f;
    ReadResult r;
    // An array is the positional form of a file and must hold exactly name and size: ["a", 5, 1]
    // fails here with "invalid length 3". Two-element arrays and other shapes go on to
    // read_record.
    if (item.is_array() && item.size() != 2) {
      r = std::unexpected(
          fmt::format("invalid length {}, expected struct TagFile with 2 elements", item.size()));
    } else {
      r = detail::read_record(item, "TagFile", {detail::required("n", f.n), detail::required("s", f.s)});
    }
    // One bad entry discards the files read so far; the caller gets no partial list.
    if (!r) return std::unexpected(std::move(r.error()));
    files.push_back(std::move(f));
  }
  return files;
}

std::expected<TagEvent, std::string> read_tag_event(const nlohmann::json& p) {
  TagEvent e;
  using detail::optional;
  auto files = [&e](const Json& v) -> ReadResult {
    auto list = decode_tag_files(v);
    if (!list) return std::unexpected(std::move(list.error()));
    e.files = std::move(*list);
    return {};
  };
  // Keep these entries in the declaration order of TagEvent, which is the payload's positional
  // order.
  auto r = detail::read_record(
      p, "TagEvent",
      {detail::required("kind", e.kind), optional("id", e.id), optional("from", e.from),
       detail::custom("files", false, files), optional("totalBytes", e.total_bytes),
       optional("key", e.key), optional("room", e.room), optional("expiresAt", e.expires_at),
       optional("body", e.body), optional("ts", e.ts), optional("replay", e.replay)});
  if (!r) return std::unexpected(std::move(r.error()));
  return e;
}

// Drops the reason for a failure; use read_tag_event where the error text is needed.
std::optional<TagEvent> decode_tag_event(const std::optional<nlohmann::json>& payload) {
  if (!payload) return std::nullopt;
  auto e = read_tag_event(*payload);
  if (!e) return std::nullopt;
  return std::move(*e);
}

std::expected<core::Bytes, std::string> decode_relay_data(const nlohmann::json& value) {
  // The type test must come first, since get_ref throws when the value is not a string.
  if (!value.is_string()) return std::unexpected(detail::invalid_type(value, "a string"));
  auto bytes = core::base64_decode(value.get_ref<const std::string&>());
  if (!bytes) return std::unexpected(bytes.error().text);
  return std::move(*bytes);
}

std::expected<RelayData, std::string> read_relay_data(const nlohmann::json& p) {
  RelayData out;
  // Both [] and a two-element array stop here, so read_record sees an array only when it has one
  // element.
  if (p.is_array() && p.size() != 1) {
    return std::unexpected(
        fmt::format("invalid length {}, expected struct RelayData with 1 element", p.size()));
  }
  auto r = detail::read_record(p, "RelayData", {detail::custom("data", true, [&out](const Json& v) -> ReadResult {
                                                  auto bytes = decode_relay_data(v);
                                                  if (!bytes) return std::unexpected(std::move(bytes.error()));
                                                  out.data = std::move(*bytes);
                                                  return {};
                                                })});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

// For example, the bytes 0, 1, 2, 3 become {"data":"AAECAw=="}.
nlohmann::json relay_data_payload(const RelayData& relay) {
  return Json{{"data", core::base64_encode(relay.data)}};
}

}  // namespace nilvo::signal

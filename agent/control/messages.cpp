/*
 * Turns the control messages into their wire bodies and back. Writers append members to an
 * ObjectWriter; JSON readers go through read_body, which parses the text strictly and lets a field
 * table fill a default-made struct, so the first error ends the read and no half-filled value gets
 * out. A member name appears both in a writer and in a reader's table, and the two must change
 * together: a member a writer may leave out must not be required by its reader. CvLayer is the
 * exception, a fixed binary layout checked by length. Nothing here keeps state between calls.
 */
#include "agent/control/messages.hpp"

#include <arpa/inet.h>

#include <cstring>
#include <utility>

#include "core/crypto.hpp"
#include "core/integrity.hpp"
#include "core/strict_json.hpp"
#include "transport/live_links.hpp"

namespace nilvo::agent {

using core::JsonError;
using core::JsonField;
using core::JsonNode;
using core::JsonStructSpec;

namespace {

// --- writing --------------------------------------------------------------------------------

class ObjectWriter {
 public:
  ObjectWriter() { out_.push_back('{'); }
  ObjectWriter& str(std::string_view key, std::string_view value) {
    // `this->` is needed because the parameter hides the member function of the same name.
    this->key(key);
    out_ += core::json_quote(value);
    return *this;
  }
  ObjectWriter& num(std::string_view key, std::int64_t value) {
    this->key(key);
    out_ += std::to_string(value);
    return *this;
  }
  ObjectWriter& boolean(std::string_view key, bool value) {
    this->key(key);
    out_ += value ? "true" : "false";
    return *this;
  }
  // `json` goes in as it stands, neither quoted nor checked, so the caller must pass one complete
  // JSON value. Nested objects, number arrays and null are written this way.
  ObjectWriter& raw(std::string_view key, std::string_view json) {
    this->key(key);
    out_ += json;
    return *this;
  }
  ObjectWriter& hash(std::string_view key, const Hash32& h) {
    return str(key, core::hash_hex(h));
  }
  ObjectWriter& strings(std::string_view key, const std::vector<std::string>& list) {
    this->key(key);
    out_.push_back('[');
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) out_.push_back(',');
      out_ += core::json_quote(list[i]);
    }
    out_.push_back(']');
    return *this;
  }
  // Callable only on an rvalue, hence the std::move(w) at the callers: the buffer is moved out and
  // the writer is spent.
  std::string done() && {
    out_.push_back('}');
    return std::move(out_);
  }

 private:
  // The opening brace alone makes the size 1, so a larger size means a member is already there and
  // a comma is due. The name is not escaped, so keys must be plain text without quotes or
  // backslashes.
  void key(std::string_view k) {
    if (out_.size() > 1) out_.push_back(',');
    out_.push_back('"');
    out_ += k;
    out_ += "\":";
  }
  std::string out_;
};

// --- reading --------------------------------------------------------------------------------

using Check = std::expected<void, JsonError>;

constexpr JsonStructSpec spec(std::string_view name) {
  return JsonStructSpec{name, false, core::UnknownFields::Skip};
}

// `out` is written only once the digits have parsed. A bad hash is reported at the end of its JSON
// value, so the error text can carry a position.
Check read_hash(const JsonNode& v, Hash32& out) {
  auto s = core::json_string(v);
  if (!s) return std::unexpected(std::move(s.error()));
  auto h = core::parse_hash_hex(*s);
  if (!h) return std::unexpected(core::json_data_error(std::move(h.error()), v.end));
  out = *h;
  return {};
}

// The field keeps a reference to `out`, so it must be used while the target struct is alive; the
// tables here are built and consumed within one read_struct call.
JsonField hash_field(std::string_view key, Hash32& out) {
  return core::custom_field(key, true, [&out](const JsonNode& v) { return read_hash(v, out); });
}

// A non-negative whole number of up to 64 bits (a sender refuses one its catalog does not hold).
core::JsonResult<std::uint64_t> read_index(const JsonNode& v) { return core::json_u64(v); }

// Shared by the single manifest, each entry of a Catalog and the manifest inside a Hello, so a
// change here alters all three. The default fields are exactly those write_file_manifest may leave
// out.
Check read_manifest_node(const JsonNode& v, FileManifest& m) {
  return core::read_struct(v, spec("FileManifest"),
                           {core::required_field("name", m.name),
                            core::required_field("size", m.size),
                            core::required_field("chunkSize", m.chunk_size),
                            core::required_field("chunkCount", m.chunk_count),
                            hash_field("rootHash", m.root_hash),
                            core::default_field("pending", m.pending),
                            core::default_field("hashEtaMs", m.hash_eta_ms),
                            core::default_field("relPath", m.rel_path)});
}

// `fill` gets the parsed root and a value-initialised T, so an absent optional member keeps its
// struct default. Both the parser's and the field table's errors come out as plain text.
template <class T, class F>
MsgResult<T> read_body(std::string_view body, F&& fill) {
  auto node = core::parse_json_strict(body);
  if (!node) return std::unexpected(node.error().text());
  T out{};
  if (auto ok = fill(*node, out); !ok) return std::unexpected(ok.error().text());
  return out;
}

}  // namespace

// --- writers --------------------------------------------------------------------------------

std::string write_file_manifest(const FileManifest& m) {
  // A pending file still gets its rootHash, as 64 zeros, because the reader requires the member.
  ObjectWriter w;
  w.str("name", m.name)
      .num("size", m.size)
      .num("chunkSize", m.chunk_size)
      .num("chunkCount", m.chunk_count)
      .hash("rootHash", m.root_hash);
  if (m.pending) w.boolean("pending", true);
  if (m.hash_eta_ms != 0) w.num("hashEtaMs", m.hash_eta_ms);
  if (!m.rel_path.empty()) w.str("relPath", m.rel_path);
  return std::move(w).done();
}

std::string write_catalog(const Catalog& c) {
  // The array is built as text first, since ObjectWriter has no nesting of its own, and then goes
  // in through raw(). An empty catalog gives "files":[], which the reader needs because the member
  // is required.
  std::string files = "[";
  for (std::size_t i = 0; i < c.files.size(); ++i) {
    if (i) files.push_back(',');
    files += write_file_manifest(c.files[i]);
  }
  files.push_back(']');
  ObjectWriter w;
  w.str("transferId", c.transfer_id).raw("files", files);
  if (!c.features.empty()) w.strings("features", c.features);
  if (!c.empty_dirs.empty()) w.strings("emptyDirs", c.empty_dirs);
  if (!c.web_seeds.empty()) w.strings("webSeeds", c.web_seeds);
  if (c.skipped != 0) w.num("skipped", c.skipped);
  if (!c.skipped_names.empty()) w.strings("skippedNames", c.skipped_names);
  return std::move(w).done();
}

std::string write_select(const Select& s) {
  std::string indices = "[";
  for (std::size_t i = 0; i < s.indices.size(); ++i) {
    if (i) indices.push_back(',');
    // Printed straight from the unsigned 64-bit value; num() takes a signed one and would turn an
    // index above that range negative.
    indices += std::to_string(s.indices[i]);
  }
  indices.push_back(']');
  ObjectWriter w;
  w.raw("indices", indices).boolean("all", s.all);
  if (!s.features.empty()) w.strings("features", s.features);
  return std::move(w).done();
}

std::string write_hello(const Hello& h) {
  ObjectWriter w;
  w.num("version", h.version)
      .str("transferId", h.transfer_id)
      .raw("manifest", write_file_manifest(h.manifest))
      .num("streams", h.streams);
  if (!h.file_nonce.empty()) w.str("fileNonce", h.file_nonce);
  if (!h.codec.empty()) w.str("codec", h.codec);
  // The flags are written only when true, and a missing one reads back as false.
  if (h.cv) w.boolean("cv", true);
  if (h.cv_layer) w.boolean("cvLayer", true);
  if (h.fec) w.boolean("fec", true);
  return std::move(w).done();
}

std::string write_resume_state(std::span<const std::uint8_t> have_bitmap) {
  // One non-zero byte is enough to send the whole bitmap, zero bytes included, so its length
  // survives. The single byte 0x80 becomes "gA==", while two zero bytes become null.
  bool any = false;
  for (auto b : have_bitmap) any = any || b != 0;
  ObjectWriter w;
  if (any)
    w.str("haveBitmap", core::base64_encode(have_bitmap));
  else
    w.raw("haveBitmap", "null");
  return std::move(w).done();
}

std::string write_ack(const Ack& a) {
  ObjectWriter w;
  w.num("index", a.index).num("highWater", a.high_water);
  // Tests presence, not value: a rate of 0 is written as "dwBps":0 and stays distinct from no rate
  // at all.
  if (a.dw_bps) w.num("dwBps", *a.dw_bps);
  return std::move(w).done();
}

std::string write_done(const Done& d) {
  ObjectWriter w;
  // The hash is written for a failed result too, since the reader requires it whatever `ok` says.
  w.boolean("ok", d.ok).hash("rootHash", d.root_hash);
  if (!d.message.empty()) w.str("message", d.message);
  return std::move(w).done();
}

// Entries {5,2} and {9,1} give {"chunks":[[5,2],[9,1]]}. An empty list gives {"chunks":[]}, the
// body a keep-alive carries.
std::string write_fec_nack(const FecNack& n) {
  std::string chunks = "[";
  for (std::size_t i = 0; i < n.chunks.size(); ++i) {
    if (i) chunks.push_back(',');
    chunks += "[" + std::to_string(n.chunks[i].index) + "," +
              std::to_string(n.chunks[i].wanted) + "]";
  }
  chunks.push_back(']');
  ObjectWriter w;
  w.raw("chunks", chunks);
  return std::move(w).done();
}

std::string write_speed_test(const SpeedTest& s) {
  ObjectWriter w;
  w.num("size", s.size).num("streams", s.streams);
  return std::move(w).done();
}

std::string write_peer_info(const PeerInfo& p) {
  ObjectWriter w;
  w.str("pubIp", p.pub_ip);
  return std::move(w).done();
}

std::vector<std::uint8_t> write_cv_layer(std::uint32_t file_index, std::span<const Hash32> cvs) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(cv_layer_body_len(cvs.size())));
  const auto n = static_cast<std::uint32_t>(cvs.size());
  // Fills both header words at once, highest byte first, with shifts of 24, 16, 8 and 0. A
  // file_index of 258 is stored as 0, 0, 1, 2 in bytes 0 to 3; the count goes to bytes 4 to 7.
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<std::uint8_t>(file_index >> (24 - 8 * i));
    out[4 + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  }
  // Value i starts at 8 + 32 * i, so the third one is at byte 72. With no values the loop does not
  // run and the body is the 8-byte header alone.
  for (std::size_t i = 0; i < cvs.size(); ++i) std::memcpy(&out[8 + 32 * i], cvs[i].data(), 32);
  return out;
}

// --- readers --------------------------------------------------------------------------------

MsgResult<FileManifest> file_manifest_from_json(std::string_view body) {
  return read_body<FileManifest>(body, read_manifest_node);
}

MsgResult<Catalog> catalog_from_json(std::string_view body) {
  return read_body<Catalog>(body, [](const JsonNode& v, Catalog& c) -> Check {
    return core::read_struct(
        v, spec("Catalog"),
        {core::required_field("transferId", c.transfer_id),
         core::custom_field("files", true,
                            [&c](const JsonNode& list) -> Check {
                              // One bad entry fails the whole catalog: c.files is assigned only
                              // after the complete list has been read.
                              auto files = core::json_list<FileManifest>(
                                  list, [](const JsonNode& item) -> core::JsonResult<FileManifest> {
                                    FileManifest m;
                                    if (auto ok = read_manifest_node(item, m); !ok)
                                      return std::unexpected(std::move(ok.error()));
                                    return m;
                                  });
                              if (!files) return std::unexpected(std::move(files.error()));
                              c.files = std::move(*files);
                              return {};
                            }),
         core::default_field("features", c.features),
         core::default_field("emptyDirs", c.empty_dirs),
         core::default_field("webSeeds", c.web_seeds),
         core::default_field("skipped", c.skipped),
         core::default_field("skippedNames", c.skipped_names)});
  });
}

MsgResult<Select> select_from_json(std::string_view body) {
  return read_body<Select>(body, [](const JsonNode& v, Select& s) -> Check {
    return core::read_struct(
        v, spec("Select"),
        {core::custom_field("indices", false,
                            [&s](const JsonNode& list) -> Check {
                              auto r = core::json_list<std::uint64_t>(list, read_index);
                              if (!r) return std::unexpected(std::move(r.error()));
                              s.indices = std::move(*r);
                              return {};
                            }),
         core::default_field("all", s.all), core::default_field("features", s.features)});
  });
}

MsgResult<Hello> hello_from_json(std::string_view body) {
  return read_body<Hello>(body, [](const JsonNode& v, Hello& h) -> Check {
    // The struct starts at kHelloVersion; clearing it means the version can come only from the
    // body. No number is refused here, so comparing it with the supported version is up to the
    // caller.
    h.version = 0;
    return core::read_struct(
        v, spec("Hello"),
        {core::required_field("version", h.version),
         core::required_field("transferId", h.transfer_id),
         core::custom_field("manifest", true,
                            [&h](const JsonNode& m) { return read_manifest_node(m, h.manifest); }),
         core::required_field("streams", h.streams),
         core::default_field("fileNonce", h.file_nonce), core::default_field("codec", h.codec),
         core::default_field("cv", h.cv), core::default_field("cvLayer", h.cv_layer),
         core::default_field("fec", h.fec)});
  });
}

MsgResult<ResumeState> resume_state_from_json(std::string_view body) {
  return read_body<ResumeState>(body, [](const JsonNode& v, ResumeState& r) -> Check {
    return core::read_struct(
        v, spec("ResumeState"),
        {core::custom_field("haveBitmap", true, [&r](const JsonNode& b) -> Check {
          if (b.is_null()) return {};
          auto text = core::json_string(b);
          if (!text) return std::unexpected(std::move(text.error()));
          if (text->empty()) return {};
          auto bytes = core::base64_decode(*text);
          if (!bytes)
            return std::unexpected(core::json_data_error(
                "invalid haveBitmap: " + bytes.error().text, b.end));
          // The length is taken as sent; this reader knows no chunk count to compare it with.
          r.have_bitmap = std::move(*bytes);
          return {};
        })});
  });
}

MsgResult<Ack> ack_from_json(std::string_view body) {
  return read_body<Ack>(body, [](const JsonNode& v, Ack& a) -> Check {
    return core::read_struct(v, spec("Ack"),
                             {core::required_field("index", a.index),
                              core::required_field("highWater", a.high_water),
                              core::custom_field("dwBps", false, [&a](const JsonNode& d) -> Check {
                                auto r = core::json_i64(d);
                                if (!r) return std::unexpected(std::move(r.error()));
                                a.dw_bps = *r;
                                return {};
                              })});
  });
}

MsgResult<Done> peer_reply_from_json(std::string_view body) {
  return read_body<Done>(body, [](const JsonNode& v, Done& d) -> Check {
    return core::read_struct(v, spec("Done"),
                             {core::required_field("ok", d.ok), hash_field("rootHash", d.root_hash),
                              core::default_field("message", d.message)});
  });
}

MsgResult<FecNack> fec_nack_from_json(std::string_view body) {
  return read_body<FecNack>(body, [](const JsonNode& v, FecNack& n) -> Check {
    return core::read_struct(
        v, spec("FecNack"),
        {core::custom_field("chunks", true, [&n](const JsonNode& list) -> Check {
          auto r = core::json_list<FecNackEntry>(
              list, [](const JsonNode& pair) -> core::JsonResult<FecNackEntry> {
                if (!pair.is_array()) return std::unexpected(core::json_invalid_type(pair, "a sequence"));
                // Exactly two items are accepted, so [5] fails with "invalid length 1, expected a
                // tuple of size 2" and a third item is not silently dropped. The index is read as
                // signed 64-bit and the wanted count as u32, matching FecNackEntry.
                if (pair.items.size() != 2)
                  return std::unexpected(core::json_data_error(
                      "invalid length " + std::to_string(pair.items.size()) +
                          ", expected a tuple of size 2",
                      pair.end));
                auto index = core::json_i64(pair.items[0]);
                if (!index) return std::unexpected(std::move(index.error()));
                auto wanted = core::json_u32(pair.items[1]);
                if (!wanted) return std::unexpected(std::move(wanted.error()));
                return FecNackEntry{*index, *wanted};
              });
          if (!r) return std::unexpected(std::move(r.error()));
          n.chunks = std::move(*r);
          return {};
        })});
  });
}

MsgResult<SpeedTest> speed_test_from_json(std::string_view body) {
  return read_body<SpeedTest>(body, [](const JsonNode& v, SpeedTest& s) -> Check {
    return core::read_struct(v, spec("SpeedTest"),
                             {core::required_field("size", s.size),
                              core::required_field("streams", s.streams)});
  });
}

MsgResult<PeerInfo> peer_info_from_json(std::string_view body) {
  return read_body<PeerInfo>(body, [](const JsonNode& v, PeerInfo& p) -> Check {
    return core::read_struct(v, spec("PeerInfo"), {core::default_field("pubIp", p.pub_ip)});
  });
}

MsgResult<CvLayer> cv_layer_from_bytes(std::span<const std::uint8_t> body) {
  // Must come first, as be32 reads bytes 0 to 7 without a check of its own.
  if (body.size() < 8) return std::unexpected(std::string("cv layer: short header"));
  auto be32 = [&](std::size_t at) {
    // Each byte is widened to 32 unsigned bits before the shift; as a plain int, a byte of 0x80 or
    // more shifted by 24 would run into the sign bit.
    return (std::uint32_t{body[at]} << 24) | (std::uint32_t{body[at + 1]} << 16) |
           (std::uint32_t{body[at + 2]} << 8) | std::uint32_t{body[at + 3]};
  };
  CvLayer out;
  out.file_index = be32(0);
  const std::uint32_t n = be32(4);
  // Checked before the resize, so a header claiming a huge count cannot cause an allocation larger
  // than the body that arrived. A count of 2 needs exactly 72 bytes; both shorter and longer
  // bodies are refused. The sum is done in 64 bits, so even the largest 32-bit count does not
  // wrap.
  if (body.size() != cv_layer_body_len(n))
    return std::unexpected(std::string("cv layer: body length mismatch"));
  out.cvs.resize(n);
  for (std::uint32_t i = 0; i < n; ++i) std::memcpy(out.cvs[i].data(), &body[8 + 32 * i], 32);
  return out;
}

bool is_ip_address_text(std::string_view text) {
  // The cap bounds the copy below; the longest textual IPv6 form has 45 characters, so no valid
  // address is lost.
  if (text.empty() || text.size() > 64) return false;
  // inet_pton accepts exactly dotted-decimal IPv4 (four parts, no leading-zero octal forms)
  // and every textual IPv6 form; it needs a terminated copy.
  std::string copy(text);
  // inet_pton stops at the first zero byte, so without this test an address followed by a zero
  // byte and more text would pass as a whole.
  if (copy.find('\0') != std::string::npos) return false;
  // 16 bytes hold an IPv6 address, the larger of the two results. The bytes are not used, only the
  // return code, which is 1 for a valid address.
  unsigned char buf[16];
  return inet_pton(AF_INET, copy.c_str(), buf) == 1 || inet_pton(AF_INET6, copy.c_str(), buf) == 1;
}

std::string peer_error_text(std::string_view body) {
  // All three tests must hold: the body parses, its code is the stop code, and its message is a
  // recognised stop reason. A stop code with some other message is therefore reported as an
  // ordinary peer error by the last line, as is a body that does not parse. The message is the
  // peer's own text, so it is sanitized with a limit of 64 before it goes into the result.
  if (auto e = proto_error_from_json(body); e && e->code == kStoppedErrorCode && transport::is_stopped_reason(e->message))
    return transport::peer_stopped_error(core::sanitize_peer_text(e->message, 64));
  return read_peer_error(body);
}

}  // namespace nilvo::agent

#pragma once
// Peer control messages: the bodies carried by control frames between the offering side
// (sender) and the choosing side (receiver).
//
// Writers produce compact JSON with the fields in their fixed order; an optional field is left
// out while it holds its default. Readers take exactly one JSON value (only white space after
// it), skip unknown members, refuse a member given twice and report the strict reader's text
// ("missing field `x` at line 1 column 12", "duplicate field `x` ...", "invalid type: ...").
// Every integer is read in the signed 64-bit range (the Hello `version` as u32); hashes are 64
// lowercase hexadecimal digits ("invalid hash: want 64 lowercase hex chars",
// "invalid hash: not hex").
//
// The peer error body (kind 5) is core's ProtoError: write_proto_error, proto_error_from_json
// and read_peer_error live in core/proto.hpp and are re-exported here.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/blake3_tree.hpp"
#include "core/proto.hpp"
#include "transport/frame.hpp"

namespace nilvo::agent {

using core::Hash32;
using core::ProtoError;
using core::proto_error_from_json;
using core::read_peer_error;
using core::write_proto_error;
using transport::MessageKind;

// The ProtoError code of a peer whose program was stopped; its message is the stop reason
// ("stopped by SIGTERM", transport/live_links.hpp). An HTTPS link's close carries no reason, so
// a stopped sender says it so on the control stream.
inline constexpr std::string_view kStoppedErrorCode = "stopped";
// The ProtoError ("io_error") a sender ends a file with whose source no longer holds what was
// offered (it shrank, or changed under the send), followed by the file's path.
inline constexpr std::string_view kSourceChangedMessage = "source file changed during the send: ";
// The error a ProtoError body from the peer ends a session with: a stop as a QUIC close with that
// reason reads ("closed by peer: stopped by SIGTERM (code 0)"), anything else read_peer_error's.
std::string peer_error_text(std::string_view body);

// A reader's failure: the strict JSON reader's text, with its position when known.
template <class T>
using MsgResult = std::expected<T, std::string>;

// Wire protocol version of the Hello.
inline constexpr std::uint32_t kHelloVersion = 1;
// Body of the speed-test invitation (kind 11); nobody parses it.
inline constexpr std::string_view kSpeedTestInviteBody = "{}";
// The error code of a pause, and the marker the per-file paths return for it.
inline constexpr std::string_view kPausedCode = "paused";
inline constexpr std::string_view kPausedMarker = "__nilvo_paused__";

// Capability words of Catalog and Select.
inline constexpr std::string_view kFeatRedial = "redial";
inline constexpr std::string_view kFeatSpeedTestInvite = "st-invite";
inline constexpr std::string_view kFeatZstd = "zstd";
inline constexpr std::string_view kFeatLz4 = "lz4";
inline constexpr std::string_view kFeatCv = "cv";
inline constexpr std::string_view kFeatCvLayer = "cvlayer";
inline constexpr std::string_view kFeatFec = "fec";

// One offered file.
struct FileManifest {
  std::string name{};          // last path component
  std::int64_t size = 0;
  std::int64_t chunk_size = 0;
  std::int64_t chunk_count = 0;
  Hash32 root_hash{};        // all zero while pending
  bool pending = false;      // written only when true
  std::int64_t hash_eta_ms = 0;  // written only when not 0
  std::string rel_path{};      // written only when not empty

  bool operator==(const FileManifest&) const = default;
};

// Kind 6.
struct Catalog {
  std::string transfer_id{};
  std::vector<FileManifest> files{};
  std::vector<std::string> features{};    // written only when not empty
  std::vector<std::string> empty_dirs{};  // written only when not empty
  std::vector<std::string> web_seeds{};   // written only when not empty
  // Entries of the offered folders the sender left out (symbolic links, names or paths the
  // receiver could not use); written only when not 0. Readers that do not know it skip it.
  std::int64_t skipped = 0;
  // What the sender said of those entries (their paths and why, at most 50 of them); written only
  // when not empty. Readers that do not know it skip it.
  std::vector<std::string> skipped_names{};

  bool operator==(const Catalog&) const = default;
};

// Kind 7. All fields optional for the reader.
struct Select {
  std::vector<std::uint64_t> indices{};  // always written
  bool all = false;                    // always written
  std::vector<std::string> features{};   // written only when not empty

  bool operator==(const Select&) const = default;
};

// Kind 1.
struct Hello {
  std::uint32_t version = kHelloVersion;
  std::string transfer_id{};
  FileManifest manifest{};
  std::int64_t streams = 0;
  std::string file_nonce{};  // 32 lowercase hex digits, or empty
  std::string codec{};       // "zstd", "lz4" or empty
  bool cv = false;
  bool cv_layer = false;
  bool fec = false;

  bool operator==(const Hello&) const = default;
};

// Kind 2. The decoded chunk bitmap; empty means nothing held (null or "" on the wire).
struct ResumeState {
  std::vector<std::uint8_t> have_bitmap{};

  bool operator==(const ResumeState&) const = default;
};

// Kind 3.
struct Ack {
  std::int64_t index = 0;
  std::int64_t high_water = 0;
  std::optional<std::int64_t> dw_bps{};  // written only when present

  bool operator==(const Ack&) const = default;
};

// Kind 4.
struct Done {
  bool ok = false;
  Hash32 root_hash{};
  std::string message{};  // written only when not empty

  bool operator==(const Done&) const = default;
};

// Kind 9: [chunk index, symbols wanted] pairs.
struct FecNackEntry {
  std::int64_t index = 0;
  std::uint32_t wanted = 0;
  bool operator==(const FecNackEntry&) const = default;
};
struct FecNack {
  std::vector<FecNackEntry> chunks{};
  bool operator==(const FecNack&) const = default;
};

// Kind 8.
struct SpeedTest {
  std::int64_t size = 0;
  std::int64_t streams = 0;
  bool operator==(const SpeedTest&) const = default;
};

// Kind 12.
struct PeerInfo {
  std::string pub_ip{};  // always written
  bool operator==(const PeerInfo&) const = default;
};

// Kind 10 (binary): file index, then the chaining values of every chunk.
struct CvLayer {
  std::uint32_t file_index = 0;
  std::vector<Hash32> cvs{};
  bool operator==(const CvLayer&) const = default;
};

// --- writers (cannot fail) ----------------------------------------------------------------
std::string write_file_manifest(const FileManifest& m);
std::string write_catalog(const Catalog& c);
std::string write_select(const Select& s);
std::string write_hello(const Hello& h);
// null when the bitmap is empty or holds no set bit.
std::string write_resume_state(std::span<const std::uint8_t> have_bitmap);
std::string write_ack(const Ack& a);
std::string write_done(const Done& d);
std::string write_fec_nack(const FecNack& n);
std::string write_speed_test(const SpeedTest& s);
std::string write_peer_info(const PeerInfo& p);
// 8 + 32 x N bytes, big-endian header.
std::vector<std::uint8_t> write_cv_layer(std::uint32_t file_index, std::span<const Hash32> cvs);
// Size of a CvLayer body for `count` chaining values.
constexpr std::uint64_t cv_layer_body_len(std::uint64_t count) { return 8 + 32 * count; }

// --- readers ------------------------------------------------------------------------------
MsgResult<FileManifest> file_manifest_from_json(std::string_view body);
MsgResult<Catalog> catalog_from_json(std::string_view body);
MsgResult<Select> select_from_json(std::string_view body);
MsgResult<Hello> hello_from_json(std::string_view body);
// A haveBitmap that is not canonical standard base64 fails like any other bad value.
MsgResult<ResumeState> resume_state_from_json(std::string_view body);
MsgResult<Ack> ack_from_json(std::string_view body);
// The Done reader.
MsgResult<Done> peer_reply_from_json(std::string_view body);
MsgResult<FecNack> fec_nack_from_json(std::string_view body);
MsgResult<SpeedTest> speed_test_from_json(std::string_view body);
MsgResult<PeerInfo> peer_info_from_json(std::string_view body);
// "cv layer: short header" (under 8 bytes), "cv layer: body length mismatch".
MsgResult<CvLayer> cv_layer_from_bytes(std::span<const std::uint8_t> body);

// A received PeerInfo address is kept only when the whole text is an IPv4 dotted-decimal or
// an IPv6 address.
bool is_ip_address_text(std::string_view text);

// Bytes of a body, as the frame writers take them.
inline std::span<const std::uint8_t> body_bytes(std::string_view body) {
  return {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()};
}
inline std::string_view body_text(std::span<const std::uint8_t> body) {
  return {reinterpret_cast<const char*>(body.data()), body.size()};
}

}  // namespace nilvo::agent

#pragma once
// Admission of a sender's Hello: the checks a file's header must pass before the receiver
// starts on it, and the settings with which the file is then received.

#include "agent/base/hub_view.hpp"
#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agent/control/messages.hpp"
#include "agent/progress/transfer_progress.hpp"
#include "agent/recv/web_seed.hpp"
#include "agent/sink/chunk_commit.hpp"
#include "transport/link.hpp"

namespace nilvo::agent {

using FileNonce = std::array<std::uint8_t, 16>;

struct HelloAdmission {
  std::optional<std::string> web_seed;
  std::uint64_t streams = 1;  // 1..32
  std::optional<FileNonce> file_nonce;
  ChunkCodec codec = ChunkCodec::none;
  bool cv = false;
  bool fec = false;
};

struct HelloRefusal {
  ProtoError proto;   // written to the sender
  std::string error;  // the session's error text
};

// "zstd" / "lz4" with blanks around it and in any ASCII case; anything else is no compression.
ChunkCodec parse_codec_name(std::string_view text);
// An unsigned 128-bit hexadecimal number (one leading "+" allowed, leading zeros free), as 16
// bytes most significant first; nullopt otherwise.
std::optional<FileNonce> parse_file_nonce(std::string_view text);
// min(streams, 256 MiB / chunk size, 32), at least 1.
std::uint64_t admitted_stream_count(std::int64_t streams, std::int64_t chunk_size);

// The web seed of catalog file `index` (web_seed_candidate), kept when web_seed_target_allowed
// passes it on the blocking pool; otherwise "[receiver] ignoring web-seed URL (blocked target): "
// and the URL (cleaned for the terminal) go to standard error and the file has none.
boost::asio::awaitable<std::optional<std::string>> filter_web_seeds(
    const Catalog& catalog, std::uint64_t index, std::size_t selected_count,
    std::optional<std::string> override_url, SeedResolver resolver = system_seed_resolver());

struct AdmissionInputs {
  const Hello& hello;
  const Catalog& catalog;
  std::optional<std::uint64_t> current_index;
  const transport::Link& link;
  TransferProgress& progress;
  // The web-seed check; the real resolver unless a test puts another one.
  SeedResolver resolver = system_seed_resolver();
  // The receiver's own seed URL (used for a selection of exactly one file without a catalog
  // seed) and the number of files selected in this session.
  std::optional<std::string> web_seed_override = std::nullopt;
  std::size_t selected_count = 0;
  // The hub's plan limit; an empty view: none.
  HubView hub{};
};

boost::asio::awaitable<std::expected<HelloAdmission, HelloRefusal>> admit_hello(AdmissionInputs in);

}  // namespace nilvo::agent
